// The append-only log file on Windows: shared for reading, writing and deleting, so that a viewer
// holding the log open does not stop rotation.
#include <windows.h>

#include "logging/file_system.h"

namespace ostrelle::logging {

namespace {

// Must run directly after the failed call, before another system call replaces the thread's last
// error.
std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

class Win32AppendFile final : public AppendFile {
public:
    // Takes ownership of a valid handle; the destructor closes it.
    explicit Win32AppendFile(HANDLE handle) : handle_(handle) {}
    ~Win32AppendFile() override { CloseHandle(handle_); }
    Win32AppendFile(const Win32AppendFile&) = delete;
    Win32AppendFile& operator=(const Win32AppendFile&) = delete;

    tl::expected<std::size_t, std::error_code> write(std::string_view bytes) override {
        // WriteFile takes a 32-bit length, so one call is capped at 0x40000000 bytes (1 GiB). A
        // plain cast would turn 4 GiB + 10 bytes into 10. The caller gets the count written and
        // sends the rest.
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) return tl::unexpected(last_error());
        return static_cast<std::size_t>(written);
    }

    // Asks through the handle, so the answer stays with the open file even after a rename.
    std::optional<std::uint64_t> size() const override {
        LARGE_INTEGER length;
        if (!GetFileSizeEx(handle_, &length)) return std::nullopt;
        return static_cast<std::uint64_t>(length.QuadPart);
    }

private:
    HANDLE handle_;
};

}  // namespace

tl::expected<std::unique_ptr<AppendFile>, std::error_code> open_native_append_file(const std::filesystem::path& file) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes writes land at the end of the file.
    // OPEN_ALWAYS keeps existing content and creates a missing file.
    const HANDLE handle =
        CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
    return std::make_unique<Win32AppendFile>(handle);
}

}  // namespace ostrelle::logging
