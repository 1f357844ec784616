/*
 * Runs the logging setup against a scratch folder and checks where the log file lands, which
 * events the setup reports, and how the filter variable shapes the output. The fixture supplies a
 * fake environment and fake paths, while the files are the real ones of the platform. A test calls
 * init(), logs while the returned guards live, lets them go, and only then reads the file. Events
 * are checked a second way through the capture, which still sees them when no file can be opened.
 */
#include "logging/init.h"

#include <gtest/gtest.h>

#include "platform/native_platform.h"
#include "support.h"

namespace ostrelle::logging {
namespace {

using testing::FakeEnvironment;
using testing::FakePaths;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using testing::write_file_of_size;
namespace fs = std::filesystem;

// Both messages are compared as whole strings, so they must match the text logged by the setup
// exactly. The reason for a fallback is not in the message but in the event's "warning" field.
constexpr std::string_view kWarning = "Release file logging warning";
constexpr std::string_view kInitialized = "Release file logging initialized";

class InitLogging : public ::testing::Test {
protected:
    // Only the app folder is made here. The logs folder is left to the setup, so that a test can
    // put something in its place first.
    InitLogging() {
        paths.executable = root / "app" / "ostrelle.exe";
        fs::create_directories(root / "app");
    }

    // The caller must keep the result in a variable: the guards hold the pipeline, and dropping
    // them releases it. The clock is fixed at the epoch, which makes the timestamps in the file
    // predictable.
    std::vector<WriterGuard> init() {
        auto guards = init_logging(fallback(), LoggingSetup{.environment = env,
                                                            .paths = paths,
                                                            .files = ostrelle::testing::native_platform().files,
                                                            .wall_clock = [] { return WallTime{}; }});
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(guards) << guards.error().message();
        // ASSERT macros need a function returning void, so failure is handled by hand: the check
        // above has marked the test as failed, and the caller gets an empty list.
        if (!guards) return {};
        EXPECT_EQ(guards->size(), 1u);
        return std::move(*guards);
    }

    fs::path primary() const { return root / "app" / "logs"; }
    fs::path fallback() const { return root / "data" / "logs"; }

    // The text of the WARN event, or nothing when there was none.
    std::optional<std::string> warning() const {
        std::optional<std::string> text;
        for (const Record& r : capture.records()) {
            if (r.level == Level::Warn && r.target == kLoggingTarget && r.message == kWarning) {
                // This check does not stop the loop. With two warnings the test fails, and the
                // text of the later one is returned.
                EXPECT_FALSE(text) << "a second warning";
                const Field* f = r.find("warning");
                EXPECT_NE(f, nullptr);
                if (f) text = f->value;
            }
        }
        return text;
    }

    // The pointer leads into records_, which the next call replaces, so it must not be kept across
    // calls. It is null when the event was not logged.
    const Record* initialized() const {
        records_ = capture.records();
        for (const Record& r : records_) {
            if (r.level == Level::Info && r.target == kLoggingTarget && r.message == kInitialized) return &r;
        }
        return nullptr;
    }

    ScratchDir root;
    FakeEnvironment env;
    FakePaths paths;
    LogCapture capture;
    mutable std::vector<Record> records_;
};

TEST_F(InitLogging, UsesLogsNextToTheExecutable) {
    {
        // The inner scope ends the pipeline before the file is read below.
        auto guards = init();
        LOG_INFO("ostrelle::test", "hello", field("n", 1));
    }
    EXPECT_EQ(warning(), std::nullopt);
    const Record* info = initialized();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->find("log_dir"), nullptr);
    EXPECT_EQ(info->find("log_dir")->value, path_text(primary()));
    EXPECT_EQ(info->find("max_bytes")->value, "5242880");
    EXPECT_EQ(info->find("max_archives")->value, "4");
    // A usable primary folder must leave the fallback untouched, not even created.
    EXPECT_FALSE(fs::exists(fallback()));

    const std::string text = read_file(primary() / "ostrelle.log");
    // Keeps the newline. If there were none, npos + 1 would wrap to 0 and the line would be empty,
    // which fails the prefix check.
    const std::string first_line = text.substr(0, text.find('\n') + 1);
    const std::string thread = fmt::format("ThreadId({:02})", current_thread_number());
    // The prefix stops after "init.cpp:" and the ending checked below starts at the next colon, so
    // the source line number between them may change freely. INFO has two spaces before it because
    // levels are right-aligned in five columns.
    const std::string prefix =
        "1970-01-01T00:00:00.000000Z  INFO " + thread + " ostrelle::logging: src/logging/init.cpp:";
    EXPECT_EQ(first_line.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(first_line.ends_with(": Release file logging initialized log_dir=" + path_text(primary()) +
                                     " max_bytes=5242880 max_archives=4\n"))
        << first_line;
    EXPECT_TRUE(text.ends_with(": hello n=1\n")) << text;
}

// How the log folder comes to be unusable, what the warning must say, and where lines go.
struct Fallback {
    const char* name;
    // Receives both the paths and the scratch root, so a case can either change the reported
    // executable or plant obstacles on disk.
    std::function<void(FakePaths&, const fs::path& root)> break_it;
    // Built from the paths at run time, since the scratch folder is not known when the table is
    // written. Only the beginning is given, because the text of the underlying error follows it.
    std::function<std::string(const std::string& primary, const std::string& fallback)> warning_prefix;
    bool fallback_usable;
};

TEST_F(InitLogging, FallsBackWithTheWarningOfEachCase) {
    const Fallback cases[] = {
        {"executable path unknown", [](FakePaths& p, const fs::path&) { p.executable.reset(); },
         [](const std::string&, const std::string& f) {
             return "failed to determine executable directory; falling back to " + f;
         },
         true},
        {"executable without folder", [](FakePaths& p, const fs::path&) { p.executable = "ostrelle.exe"; },
         [](const std::string&, const std::string& f) {
             // A bare file name has an empty parent path, so it must give the same warning as an
             // unknown executable.
             return "failed to determine executable directory; falling back to " + f;
         },
         true},
        {"a file where the logs folder should be",
         [](FakePaths&, const fs::path& r) { write_file(r / "app" / "logs", "x"); },
         [](const std::string& p, const std::string&) {
             return "failed to open install-directory log file at " + p + ": ";
         },
         true},
        {"rotation at open fails",
         [](FakePaths&, const fs::path& r) {
             // Removing the oldest backup fails when a folder with something in it has that name.
             // The live file made next is exactly at the limit, which forces a rotation at open
             // and so runs into this obstacle.
             fs::create_directories(r / "app" / "logs" / "ostrelle.log.4" / "held");
             write_file_of_size(r / "app" / "logs" / "ostrelle.log", kMaxLogBytes);
         },
         [](const std::string& p, const std::string&) {
             return "failed to open install-directory log file at " + p + ": ";
         },
         true},
        {"both unusable",
         [](FakePaths&, const fs::path& r) {
             write_file(r / "app" / "logs", "x");
             // A plain file named "data" keeps the fallback folder data/logs from being created,
             // so both places fail.
             write_file(r / "data", "x");
         },
         [](const std::string& p, const std::string&) {
             return "failed to open install-directory log file at " + p + ": ";
         },
         false},
    };
    for (const Fallback& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases share one fixture, so the disk, the executable path and the captured records are
        // all reset before break_it runs. Records left from the previous case would count as a
        // second warning.
        fs::remove_all(root.path());
        fs::create_directories(root / "app");
        paths.executable = root / "app" / "ostrelle.exe";
        capture.sink().clear();
        c.break_it(paths, root.path());
        {
            auto guards = init();
            LOG_WARN("ostrelle::test", "after start");
        }

        const std::string p = path_text(primary());
        const std::string f = path_text(fallback());
        const auto text = warning();
        ASSERT_TRUE(text);
        const std::string prefix = c.warning_prefix(p, f);
        EXPECT_EQ(text->substr(0, prefix.size()), prefix) << *text;
        if (c.fallback_usable) {
            EXPECT_TRUE(text->ends_with("; falling back to " + f)) << *text;
            EXPECT_TRUE(read_file(fallback() / "ostrelle.log").ends_with(": after start\n"));
        } else {
            // With both places unusable, one warning carries both failures in order: the primary's
            // error, the fallback's error, and then the notice that file logging is off.
            const std::string tail = "; falling back to " + f + "; failed to open fallback log file at " + f + ": ";
            EXPECT_NE(text->find(tail), std::string::npos) << *text;
            EXPECT_TRUE(text->ends_with("; file logging disabled")) << *text;
            EXPECT_FALSE(fs::exists(fallback()));
        }
        const Record* info = initialized();
        ASSERT_NE(info, nullptr);
        // The fallback path is reported even in the case where it could not be opened, so log_dir
        // alone does not prove that a file is being written.
        EXPECT_EQ(info->find("log_dir")->value, f);
        EXPECT_EQ(read_file(primary() / "ostrelle.log").find("after start"), std::string::npos);
    }
}

TEST_F(InitLogging, FilterComesFromTheEnvironment) {
    const struct {
        const char* value;
        bool debug_kept;
        // For "warn,=debug" the empty target spoils the whole list and info applies: the info line
        // is kept although the list says warn, and the debug line is dropped.
        bool info_kept;
    } cases[] = {{"warn,ostrelle::test=debug", true, false},
                 {"", false, true},
                 {"warn", false, false},
                 {"warn,=debug", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The log is appended to when it already exists, so lines of the previous case would
        // otherwise spoil the checks for absent text.
        fs::remove_all(primary());
        env.values[std::string(kLogFilterVariable)] = c.value;
        {
            auto guards = init();
            LOG_DEBUG("ostrelle::test", "debug line");
            LOG_INFO("ostrelle::other", "info line");
            LOG_ERROR("ostrelle::other", "error line");
        }
        const std::string text = read_file(primary() / "ostrelle.log");
        EXPECT_EQ(text.find("debug line") != std::string::npos, c.debug_kept);
        EXPECT_EQ(text.find("info line") != std::string::npos, c.info_kept);
        EXPECT_NE(text.find("error line"), std::string::npos);
    }
}

TEST_F(InitLogging, OnlyOnePipelineAtATime) {
    {
        auto guards = init();
        // The first guards are still alive, which is the reason this call must be refused; its
        // folders and files are otherwise usable.
        const auto second = init_logging(
            fallback(),
            LoggingSetup{.environment = env, .paths = paths, .files = ostrelle::testing::native_platform().files});
        EXPECT_FALSE(second);
    }
    // Released: the pipeline may be set up again.
    auto guards = init();
    EXPECT_EQ(guards.size(), 1u);
}

}  // namespace
}  // namespace ostrelle::logging
