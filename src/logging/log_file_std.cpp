// The append-only log file through the C library, for every system but Windows.
#include <cerrno>
#include <cstdio>

#include "logging/file_system.h"

namespace ostrelle::logging {

namespace {

// Callers set errno to 0 before the C library call they check. EIO stands in when that call fails
// without setting errno, because an error_code holding 0 would read as success.
std::error_code last_error() {
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

class StdAppendFile final : public AppendFile {
public:
    StdAppendFile(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
    ~StdAppendFile() override { std::fclose(file_); }
    StdAppendFile(const StdAppendFile&) = delete;
    StdAppendFile& operator=(const StdAppendFile&) = delete;

    tl::expected<std::size_t, std::error_code> write(std::string_view bytes) override {
        errno = 0;
        // A short count is returned as success, so the caller must send the remainder. Only a call
        // that gets nothing through is an error, and its indicator is then cleared so that it does
        // not stick to the stream.
        const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
        if (written == 0 && !bytes.empty() && std::ferror(file_)) {
            const auto error = last_error();
            std::clearerr(file_);
            return tl::unexpected(error);
        }
        return written;
    }

    // Asks by path rather than through file_, so after a rename it no longer describes the open
    // stream.
    std::optional<std::uint64_t> size() const override {
        std::error_code ec;
        const auto length = std::filesystem::file_size(path_, ec);
        if (ec) return std::nullopt;
        return static_cast<std::uint64_t>(length);
    }

private:
    std::FILE* file_;
    std::filesystem::path path_;
};

}  // namespace

tl::expected<std::unique_ptr<AppendFile>, std::error_code> open_native_append_file(const std::filesystem::path& file) {
    errno = 0;
    // Append mode creates a missing file and keeps existing content.
    std::FILE* handle = std::fopen(file.c_str(), "ab");
    if (handle == nullptr) return tl::unexpected(last_error());
    // Unbuffered: each line reaches the system as it is written.
    std::setvbuf(handle, nullptr, _IONBF, 0);
    return std::make_unique<StdAppendFile>(handle, file);
}

}  // namespace ostrelle::logging
