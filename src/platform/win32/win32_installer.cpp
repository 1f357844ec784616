/*
 * Writes an installer's bytes to a new file in a new folder and starts it from there. The launch
 * goes through fixed steps: check the name, create the folder, write and flush the file, reopen it
 * so that it can't be changed, compare it with the bytes, and start it. The writing handle has to
 * be closed before the reopening, and the second handle has to stay open until the start call
 * returns. The first step to fail ends the launch with its error.
 */
#include "platform/win32/win32_installer.h"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// Spent only on names that already exist; another error ends the search at once.
constexpr int kNameAttempts = 8;
// WriteFile takes a 32-bit count, so larger input is split: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
constexpr DWORD kMaxWrite = 1u << 30;

SystemResult<std::wstring> random_folder_name() {
    std::array<unsigned char, 16> random{};
    const NTSTATUS status =
        BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // BCryptGenRandom reports through its NTSTATUS, not the last error, so a general Win32 code
    // stands in for it.
    if (status < 0) return failure(ERROR_GEN_FAILURE);
    std::string name = "ostrelle-update-";
    // Two digits per byte, so 10 becomes "0a" and the 16 bytes always give 32 characters.
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    return widen(name);
}

SystemResult<std::wstring> temp_folder() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return last_failure();
    // On success the length leaves out the terminator; if the buffer is too small it is the size
    // needed, which is larger than the buffer.
    if (length > buffer.size()) return failure(ERROR_BUFFER_OVERFLOW);
    buffer.resize(length);
    if (!buffer.empty() && buffer.back() != L'\\') buffer += L'\\';
    return buffer;
}

// A new folder only this call created; an existing name is never taken over.
SystemResult<std::wstring> create_fresh_folder() {
    auto parent = temp_folder();
    if (!parent) return system_failure(parent.error());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto name = random_folder_name();
        if (!name) return system_failure(name.error());
        const std::wstring folder = *parent + *name;
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) return failure(code);
    }
    return failure(ERROR_ALREADY_EXISTS);
}

// CREATE_NEW fails if the path exists, and sharing of 0 keeps others from opening the file during
// the write. The handle closes on return, which hold_unchanged needs: its read-only sharing would
// conflict with an open writer.
SystemStatus write_new_file(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (is_missing(file.get())) return last_failure();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, kMaxWrite));
        DWORD done = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr)) {
            return last_failure();
        }
        // Advances by what was really written, so a short write continues from there.
        written += done;
    }
    if (!FlushFileBuffers(file.get())) return last_failure();
    return {};
}

// Opens the written file for reading with read sharing only, so that nobody can change it until the
// handle closes, and checks that it still holds `bytes` (someone could have written it between the
// write and this open). The launch opens it by path for reading, which the sharing allows.
SystemResult<UniqueHandle> hold_unchanged(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (is_missing(file.get())) return last_failure();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return last_failure();
    // Comparing the size first also catches a file that holds all of `bytes` and then more.
    if (static_cast<std::uint64_t>(size.QuadPart) != bytes.size()) return failure(ERROR_FILE_INVALID);
    // At most 1 MiB is held at a time, however large the installer is.
    std::vector<std::uint8_t> buffer(std::min<std::size_t>(bytes.size(), 1u << 20));
    std::size_t checked = 0;
    while (checked < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min(buffer.size(), bytes.size() - checked));
        DWORD done = 0;
        if (!ReadFile(file.get(), buffer.data(), chunk, &done, nullptr)) return last_failure();
        // A read of 0 bytes means the file ended early; without this test the loop would not end.
        if (done == 0 || !std::equal(buffer.begin(), buffer.begin() + done, bytes.begin() + checked)) {
            return failure(ERROR_FILE_INVALID);
        }
        checked += done;
    }
    // Returned open: the caller keeps the file locked against writing for as long as it holds
    // this.
    return file;
}

// SEE_MASK_NOASYNC: returns once the program has been started from the file.
bool shell_execute(const std::wstring& path, const std::wstring& folder) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Without error dialogs, a failed start only shows as false with the last error set.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
}

}  // namespace

Win32Installer::Win32Installer() : start_(shell_execute) {}

SystemResult<std::filesystem::path> Win32Installer::launch(std::span<const std::uint8_t> bytes,
                                                           std::string_view file_name) {
    // The name must be a single path component: "setup.exe" passes, while "a/b", "C:x" and ".."
    // are refused, as they could lead out of the fresh folder or name a drive or stream.
    if (file_name.empty() || file_name.find_first_of("/\\:") != std::string_view::npos || file_name == "." ||
        file_name == "..") {
        return failure(ERROR_INVALID_PARAMETER);
    }
    auto folder = create_fresh_folder();
    if (!folder) return system_failure(folder.error());
    const std::wstring path = *folder + L"\\" + widen(file_name);
    if (auto written = write_new_file(path, bytes); !written) return system_failure(written.error());
    // Must stay in scope across start_; closing it earlier would let the file be changed between
    // the check and the start.
    auto held = hold_unchanged(path, bytes);
    if (!held) return system_failure(held.error());

    if (!start_(path, *folder)) return last_failure();
    // The program has been started from the file; `held` may close now.
    return std::filesystem::path(path);
}

}  // namespace ostrelle::platform::win32
