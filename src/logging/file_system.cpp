/*
 * Carries out the file operations of log opening and rotation through std::filesystem, returning
 * error codes where the library would otherwise throw. One stateless object serves the whole
 * process, and opening for append is passed on to the native file of the build. Removing and
 * renaming both report a missing file by the same portable code, which is the one is_not_found
 * tests for.
 */
#include "logging/file_system.h"

namespace ostrelle::logging {

namespace fs = std::filesystem;

namespace {

class RealFileSystem final : public FileSystem {
public:
    std::error_code create_directories(const fs::path& dir) override {
        std::error_code ec;
        fs::create_directories(dir, ec);
        return ec;
    }

    std::optional<std::uint64_t> file_size(const fs::path& file) override {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) return std::nullopt;
        return static_cast<std::uint64_t>(size);
    }

    std::error_code remove(const fs::path& file) override {
        std::error_code ec;
        // fs::remove returns false with a clear code when nothing was there, so that case has to
        // be made an error here.
        if (!fs::remove(file, ec) && !ec) return std::make_error_code(std::errc::no_such_file_or_directory);
        return ec;
    }

    std::error_code rename(const fs::path& from, const fs::path& to) override {
        std::error_code ec;
        fs::rename(from, to, ec);
        // Some systems report a missing source by a code of their own; say it the portable way.
        if (ec && !is_not_found(ec)) {
            std::error_code probe;
            // symlink_status does not follow links, so a dangling link still counts as present and
            // keeps the code of the rename.
            if (fs::symlink_status(from, probe).type() == fs::file_type::not_found) {
                return std::make_error_code(std::errc::no_such_file_or_directory);
            }
        }
        return ec;
    }

    tl::expected<std::unique_ptr<AppendFile>, std::error_code> open_append(const fs::path& file) override {
        return open_native_append_file(file);
    }
};

}  // namespace

FileSystem& real_file_system() {
    static RealFileSystem* files = new RealFileSystem();  // used by the writer thread until the process ends
    return *files;
}

bool is_not_found(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

}  // namespace ostrelle::logging
