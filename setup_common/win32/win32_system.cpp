// Path and file calls, services, the wave mapper and the Sound Mapper key, volumes, boxes and time:
// what vantrel calls.
#include <windows.h>
#include <mmsystem.h>

#include <vector>

#include "platform/win32/unique_handle.h"
#include "setup_common/text16.h"
#include "setup_common/win32/win32_convert.h"
#include "setup_common/win32/win32_seams.h"

namespace ostrelle::setup::win32 {

namespace {

// ---- files --------------------------------------------------------------------------------------

class Win32SystemFiles final : public SystemFiles {
public:
    // Asks for the size first, then fills a buffer of that size. The path is resolved as text
    // against the current directory, so the file need not exist.
    WinResult<std::u16string> full_path(std::u16string_view path) override {
        const std::wstring text = wide(path);
        DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
        if (size == 0) return win_failure(GetLastError());
        std::vector<wchar_t> buffer(size);
        const DWORD length = GetFullPathNameW(text.c_str(), size, buffer.data(), nullptr);
        // The first call counts the null and a successful second one does not: "C:\\a.inf" gives
        // size 9, then length 8. A length of size or more is a required size, not a result.
        if (length == 0 || length >= size) return win_failure(GetLastError());
        return from_wide(buffer.data(), length);
    }
    WinResult<std::u16string> windows_directory() override {
        wchar_t buffer[MAX_PATH] = {};
        const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
        // A buffer that is too short also shows as a length, here MAX_PATH or more, so both ends
        // are checked.
        if (length == 0 || length >= MAX_PATH) return win_failure(GetLastError());
        return from_wide(buffer, length);
    }
    // A missing file arrives as a failure with the system's code, so this also serves as an
    // existence test.
    WinResult<std::uint32_t> attributes(std::u16string_view path) override {
        const DWORD attributes = GetFileAttributesW(wide(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return win_failure(GetLastError());
        return static_cast<std::uint32_t>(attributes);
    }
    WinStatus set_attributes(std::u16string_view path, std::uint32_t attributes) override {
        if (!SetFileAttributesW(wide(path).c_str(), attributes)) return win_failure(GetLastError());
        return {};
    }
    // DeleteFileW refuses a read-only file, so such a file needs set_attributes first.
    WinStatus delete_file(std::u16string_view path) override {
        if (!DeleteFileW(wide(path).c_str())) return win_failure(GetLastError());
        return {};
    }
};

// ---- services ---------------------------------------------------------------------------------

class Win32Service final : public Service {
public:
    explicit Win32Service(SC_HANDLE service) : service_(service) {}
    ~Win32Service() override { CloseServiceHandle(service_); }
    // A snapshot: a service that is stopping reports SERVICE_STOP_PENDING, so waiting for the stop
    // means asking again.
    WinResult<std::uint32_t> query_state() override {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service_, &status)) return win_failure(GetLastError());
        return static_cast<std::uint32_t>(status.dwCurrentState);
    }
    // Only marks the service for deletion. It disappears once it has stopped and every open handle
    // to it is closed, including the one this object holds.
    WinStatus remove() override {
        if (!DeleteService(service_)) return win_failure(GetLastError());
        return {};
    }

private:
    SC_HANDLE service_;
};

// Owns the manager handle. Services opened through it have handles of their own and stay usable
// after it closes.
class Win32ServiceManager final : public ServiceManager {
public:
    explicit Win32ServiceManager(SC_HANDLE manager) : manager_(manager) {}
    ~Win32ServiceManager() override { CloseServiceHandle(manager_); }
    WinResult<std::unique_ptr<Service>> open(std::u16string_view name) override {
        // SERVICE_ALL_ACCESS covers both the status query and the delete right that remove needs.
        // A name that is not installed fails with ERROR_SERVICE_DOES_NOT_EXIST.
        SC_HANDLE service = OpenServiceW(manager_, wide(name).c_str(), SERVICE_ALL_ACCESS);
        if (service == nullptr) return win_failure(GetLastError());
        return std::make_unique<Win32Service>(service);
    }

private:
    SC_HANDLE manager_;
};

class Win32Services final : public Services {
public:
    WinResult<std::unique_ptr<ServiceManager>> open_manager() override {
        // The nulls mean this machine and its active service database. Full access requires
        // administrator rights, so an unelevated process fails here, before any service is opened.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager == nullptr) return win_failure(GetLastError());
        return std::make_unique<Win32ServiceManager>(manager);
    }
};

// ---- wave devices, Sound Mapper, volumes -------------------------------------------------------

constexpr UINT kDrvmMapperPreferredGet = 0x2000 + 21;

class Win32SoundMapperKey final : public SoundMapperKey {
public:
    explicit Win32SoundMapperKey(HKEY key) : key_(key) {}
    ~Win32SoundMapperKey() override { RegCloseKey(key_); }
    // Only the status is returned; the stored size and type are not. A value larger than the
    // buffer gives ERROR_MORE_DATA.
    WinError query(std::u16string_view name, std::span<std::uint8_t> buffer) override {
        DWORD size = static_cast<DWORD>(buffer.size());
        return static_cast<WinError>(RegQueryValueExW(key_, wide(name).c_str(), nullptr, nullptr, buffer.data(), &size));
    }
    WinError set_string(std::u16string_view name, std::u16string_view text) override {
        const std::wstring value = wide(text);
        return static_cast<WinError>(RegSetValueExW(key_, wide(name).c_str(), 0, REG_SZ,
                                                    reinterpret_cast<const BYTE*>(value.c_str()),
                                                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
    }

private:
    HKEY key_;
};

// Continues the search that first_volume started, and closes it with FindVolumeClose, since
// CloseHandle does not fit this handle.
class Win32VolumeSearch final : public VolumeSearch {
public:
    explicit Win32VolumeSearch(HANDLE search) : search_(search) {}
    ~Win32VolumeSearch() override { FindVolumeClose(search_); }
    // Returns the second volume on its first call, as first_volume already gave the first. The end
    // of the list is the failure ERROR_NO_MORE_FILES.
    WinResult<std::u16string> next() override {
        wchar_t name[MAX_PATH] = {};
        if (!FindNextVolumeW(search_, name, MAX_PATH)) return win_failure(GetLastError());
        return from_wide(name, wcslen(name));
    }

private:
    HANDLE search_;
};

class Win32WaveRegistry final : public WaveRegistry {
public:
    WinResult<std::uint32_t> preferred_device(WaveDirection direction) override {
        DWORD device = 0;
        DWORD flags = 0;
        // The handle argument carries the WAVE_MAPPER device ID instead of an open device. The
        // answer is written through the two pointers, and an ID of 0xFFFFFFFF means there is no
        // preferred device.
        const MMRESULT result =
            direction == WaveDirection::In
                ? waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(WAVE_MAPPER)), kDrvmMapperPreferredGet,
                                reinterpret_cast<DWORD_PTR>(&device), reinterpret_cast<DWORD_PTR>(&flags))
                : waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(WAVE_MAPPER)), kDrvmMapperPreferredGet,
                                 reinterpret_cast<DWORD_PTR>(&device), reinterpret_cast<DWORD_PTR>(&flags));
        // The failure carries a multimedia code, not a GetLastError one. The ranges overlap: 2 is
        // MMSYSERR_BADDEVICEID here but ERROR_FILE_NOT_FOUND elsewhere.
        if (result != MMSYSERR_NOERROR) return win_failure(result);
        return static_cast<std::uint32_t>(device);
    }
    // Input and output devices are numbered separately, so the direction must be the one the index
    // came from. The name field holds MAXPNAMELEN characters including the null, so long names
    // arrive cut short.
    WinResult<std::u16string> product_name(WaveDirection direction, std::uint32_t device) override {
        if (direction == WaveDirection::In) {
            WAVEINCAPSW caps{};
            const MMRESULT result = waveInGetDevCapsW(device, &caps, sizeof caps);
            if (result != MMSYSERR_NOERROR) return win_failure(result);
            return from_wide(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
        }
        WAVEOUTCAPSW caps{};
        const MMRESULT result = waveOutGetDevCapsW(device, &caps, sizeof caps);
        if (result != MMSYSERR_NOERROR) return win_failure(result);
        return from_wide(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
    }
    Created create_sound_mapper_key() override {
        HKEY key = nullptr;
        // Opens the key if it exists and creates it otherwise. The hive is that of the account
        // running the process, which can differ from the signed-in user under elevation.
        const LONG status = RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Multimedia\\Sound Mapper", &key);
        if (status != ERROR_SUCCESS && status != ERROR_ALREADY_EXISTS) return {static_cast<WinError>(status), nullptr};
        return {static_cast<WinError>(status), std::make_unique<Win32SoundMapperKey>(key)};
    }
    // FindFirstVolumeW yields a name along with the handle, so both are returned; use the name
    // before calling next.
    WinResult<FirstVolume> first_volume() override {
        wchar_t name[MAX_PATH] = {};
        HANDLE search = FindFirstVolumeW(name, MAX_PATH);
        if (search == INVALID_HANDLE_VALUE) return win_failure(GetLastError());
        return FirstVolume{std::make_unique<Win32VolumeSearch>(search), from_wide(name, wcslen(name))};
    }
    // The name needs its trailing backslash. There is no failure path: a bad root is reported as a
    // drive type too.
    std::uint32_t drive_type(std::u16string_view volume_name) override {
        return GetDriveTypeW(wide(volume_name).c_str());
    }
    WinStatus flush_volume(std::u16string_view device_name) override {
        // The name must have no trailing backslash, which would mean the root directory instead of
        // the volume. FlushFileBuffers needs write access, and sharing lets the open succeed while
        // others use the volume.
        const platform::win32::UniqueHandle volume(CreateFileW(wide(device_name).c_str(), GENERIC_WRITE,
                                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                               OPEN_EXISTING, 0, nullptr));
        if (!volume) return win_failure(GetLastError());
        if (!FlushFileBuffers(volume.get())) return win_failure(GetLastError());
        return {};
    }
};

// ---- boxes, time ------------------------------------------------------------------------------

class Win32Boxes final : public Boxes {
public:
    // Blocks until the user closes the box, and the button chosen is not reported.
    void message_box(std::u16string_view text, std::u16string_view title, std::uint32_t style) override {
        MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), style);
    }
    std::u16string system_message(std::uint32_t code, std::size_t room) override {
        // An empty vector would give FormatMessageW no buffer to write to.
        if (room == 0) return {};
        std::vector<wchar_t> buffer(room);
        // room counts characters including the null. Inserts are ignored because no arguments are
        // passed for them. An unknown code or too small a room leaves length at 0.
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | 0xFF, nullptr, code,
                                            0x0400, buffer.data(), static_cast<DWORD>(room), nullptr);
        return from_wide(buffer.data(), length);
    }
    // A failed query shows as all zeros. Windows reports 6.2 for later systems unless the
    // program's manifest declares support for them.
    OsVersion os_version() override {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (!GetVersionExW(&info)) return OsVersion{0, 0, 0};
        return OsVersion{info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion};
    }
    // The whole line, unsplit, with the program name as it was typed.
    std::u16string command_line() override {
        const wchar_t* line = GetCommandLineW();
        return line == nullptr ? std::u16string() : from_wide(line, wcslen(line));
    }
};

class Win32Timing final : public Timing {
public:
    // The count must fit a DWORD and stay below 0xFFFFFFFF, which Sleep takes as forever.
    void sleep(std::chrono::milliseconds duration) override { Sleep(static_cast<DWORD>(duration.count())); }
    // Wraps to zero after about 49.7 days, so compare by unsigned subtraction: from 0xFFFFFFF0 to
    // 0x10 is 0x20, or 32 ms.
    std::uint32_t tick_count() override { return GetTickCount(); }
    std::chrono::nanoseconds monotonic() override {
        LARGE_INTEGER counter{};
        LARGE_INTEGER frequency{};
        QueryPerformanceCounter(&counter);
        QueryPerformanceFrequency(&frequency);
        // Dividing in floating point avoids the 64-bit overflow that multiplying the counter by a
        // billion first could cause. 25,000,000 counts at 10,000,000 a second give 2.5 s, or
        // 2,500,000,000 ns. Only differences between two readings mean anything.
        const long double seconds = static_cast<long double>(counter.QuadPart) / static_cast<long double>(frequency.QuadPart);
        return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9L));
    }
};

}  // namespace

std::unique_ptr<Services> make_services() { return std::make_unique<Win32Services>(); }
std::unique_ptr<SystemFiles> make_system_files() { return std::make_unique<Win32SystemFiles>(); }
std::unique_ptr<WaveRegistry> make_wave_registry() { return std::make_unique<Win32WaveRegistry>(); }
std::unique_ptr<Boxes> make_boxes() { return std::make_unique<Win32Boxes>(); }
std::unique_ptr<Timing> make_timing() { return std::make_unique<Win32Timing>(); }

}  // namespace ostrelle::setup::win32
