/*
 * Builds the file logging pipeline and takes it down again. Setup claims a process-wide flag,
 * reads the filter, opens a log file in the first folder that works, starts the writer thread on
 * it and only then registers the sink that feeds it. The returned guard owns the writer and the
 * registration, and its release undoes the steps in reverse before the flag is cleared for another
 * setup.
 */
#include "logging/init.h"

#include <fmt/format.h>

#include <atomic>

#include "logging/filter.h"
#include "logging/rotating_file.h"

namespace ostrelle::logging {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> pipeline_installed{false};

}  // namespace

WriterGuard::WriterGuard(std::shared_ptr<NonBlockingWriter> writer, SinkRegistration registration)
    : writer_(std::move(writer)), registration_(std::move(registration)) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
    if (this != &other) {
        // The pipeline held so far is taken down, its queued lines included, before the other
        // one's parts move in.
        release();
        writer_ = std::move(other.writer_);
        registration_ = std::move(other.registration_);
    }
    return *this;
}

WriterGuard::~WriterGuard() {
    release();
}

void WriterGuard::release() {
    // An empty writer_ marks a guard that was moved from or already released. Returning here keeps
    // such a guard from clearing the flag while another one holds the pipeline.
    if (!writer_) return;
    registration_ = SinkRegistration();  // no new lines first, then write out the queued ones
    writer_->stop();
    writer_.reset();
    // Cleared last, so that a new init_logging is refused until stop has returned.
    pipeline_installed.store(false, std::memory_order_release);
}

base::Result<std::vector<WriterGuard>> init_logging(const fs::path& fallback_dir, const LoggingSetup& setup) {
    // The exchange tests and claims the flag in one step, so of two calls at the same time only
    // one goes on.
    if (pipeline_installed.exchange(true, std::memory_order_acq_rel)) {
        return base::fail("logging is already initialized");
    }

    // Read once and later moved into the sink, so changing the variable afterwards does not affect
    // a running pipeline.
    LevelFilter filter = filter_from_environment(setup.environment);

    std::unique_ptr<LineWriter> writer;
    fs::path log_dir = fallback_dir;
    std::string warning;
    bool try_fallback = true;

    const auto executable = setup.paths.executable_path();
    if (!executable || !executable->has_parent_path()) {
        warning = fmt::format("failed to determine executable directory; falling back to {}", path_text(fallback_dir));
    } else {
        const fs::path primary = executable->parent_path() / "logs";
        if (auto opened = open_log_file(primary, setup.files, setup.clock)) {
            writer = std::move(*opened);
            log_dir = primary;
            try_fallback = false;
        } else {
            warning = fmt::format("failed to open install-directory log file at {}: {}; falling back to {}",
                                  path_text(primary), opened.error().message(), path_text(fallback_dir));
        }
    }

    if (try_fallback) {
        if (auto opened = open_log_file(fallback_dir, setup.files, setup.clock)) {
            writer = std::move(*opened);
        } else {
            // The warning already holds the reason the first folder was not used, and this failure
            // is added to it, so one line tells both.
            warning = fmt::format("{}; failed to open fallback log file at {}: {}; file logging disabled", warning,
                                  path_text(fallback_dir), opened.error().message());
            // The thread, sink and guard below are then set up the same way as with a real file.
            writer = std::make_unique<DiscardingWriter>();
        }
    }

    auto started = NonBlockingWriter::start(std::move(writer));
    if (!started) {
        // No guard exists yet to clear the flag, so it is given back here and a later call can try
        // again.
        pipeline_installed.store(false, std::memory_order_release);
        return base::fail(started.error());
    }
    auto sink = std::make_shared<FileSink>(std::move(filter), setup.wall_clock, *started);
    std::vector<WriterGuard> guards;
    // Constructing the registration installs the sink, so the lines logged below already go
    // through the new pipeline. They pass its filter like any other: at "error" neither is
    // written.
    guards.emplace_back(*started, SinkRegistration(std::move(sink)));

    if (!warning.empty()) LOG_WARN(kLoggingTarget, "Release file logging warning", field("warning", warning));
    LOG_INFO(kLoggingTarget, "Release file logging initialized", field("log_dir", path_text(log_dir)),
             field("max_bytes", kMaxLogBytes), field("max_archives", kMaxLogArchives));
    return guards;
}

base::Result<std::vector<WriterGuard>> init_logging(const fs::path& fallback_dir, platform::Platform& platform) {
    return init_logging(fallback_dir, LoggingSetup{.environment = platform.environment,
                                                   .paths = platform.paths,
                                                   .files = platform.files,
                                                   .wall_clock = system_wall_time,
                                                   .clock = platform.clock});
}

}  // namespace ostrelle::logging
