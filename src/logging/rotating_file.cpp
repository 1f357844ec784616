/*
 * Appends lines to a live log file and rotates it into numbered backups by size. open_log_file
 * prepares the folder, rotates a file that is already full and passes the open file with its
 * length to a RotatingLogFile. Each write then goes through rotating_log_writer, which closes the
 * file, rotates, reopens and writes. current_size_ is a running count that spares a size query per
 * line, and two separate deadlines hold back repeated attempts at a failed rotation or a failed
 * reopen.
 */
#include "logging/rotating_file.h"

#include <fmt/format.h>

#include <limits>

#include "platform/system_error.h"

namespace ostrelle::logging {

namespace fs = std::filesystem;

namespace {

// Going through char8_t makes the path read the bytes as UTF-8; on Windows a plain char string
// would be read in the active code page.
fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Stops at the maximum instead of wrapping, since a wrapped sum would look small and pass the size
// check. With b = 5, any a above max - 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

fs::path backup_path(const fs::path& log_dir, std::string_view file_name, std::uint64_t number) {
    return log_dir / utf8_path(fmt::format("{}.{}", file_name, number));
}

// Drops the oldest backup and moves each of the others up by one, leaving backup 1 free.
base::Status shift_backups(const fs::path& log_dir, std::string_view file_name, std::uint64_t max_archives,
                           platform::Files& files) {
    if (auto s = remove_file_if_present(backup_path(log_dir, file_name, max_archives), files); !s) return s;
    // Runs downwards so that each target has already been vacated: with max_archives 4, .3 becomes
    // .4, .2 becomes .3, then .1 becomes .2. Running upwards would carry .1 all the way to .4 and
    // delete the others on the way. With max_archives 1 the loop does not run.
    for (std::uint64_t n = max_archives; n >= 2; --n) {
        const fs::path newer = backup_path(log_dir, file_name, n - 1);
        const fs::path older = backup_path(log_dir, file_name, n);
        if (auto s = remove_file_if_present(older, files); !s) return s;
        if (auto s = rename_file_if_present(newer, older, files); !s) return s;
    }
    return remove_file_if_present(backup_path(log_dir, file_name, 1), files);
}

}  // namespace

// A missing file counts as success, so gaps in the backup numbers do not stop a rotation.
base::Status remove_file_if_present(const fs::path& file, platform::Files& files) {
    auto removed = files.remove_file(file);
    if (!removed && !removed.error().not_found()) return base::fail(removed.error().error());
    return {};
}

base::Status rename_file_if_present(const fs::path& from, const fs::path& to, platform::Files& files) {
    auto moved = files.move_file(from, to);
    if (!moved && !moved.error().not_found()) return base::fail(moved.error().error());
    return {};
}

base::Status rotate_log_files(const fs::path& log_dir, std::string_view file_name, std::uint64_t max_archives,
                              platform::Files& files) {
    const fs::path live = log_dir / utf8_path(file_name);
    const fs::path in_transit = log_dir / utf8_path(fmt::format("{}{}", file_name, kRotatingSuffix));

    // Two levels of result: an error means the state is unknown and ends the rotation before
    // anything moves, while an empty value means nothing is in transit.
    auto leftover = files.metadata(in_transit);
    if (!leftover) return base::fail(leftover.error().error());
    bool moved_live = false;
    if (!leftover->has_value()) {
        // Before any backup moves: a live file that another program holds cannot be rotated, and
        // shifting the backups for it anyway would drop the oldest one at every attempt.
        auto moved = files.move_file(live, in_transit);
        if (!moved && !moved.error().not_found()) return base::fail(moved.error().error());
        // True only if this call moved the live file. It stays false for a missing live file and
        // for a leftover, so a failed shift never moves an older leftover onto the current live
        // file.
        moved_live = moved.has_value();
    }

    if (auto shifted = shift_backups(log_dir, file_name, max_archives, files); !shifted) {
        // Lines go on into the live file; if it cannot be put back, the next rotation finishes it.
        if (moved_live) (void)files.move_file(in_transit, live);
        return shifted;
    }
    // With no live file and no leftover there is nothing to rename, and the rotation still
    // succeeds.
    return rename_file_if_present(in_transit, backup_path(log_dir, file_name, 1), files);
}

base::Result<std::unique_ptr<RotatingLogFile>> open_log_file(const fs::path& log_dir, platform::Files& files,
                                                             base::Clock& clock) {
    if (auto made = files.create_directories(log_dir); !made) return base::fail(made.error().error());
    const fs::path live = log_dir / utf8_path(kLogFileName);
    // Rotation comes before the open so that the handle belongs to the new live file. Unreadable
    // metadata only skips the rotation, but a rotation that fails here fails the whole open,
    // unlike one during writing.
    if (const auto metadata = files.metadata(live);
        metadata && metadata->has_value() && (*metadata)->size >= kMaxLogBytes) {
        if (auto rotated = rotate_log_files(log_dir, kLogFileName, kMaxLogArchives, files); !rotated) {
            return base::fail(rotated.error());
        }
    }
    auto opened = files.open_append(live);
    if (!opened) return base::fail(opened.error().error());
    // An unknown size counts as 0, so the limit then applies only to bytes written from here on.
    const std::uint64_t size = (*opened)->size().value_or(0);
    return std::make_unique<RotatingLogFile>(std::move(*opened), log_dir, size, files, clock);
}

// files and clock are kept by address and must outlive this object.
RotatingLogFile::RotatingLogFile(std::unique_ptr<platform::AppendFile> file, fs::path log_dir,
                                 std::uint64_t current_size, platform::Files& files, base::Clock& clock)
    : file_(std::move(file)),
      log_dir_(std::move(log_dir)),
      current_size_(current_size),
      files_(&files),
      clock_(&clock) {}

base::Result<std::size_t> RotatingLogFile::write(std::string_view line) {
    return rotating_log_writer(*this, line);
}

// The size is read again because the reopened file need not be empty: after a failed rotation it
// can still be the full one, and then only rotation_retry_at_ holds off the next attempt.
base::Status RotatingLogFile::reopen() {
    auto opened = files_->open_append(log_dir_ / utf8_path(file_name_));
    if (!opened) {
        reopen_retry_at_ = clock_->deadline_after(kRotationRetryInterval);
        return base::fail(opened.error().error());
    }
    reopen_retry_at_.reset();
    file_ = std::move(*opened);
    current_size_ = file_->size().value_or(0);
    return {};
}

bool RotatingLogFile::due(const std::optional<base::TimePoint>& retry_at, base::Clock& clock) {
    return !retry_at || clock.now() >= *retry_at;
}

base::Result<std::size_t> rotating_log_writer(RotatingLogFile& log, std::string_view line) {
    const std::uint64_t length = line.size();

    // A rotation already moved the old file away; opening again must not rotate the backups once more.
    if (!log.file_) {
        // Before the deadline the line fails without touching the file system.
        if (!RotatingLogFile::due(log.reopen_retry_at_, *log.clock_)) return base::fail("log file is not open");
        if (auto reopened = log.reopen(); !reopened) {
            return base::fail(base::Error("log file is not open", reopened.error()));
        }
    }

    // The limit itself is still allowed: at 5,242,800 bytes a line of 80 fits exactly, and one of
    // 81 rotates. An empty file never rotates, so a line longer than the limit is written whole
    // instead of producing empty backups.
    if (log.current_size_ != 0 && saturating_add(log.current_size_, length) > log.max_bytes_ &&
        RotatingLogFile::due(log.rotation_retry_at_, *log.clock_)) {
        // An open handle would follow the renamed file into the backups. The empty file_ also
        // tells the next call that the reopen is still owed.
        log.file_.reset();
        auto rotated = rotate_log_files(log.log_dir_, log.file_name_, log.max_archives_, *log.files_);
        if (rotated) {
            log.rotation_retry_at_.reset();
        } else {
            log.rotation_retry_at_ = log.clock_->deadline_after(kRotationRetryInterval);
        }
        if (auto reopened = log.reopen(); !reopened) {
            // If both steps failed, the rotation error is the one returned.
            return base::fail(rotated ? reopened.error() : rotated.error());
        }
    }

    std::string_view rest = line;
    // The file may take only part of the line at a time. A count of 0 is treated as an error,
    // since the loop would otherwise never end.
    while (!rest.empty()) {
        auto written = log.file_->write(rest);
        if (!written || *written == 0) {
            // Counts the part that did reach the file: if 60 of 100 bytes were written before the
            // error, rest holds 40 and the size grows by 60.
            log.current_size_ = saturating_add(log.current_size_, length - rest.size());
            return base::fail(written ? base::Error("write zero") : written.error().error());
        }
        rest.remove_prefix(*written);
    }
    log.current_size_ = saturating_add(log.current_size_, length);
    return line.size();
}

}  // namespace ostrelle::logging
