// Setting up the process-wide file logging, once, early in start-up.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logging/line_format.h"
#include "logging/log.h"
#include "logging/writer.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace ostrelle::logging {

inline constexpr std::string_view kLoggingTarget = "ostrelle::logging";

// Keeps the file pipeline installed and its writer thread running. Releasing it removes the
// pipeline, writes what is still queued and ends the writer thread.
class WriterGuard {
public:
    WriterGuard(std::shared_ptr<NonBlockingWriter> writer, SinkRegistration registration);
    WriterGuard(WriterGuard&& other) noexcept = default;
    WriterGuard& operator=(WriterGuard&& other) noexcept;
    ~WriterGuard();

    // Lines lost to a full queue.
    std::uint64_t dropped_lines() const { return writer_ ? writer_->dropped() : 0; }

private:
    void release();

    std::shared_ptr<NonBlockingWriter> writer_;
    SinkRegistration registration_;
};

// What init_logging reads and touches besides the fallback folder.
struct LoggingSetup {
    const platform::Environment& environment;
    const platform::Paths& paths;
    platform::Files& files;
    WallClock wall_clock = system_wall_time;
    base::Clock& clock = base::steady_clock();  // paces rotation retries
};

// Installs the file pipeline: the level filter from kLogFilterVariable, lines into "ostrelle.log"
// in "logs" next to the executable, else in `fallback_dir`, else nowhere. File problems never fail
// the call; they are logged as a warning once the pipeline is up. The only errors are the fatal
// ones: a pipeline already installed, or a writer thread that cannot start.
base::Result<std::vector<WriterGuard>> init_logging(const std::filesystem::path& fallback_dir,
                                                    const LoggingSetup& setup);
base::Result<std::vector<WriterGuard>> init_logging(const std::filesystem::path& fallback_dir,
                                                    platform::Platform& platform);

}  // namespace ostrelle::logging
