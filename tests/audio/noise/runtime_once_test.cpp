// Loading ONNX Runtime happens once per process, so every case here runs in a process of its own
// (CTest runs this program once per test). The library is the project's fake (fake_ort/), scripted
// for each case, or copies of it placed where the loader looks.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio/noise/runtime/ort_environment.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::audio::noise {
namespace {

namespace fs = std::filesystem;
using platform::sim::SimMachine;

// Log records are matched on this target, so lines other parts write during a case are not
// counted.
constexpr const char* kTarget = "ostrelle::audio::noise";
// The one message a caller of obtain_ort_runtime() sees for the refusals below. What went wrong in
// detail is read separately, through cause().
constexpr const char* kCommitFailed = "ONNX Runtime initialization failed: Failed to commit ONNX Runtime environment";

// Each case places a fake library on a simulated machine, points ORT_DYLIB_PATH at it, calls
// obtain() and then looks at the result, the log and the library's own count of environments. The
// library chosen is process-wide state that nothing here resets.
class Once : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops a case at once if an earlier one already chose a library in this process, since
        // its results would depend on that choice.
        ASSERT_FALSE(ort_library_path().has_value()) << "every case must run in a process of its own";
        auto made = SimMachine::create(base::steady_clock());
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        exe_dir_ = machine_->root() / "Program Files" / "Ostrelle";
    }

    // A copy of a fake library at `path`, scripted.
    fs::path place(const fs::path& path, const char* version = "1.22.0", int mode = 0, const char* fake = OSTRELLE_FAKE_ORT) {
        fs::create_directories(path.parent_path());
        fs::copy_file(fake, path, fs::copy_options::overwrite_existing);
        // Only the standard fake is scripted; the one built without the export is copied as it is,
        // and its version and mode arguments are ignored.
        if (std::string(fake) == OSTRELLE_FAKE_ORT) configure(path, version, mode);
        return path;
    }

    // Sets what the library will report. Mode 0 works, mode 1 offers no API table and mode 2
    // refuses to make an environment. It can be called again on a placed library to change its
    // behaviour within a case.
    void configure(const fs::path& path, const char* version, int mode) {
        auto library = machine_->libraries().open(path);
        ASSERT_TRUE(library) << library.error().text();
        void* symbol = (*library)->symbol("fake_ort_configure");
        ASSERT_NE(symbol, nullptr);
        void (*fn)(const char*, int);
        // C++ does not promise a cast from an object pointer to a function pointer, so the address
        // is copied bytewise.
        std::memcpy(&fn, &symbol, sizeof(fn));
        fn(version, mode);
        // Keeps the library open. If the last handle closed, it could be unloaded, and the script
        // just set would be lost before obtain() opens it.
        held_.push_back(*library);
    }

    // Each copy keeps its own count, which is how a case tells which of two libraries was really
    // used.
    int environments(const fs::path& path) {
        auto library = machine_->libraries().open(path);
        void* symbol = (*library)->symbol("fake_ort_environments");
        int (*fn)();
        std::memcpy(&fn, &symbol, sizeof(fn));
        return fn();
    }

    void set_variable(const std::string& value) { machine_->environment().set("ORT_DYLIB_PATH", value); }

    // Builds the host from the simulated platform on each call, so a variable changed between two
    // calls is seen by the second.
    base::Result<const OrtRuntime*> obtain() {
        platform::Platform& p = machine_->platform();
        OrtHost host{p.libraries, p.environment, p.paths, p.files,
                     [this] { return base::Result<fs::path>(machine_->root() / "work"); }, false};
        return obtain_ort_runtime(host);
    }

    // Empty when no error is recorded, so a failed text search in a case prints something harmless
    // instead of reading a missing error.
    std::string cause() {
        auto e = last_ort_environment_error();
        return e ? e->chain() : "";
    }

    std::unique_ptr<SimMachine> machine_;
    fs::path exe_dir_;
    // Declared after machine_, so these handles are released before the machine they came from.
    std::vector<std::shared_ptr<platform::Library>> held_;
    logging::LogCapture log_;
};

std::size_t newer_warnings(const logging::LogCapture& log) {
    std::size_t n = 0;
    // The `expected` field sets the version warning apart from other warnings under the same
    // target.
    for (const auto& r : log.records()) n += r.level == logging::Level::Warn && r.target == kTarget && r.find("expected");
    return n;
}

TEST_F(Once, Version121IsRefused) {
    set_variable(place(machine_->root() / "ort" / "fake.so", "1.21.0").string());
    auto runtime = obtain();
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), kCommitFailed);
    // The returned error has no cause attached; the version detail is found only in the last
    // environment error.
    EXPECT_EQ(runtime.error().cause(), nullptr);
    EXPECT_NE(cause().find("1.21.0 is too old"), std::string::npos) << cause();
}

TEST_F(Once, Version1220LoadsSilently) {
    const fs::path lib = place(machine_->root() / "ort" / "fake.so", "1.22.0");
    set_variable(lib.string());
    auto runtime = obtain();
    ASSERT_TRUE(runtime) << runtime.error().chain();
    EXPECT_EQ(newer_warnings(log_), 0u);
    // Exactly one environment is made by a successful load.
    EXPECT_EQ(environments(lib), 1);
    EXPECT_EQ(log_.count(logging::Level::Info, kTarget, "Using ONNX Runtime library"), 1u);
}

TEST_F(Once, Version1221LoadsSilently) {
    set_variable(place(machine_->root() / "ort" / "fake.so", "1.22.1").string());
    ASSERT_TRUE(obtain());
    EXPECT_EQ(newer_warnings(log_), 0u);
}

TEST_F(Once, Version123LoadsWithAWarningNamingTheLibrary) {
    const fs::path lib = place(machine_->root() / "ort" / "fake.so", "1.23.0");
    set_variable(lib.string());
    ASSERT_TRUE(obtain());
    ASSERT_EQ(newer_warnings(log_), 1u);
    for (const auto& r : log_.records()) {
        if (r.level != logging::Level::Warn) continue;
        EXPECT_EQ(r.find("path")->value, lib.string());
        EXPECT_EQ(r.find("expected")->value, "1.22");
    }
}

// Two unreadable forms in one process: a second part that is no number, and no second part. This
// works because a refused library does not settle the choice, so the next obtain() tries again. No
// environment may have been made in either try.
TEST_F(Once, AnUnreadableVersionIsRefused) {
    const fs::path lib = place(machine_->root() / "ort" / "fake.so", "1.x.0");
    set_variable(lib.string());
    EXPECT_FALSE(obtain());
    configure(lib, "1", 0);
    auto runtime = obtain();
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message(), kCommitFailed);
    EXPECT_EQ(environments(lib), 0);
}

// The version passes here, so the refusal comes from the step after it, asking for the API table.
TEST_F(Once, ALibraryWithoutTheApiTableIsRefused) {
    set_variable(place(machine_->root() / "ort" / "fake.so", "1.22.0", 1).string());
    EXPECT_EQ(obtain().error().message(), kCommitFailed);
    EXPECT_NE(cause().find("offers no API table for version 22"), std::string::npos) << cause();
}

TEST_F(Once, ALibraryWithoutTheExportIsRefused) {
    set_variable(place(machine_->root() / "ort" / "noexport.so", "", 0, OSTRELLE_FAKE_ORT_NO_EXPORT).string());
    EXPECT_EQ(obtain().error().message(), kCommitFailed);
    EXPECT_NE(cause().find("does not export OrtGetApiBase"), std::string::npos) << cause();
}

// The same file fails first and succeeds once its script is changed, which shows that a failure is
// not remembered as the final answer.
TEST_F(Once, AFailingEnvironmentIsRefusedAndTriedAgainLater) {
    const fs::path lib = place(machine_->root() / "ort" / "fake.so", "1.22.0", 2);
    set_variable(lib.string());
    EXPECT_EQ(obtain().error().message(), kCommitFailed);
    EXPECT_NE(cause().find("refuses to make an environment"), std::string::npos) << cause();
    configure(lib, "1.22.0", 0);
    EXPECT_TRUE(obtain());
}

TEST_F(Once, AMissingLibraryIsRefused) {
    set_variable((machine_->root() / "nowhere" / "libonnxruntime.so.1").string());
    EXPECT_EQ(obtain().error().message(), kCommitFailed);
}

// The second library is too old and would be refused if it were tried, so success after switching
// the variable shows that the first one is still in use.
TEST_F(Once, ASecondLoadKeepsTheFirstLibraryAndEnvironment) {
    const fs::path first = place(machine_->root() / "ort" / "first.so", "1.22.0");
    const fs::path second = place(machine_->root() / "ort" / "second.so", "1.21.0");
    set_variable(first.string());
    ASSERT_TRUE(obtain());
    set_variable(second.string());
    auto again = obtain();
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(environments(first), 1);
    EXPECT_EQ(environments(second), 0);
    EXPECT_EQ(*ort_library_path(), first.string());
    // The line is logged by both calls, although only the first made an environment.
    EXPECT_EQ(log_.count(logging::Level::Info, kTarget, "Using ONNX Runtime library"), 2u);
}

// A usable library also stands at the first candidate place, so the case fails if the search runs
// ahead of the variable.
TEST_F(Once, TheVariableWinsOverTheCandidates) {
    place(exe_dir_ / "lib" / "libonnxruntime.so.1");
    const fs::path named = place(machine_->root() / "ort" / "fake.so");
    set_variable(named.string());
    ASSERT_TRUE(obtain());
    EXPECT_EQ(*ort_library_path(), named.string());
}

// The variable names something that exists but is not a file, so the search falls back to the
// candidates. Both hold a library, and the order between them decides.
TEST_F(Once, WithoutAFileNamedTheLibFolderBelowTheProgramComesFirst) {
    const fs::path in_lib = place(exe_dir_ / "lib" / "libonnxruntime.so.1");
    place(exe_dir_ / "libonnxruntime.so.1");
    set_variable(machine_->root().string());  // a folder, not a file
    ASSERT_TRUE(obtain());
    EXPECT_EQ(*ort_library_path(), in_lib.string());
}

// The file exists only beside the program, so a path taken from the current directory would not
// find it.
TEST_F(Once, ARelativeVariableIsTakenFromTheProgramsFolder) {
    const fs::path beside = place(exe_dir_ / "custom-runtime.so");
    set_variable("custom-runtime.so");
    ASSERT_TRUE(obtain());
    EXPECT_EQ(*ort_library_path(), beside.string());
    EXPECT_EQ(log_.count(logging::Level::Info, kTarget, "Using ONNX Runtime library from configured search path"), 1u);
}

TEST_F(Once, AnEmptyVariableLeavesTheLibraryNameToTheSystem) {
    set_variable("");
    EXPECT_FALSE(obtain());
    // The name tried is recorded even though loading it failed, as a bare file name with no
    // folder.
    EXPECT_EQ(*ort_library_path(), runtime_library_name());
}

}  // namespace
}  // namespace ostrelle::audio::noise
