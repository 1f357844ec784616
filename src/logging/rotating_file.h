// The log file and its size-based rotation: "ostrelle.log" with backups ".1" (newest) to ".4",
// written through the platform's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/utf.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace ostrelle::logging {

inline constexpr std::string_view kLogFileName = "ostrelle.log";
inline constexpr std::uint64_t kMaxLogBytes = 5'242'880;
inline constexpr std::uint64_t kMaxLogArchives = 4;
// After a failed rotation, lines go on into the live file (which may then pass the size limit)
// and the rotation is tried again no sooner than this; after a failed reopen, lines are lost and
// the reopen is tried again no sooner than this. Time rather than a line count, so that a burst
// does not hammer a failing file system and a quiet process still retries.
inline constexpr base::Duration kRotationRetryInterval = std::chrono::seconds(10);
// Where a rotation keeps the live file between moving it out of the way and making it backup 1.
inline constexpr std::string_view kRotatingSuffix = ".rotating";

// Where the writer thread puts formatted lines. Only that thread calls it.
class LineWriter {
public:
    virtual ~LineWriter() = default;
    // Writes the whole line; returns its length.
    virtual base::Result<std::size_t> write(std::string_view line) = 0;
    virtual base::Status flush() { return {}; }
};

// Takes every line and keeps none: the writer when no log folder is usable.
class DiscardingWriter final : public LineWriter {
public:
    base::Result<std::size_t> write(std::string_view line) override { return line.size(); }
};

class RotatingLogFile final : public LineWriter {
public:
    RotatingLogFile(std::unique_ptr<platform::AppendFile> file, std::filesystem::path log_dir,
                    std::uint64_t current_size, platform::Files& files, base::Clock& clock);

    // rotating_log_writer.
    base::Result<std::size_t> write(std::string_view line) override;

    bool is_open() const { return file_ != nullptr; }
    const std::filesystem::path& log_dir() const { return log_dir_; }
    const std::string& file_name() const { return file_name_; }
    std::uint64_t max_bytes() const { return max_bytes_; }
    std::uint64_t max_archives() const { return max_archives_; }
    std::uint64_t current_size() const { return current_size_; }

private:
    friend base::Result<std::size_t> rotating_log_writer(RotatingLogFile& log, std::string_view line);

    base::Status reopen();
    static bool due(const std::optional<base::TimePoint>& retry_at, base::Clock& clock);

    std::unique_ptr<platform::AppendFile> file_;
    std::filesystem::path log_dir_;
    std::string file_name_{kLogFileName};
    std::uint64_t max_bytes_ = kMaxLogBytes;
    std::uint64_t max_archives_ = kMaxLogArchives;
    std::uint64_t current_size_ = 0;

    platform::Files* files_;
    base::Clock* clock_;
    std::optional<base::TimePoint> rotation_retry_at_;  // set while a rotation keeps failing
    std::optional<base::TimePoint> reopen_retry_at_;    // set while the live file cannot be reopened
};

// Writes one line into the log, rotating first when the line would take a non-empty file past
// max_bytes. A failed rotation does not lose the line: it goes into the reopened live file and the
// rotation is retried after kRotationRetryInterval. A file that could not be reopened is opened
// again, without another rotation, by the first line after kRotationRetryInterval; lines before
// that fail with "log file is not open".
base::Result<std::size_t> rotating_log_writer(RotatingLogFile& log, std::string_view line);

// Creates `log_dir`, rotates a live file already at max bytes or more, and opens it for appending.
base::Result<std::unique_ptr<RotatingLogFile>> open_log_file(const std::filesystem::path& log_dir,
                                                             platform::Files& files, base::Clock& clock);

// Makes the live file backup 1 and shifts the backups up by one, dropping the oldest. The live file
// is moved out of the way first: while another program holds it, nothing is touched. Missing files
// are skipped; any other error stops the rotation and is returned, and a live file already moved
// is put back. A live file left in transit by an interrupted rotation is made backup 1 by the next
// rotation, which then leaves the live file for the one after.
base::Status rotate_log_files(const std::filesystem::path& log_dir, std::string_view file_name,
                              std::uint64_t max_archives, platform::Files& files);

base::Status remove_file_if_present(const std::filesystem::path& file, platform::Files& files);
base::Status rename_file_if_present(const std::filesystem::path& from, const std::filesystem::path& to,
                                    platform::Files& files);

using base::path_text;

}  // namespace ostrelle::logging
