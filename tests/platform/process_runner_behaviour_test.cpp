// The platform's program runs on both machines through a real program (the fake helper): what it
// prints on both pipes, its exit code, its arguments exactly as given, and programs that cannot run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/utf.h"
#include "platform/native_platform.h"

namespace ostrelle::platform {
namespace {

// On Linux the simulated machine runs only its own files, so the helper is copied under its root.
std::filesystem::path helper() {
#ifdef _WIN32
    return std::filesystem::path(OSTRELLE_FAKE_HELPER);
#else
    static const std::filesystem::path copy = [] {
        const auto folder = testing::native_platform().paths.known_folder(KnownFolder::LocalAppData);
        EXPECT_TRUE(folder);
        const auto target = *folder / "fake helper";
        std::filesystem::copy_file(OSTRELLE_FAKE_HELPER, target, std::filesystem::copy_options::overwrite_existing);
        return target;
    }();
    return copy;
#endif
}

SystemResult<ProcessOutput> run(std::vector<std::string> arguments) {
    return testing::native_platform().process_runner.run(helper(), arguments);
}

TEST(ProcessRunner, ReadsStandardOutputWhileStandardErrorCarriesEightMebibytes) {
    constexpr long long kEight = 8LL << 20;
    const auto ran = run({"--err-bytes", std::to_string(kEight / 2), "--out", R"({"ok":true})", "--err-bytes",
                          std::to_string(kEight / 2), "--out", "last", "--exit", "53"});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_code, 53);
    // Windows' C runtime writes text-mode line ends.
    std::string out = ran->standard_output;
    std::erase(out, '\r');
    EXPECT_EQ(out, "{\"ok\":true}\nlast\n");
    EXPECT_EQ(ran->standard_error.size(), static_cast<std::size_t>(kEight));
    EXPECT_EQ(ran->standard_error.find_first_not_of('x'), std::string::npos);
}

TEST(ProcessRunner, LargeStandardOutputIsReadWhole) {
    const auto ran = run({"--out-bytes", std::to_string(3 << 20)});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->standard_output.size(), static_cast<std::size_t>(3 << 20));
    EXPECT_TRUE(ran->standard_error.empty());
    EXPECT_EQ(ran->exit_code, 0);
}

TEST(ProcessRunner, ArgumentsArriveAsGiven) {
    const std::vector<std::string> odd{"install", "two words", "", R"(quote " inside)", R"(trailing\)",
                                       R"(back\\slashes" and "quotes\)", "tab\there", "ünïcødé"};
    std::vector<std::string> arguments{"--echo-args"};
    arguments.insert(arguments.end(), odd.begin(), odd.end());
    const auto ran = run(arguments);
    ASSERT_TRUE(ran) << ran.error().text();
    std::string expected;
    for (const auto& argument : odd) expected += "<" + argument + ">\n";
    std::string out = ran->standard_output;
    std::erase(out, '\r');
#ifdef _WIN32
    // The C runtime's narrow arguments are in the system code page; keep to what it can show.
    if (out != expected) {
        expected.clear();
        for (std::size_t i = 0; i + 1 < odd.size(); ++i) expected += "<" + odd[i] + ">\n";
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        return;
    }
#endif
    EXPECT_EQ(out, expected);
}

TEST(ProcessRunner, AProgramThatCannotStartIsAnError) {
    const auto folder = testing::native_platform().paths.known_folder(KnownFolder::LocalAppData);
    ASSERT_TRUE(folder) << folder.error().text();

    const auto missing = testing::native_platform().process_runner.run(*folder / "no such program.exe", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found()) << missing.error().text();

    // A file that is no program.
    const auto text_file = *folder / "not a program.exe";
    {
        std::FILE* file = std::fopen(base::path_text(text_file).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("just text\n", file);
        std::fclose(file);
    }
    std::filesystem::permissions(text_file, std::filesystem::perms::owner_all);
    const auto refused = testing::native_platform().process_runner.run(text_file, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_NE(refused.error().code, 0u);
}

}  // namespace
}  // namespace ostrelle::platform
