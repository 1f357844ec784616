/*
 * Checks where the program would look for ONNX Runtime and how a version text becomes a minor
 * number, without loading any library. Candidate lists are compared whole, so a change in their
 * order fails as surely as a missing folder. One test passes the development switch by hand to
 * cover both settings; another passes the value this build really uses, to catch a build
 * configured the wrong way. The paths are only joined and compared, so none has to exist.
 */
#include "audio/noise/runtime/ort_environment.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

namespace ostrelle::audio::noise {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeSearch, CandidatesBelowTheWorkingDirectoryOnlyInDevelopmentBuilds) {
    const fs::path exe = fs::path("/opt") / "Ostrelle" / "ostrelle.exe";
    const fs::path cwd = fs::path("/home") / "dev" / "tree";
    // The file name differs by platform, so the expected lists are built from it and hold on both.
    const fs::path name = runtime_library_name();
    struct Case {
        const char* what;
        // Either path may be unknown. Its candidates then drop out, and those of the other stay in
        // the same order.
        std::optional<fs::path> exe, cwd;
        bool development;
        std::vector<fs::path> want;
    };
    // At the root, the parent of "/" is "/" again, so the parent's development folder would repeat
    // the one before it. The list has four entries there where an ordinary working directory gives
    // five.
    const std::vector<Case> cases = {
        {"release", exe, cwd, false, {exe.parent_path() / "lib" / name, exe.parent_path() / name}},
        {"development",
         exe,
         cwd,
         true,
         {exe.parent_path() / "lib" / name, exe.parent_path() / name, cwd / "lib" / name, cwd / kDevelopmentFolder / "lib" / name,
          cwd.parent_path() / kDevelopmentFolder / "lib" / name}},
        {"working directory at the root", exe, fs::path("/"), true,
         {exe.parent_path() / "lib" / name, exe.parent_path() / name, fs::path("/") / "lib" / name,
          fs::path("/") / kDevelopmentFolder / "lib" / name}},
        {"no executable path", std::nullopt, cwd, true,
         {cwd / "lib" / name, cwd / kDevelopmentFolder / "lib" / name, cwd.parent_path() / kDevelopmentFolder / "lib" / name}},
        {"no working directory", exe, std::nullopt, true, {exe.parent_path() / "lib" / name, exe.parent_path() / name}},
    };
    for (const Case& c : cases) EXPECT_EQ(runtime_library_candidates(c.exe, c.cwd, c.development), c.want) << c.what;
}

// What the program itself passes: only a build made for development looks below the working
// directory. An installed program started from a folder someone else can write (a download
// folder) would otherwise load a library planted there.
TEST(RuntimeSearch, OnlyADevelopmentBuildSearchesBelowTheWorkingDirectory) {
#ifdef OSTRELLE_DEV_RUNTIME_SEARCH
    // The expected value comes from the same macro as the build, so a program library and a test
    // compiled with different settings disagree here.
    constexpr bool kBuiltForDevelopment = true;
#else
    constexpr bool kBuiltForDevelopment = false;
#endif
    ASSERT_EQ(development_runtime_search(), kBuiltForDevelopment);
    const fs::path exe = fs::path("/opt") / "Ostrelle" / "ostrelle.exe";
    const fs::path cwd = fs::path("/home") / "someone" / "Downloads";
    std::size_t below_working_directory = 0;
    for (const fs::path& candidate : runtime_library_candidates(exe, cwd, development_runtime_search())) {
        // Counts paths that start with the parent, /home/someone, because one of the three
        // development candidates lies beside the working directory and not below it. The program's
        // own folder is under /opt and never matches.
        if (candidate.string().rfind(cwd.parent_path().string(), 0) == 0) ++below_working_directory;
    }
    EXPECT_EQ(below_working_directory, kBuiltForDevelopment ? 3u : 0u);
}

TEST(RuntimeSearch, MinorVersionIsTheSecondPartWhenItIsANumber) {
    // The whole second part must be digits: in "1.22rc1.0" it is "22rc1", which gives 0 and not
    // 22. A third part is not needed, so "1.22" gives 22. Zero stands for unreadable.
    const std::vector<std::pair<const char*, unsigned>> cases = {
        {"1.22.0", 22}, {"1.22.1", 22}, {"1.23.0", 23}, {"1.21.0", 21}, {"1.22", 22},
        {"1", 0},       {"1.x.0", 0},   {"", 0},        {"1.22rc1.0", 0}, {"1..0", 0}};
    for (const auto& [text, minor] : cases) EXPECT_EQ(runtime_minor_version(text), minor) << text;
}

}  // namespace
}  // namespace ostrelle::audio::noise
