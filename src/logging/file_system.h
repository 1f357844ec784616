// The file operations that log-file opening and rotation need, behind an interface so that tests
// can make one of them fail. real_file_system() is what the program uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace ostrelle::logging {

// A file open for appending. Closing is destruction.
class AppendFile {
public:
    virtual ~AppendFile() = default;
    // One write of at most `bytes.size()` bytes; returns how many were taken.
    virtual tl::expected<std::size_t, std::error_code> write(std::string_view bytes) = 0;
    // The file's length now, or nothing when it cannot be read.
    virtual std::optional<std::uint64_t> size() const = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual std::error_code create_directories(const std::filesystem::path& dir) = 0;
    // Nothing when the file is missing or its length cannot be read.
    virtual std::optional<std::uint64_t> file_size(const std::filesystem::path& file) = 0;
    // A missing file is reported as std::errc::no_such_file_or_directory.
    virtual std::error_code remove(const std::filesystem::path& file) = 0;
    virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Opens for appending, creating the file when missing; others may read, write and delete it
    // while it is open.
    virtual tl::expected<std::unique_ptr<AppendFile>, std::error_code> open_append(
        const std::filesystem::path& file) = 0;
};

FileSystem& real_file_system();

// The native append-only file of this build (log_file_std.cpp, win32/log_file_win32.cpp).
tl::expected<std::unique_ptr<AppendFile>, std::error_code> open_native_append_file(const std::filesystem::path& file);

bool is_not_found(const std::error_code& error);

}  // namespace ostrelle::logging
