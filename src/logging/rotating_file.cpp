#include "logging/rotating_file.h"

#include <fmt/format.h>

#include <limits>

#include "platform/system_error.h"

namespace ostrelle::logging {

namespace fs = std::filesystem;

namespace {

fs::path utf8_path(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

fs::path backup_path(const fs::path& log_dir, std::string_view file_name, std::uint64_t number) {
    return log_dir / utf8_path(fmt::format("{}.{}", file_name, number));
}

}  // namespace

base::Error io_error(const std::error_code& code) {
    return platform::SystemError{static_cast<std::uint32_t>(code.value()), code.message()}.error();
}

base::Status remove_file_if_present(const fs::path& file, FileSystem& files) {
    const std::error_code ec = files.remove(file);
    if (ec && !is_not_found(ec)) return base::fail(io_error(ec));
    return {};
}

base::Status rename_file_if_present(const fs::path& from, const fs::path& to, FileSystem& files) {
    const std::error_code ec = files.rename(from, to);
    if (ec && !is_not_found(ec)) return base::fail(io_error(ec));
    return {};
}

base::Status rotate_log_files(const fs::path& log_dir, std::string_view file_name, std::uint64_t max_archives,
                              FileSystem& files) {
    if (auto s = remove_file_if_present(backup_path(log_dir, file_name, max_archives), files); !s) return s;
    for (std::uint64_t n = max_archives; n >= 2; --n) {
        const fs::path newer = backup_path(log_dir, file_name, n - 1);
        const fs::path older = backup_path(log_dir, file_name, n);
        if (auto s = remove_file_if_present(older, files); !s) return s;
        if (auto s = rename_file_if_present(newer, older, files); !s) return s;
    }
    const fs::path first = backup_path(log_dir, file_name, 1);
    if (auto s = remove_file_if_present(first, files); !s) return s;
    return rename_file_if_present(log_dir / utf8_path(file_name), first, files);
}

base::Result<std::unique_ptr<RotatingLogFile>> open_log_file(const fs::path& log_dir, FileSystem& files,
                                                             base::Clock& clock) {
    if (const auto ec = files.create_directories(log_dir)) return base::fail(io_error(ec));
    const fs::path live = log_dir / utf8_path(kLogFileName);
    if (const auto size = files.file_size(live); size && *size >= kMaxLogBytes) {
        if (auto rotated = rotate_log_files(log_dir, kLogFileName, kMaxLogArchives, files); !rotated) {
            return base::fail(rotated.error());
        }
    }
    auto opened = files.open_append(live);
    if (!opened) return base::fail(io_error(opened.error()));
    const std::uint64_t size = (*opened)->size().value_or(0);
    return std::make_unique<RotatingLogFile>(std::move(*opened), log_dir, size, files, clock);
}

RotatingLogFile::RotatingLogFile(std::unique_ptr<AppendFile> file, fs::path log_dir, std::uint64_t current_size,
                                 FileSystem& files, base::Clock& clock)
    : file_(std::move(file)),
      log_dir_(std::move(log_dir)),
      current_size_(current_size),
      files_(&files),
      clock_(&clock) {}

base::Result<std::size_t> RotatingLogFile::write(std::string_view line) {
    return rotating_log_writer(*this, line);
}

base::Status RotatingLogFile::reopen() {
    auto opened = files_->open_append(log_dir_ / utf8_path(file_name_));
    if (!opened) return base::fail(io_error(opened.error()));
    file_ = std::move(*opened);
    current_size_ = file_->size().value_or(0);
    return {};
}

bool RotatingLogFile::rotation_due() const {
    return !rotation_retry_at_ || clock_->now() >= *rotation_retry_at_;
}

base::Result<std::size_t> rotating_log_writer(RotatingLogFile& log, std::string_view line) {
    const std::uint64_t length = line.size();

    // A rotation already moved the old file away; opening again must not rotate the backups once more.
    if (!log.file_) {
        if (auto reopened = log.reopen(); !reopened) {
            return base::fail(base::Error("log file is not open", reopened.error()));
        }
    }

    if (log.current_size_ != 0 && saturating_add(log.current_size_, length) > log.max_bytes_ && log.rotation_due()) {
        log.file_.reset();
        auto rotated = rotate_log_files(log.log_dir_, log.file_name_, log.max_archives_, *log.files_);
        if (rotated) {
            log.rotation_retry_at_.reset();
        } else {
            log.rotation_retry_at_ = log.clock_->deadline_after(kRotationRetryInterval);
        }
        if (auto reopened = log.reopen(); !reopened) {
            return base::fail(rotated ? reopened.error() : rotated.error());
        }
    }

    std::string_view rest = line;
    while (!rest.empty()) {
        auto written = log.file_->write(rest);
        if (!written && written.error() == std::errc::interrupted) continue;
        if (!written || *written == 0) {
            log.current_size_ = saturating_add(log.current_size_, length - rest.size());
            return base::fail(written ? base::Error("write zero") : io_error(written.error()));
        }
        rest.remove_prefix(*written);
    }
    log.current_size_ = saturating_add(log.current_size_, length);
    return line.size();
}

}  // namespace ostrelle::logging
