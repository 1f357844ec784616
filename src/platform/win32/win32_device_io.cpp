/*
 * Finds a device interface by its class GUID, opens it for exclusive use and sends it control
 * codes. The path from find_interface is what open_exclusive takes, and the handle that returns is
 * what control works on. Handles and the device information set are held by owning wrappers, so
 * early returns release them. Failures carry the system's last error, and a failed lookup also
 * names the step it stopped at.
 */
#include "platform/win32/win32_device_io.h"

#include <windows.h>
// SetupAPI needs the Windows types first.
#include <setupapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/win32/native_waitable.h"
#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

using Step = InterfaceLookupError::Step;

// Must run straight after the failed call, since another API call in between could overwrite the
// last error.
tl::unexpected<InterfaceLookupError> lookup_failure(Step step) {
    return tl::unexpected(InterfaceLookupError{step, system_error(GetLastError())});
}

class Win32DeviceHandle final : public DeviceHandle {
public:
    explicit Win32DeviceHandle(HANDLE handle) : handle_(handle) {}
    HANDLE get() const { return handle_.get(); }

private:
    UniqueHandle handle_;
};

class DeviceSet {
public:
    explicit DeviceSet(HDEVINFO set) : set_(set) {}
    // A failure to destroy the set cannot be acted on.
    ~DeviceSet() { SetupDiDestroyDeviceInfoList(set_); }
    // A copy would destroy the same set twice.
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

tl::expected<std::u16string, InterfaceLookupError> first_interface_path(const DeviceSet& set, const GUID& guid) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // Index 0 takes the first interface of the class, so further devices are ignored. A set with
    // no devices in it also ends here, as NoInterface.
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &guid, 0, &data)) {
        return lookup_failure(Step::NoInterface);
    }
    DWORD required = 0;
    // Expected to fail with ERROR_INSUFFICIENT_BUFFER; only the size matters.
    SetupDiGetDeviceInterfaceDetailW(set.get(), &data, nullptr, 0, &required, nullptr);
    if (required == 0) {
        return lookup_failure(Step::EmptyDetail);
    }
    // At least the size of the fixed structure, so that writing cbSize below stays inside the
    // buffer.
    std::vector<std::uint8_t> buffer(std::max<std::size_t>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)), 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // SetupAPI expects the size of the fixed structure here, not of the whole buffer; the latter
    // goes in as a separate argument.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &data, detail, required, nullptr, nullptr)) {
        return lookup_failure(Step::Detail);
    }
    std::u16string path;
    // The path starts after the 4-byte cbSize, so a required size of 104 leaves 100 bytes, or 50
    // characters. The loop stops at the terminator, or at this bound if there is none.
    const std::size_t chars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    for (std::size_t i = 0; i < chars && detail->DevicePath[i] != 0; ++i) {
        path.push_back(static_cast<char16_t>(detail->DevicePath[i]));
    }
    return path;
}

}  // namespace

tl::expected<std::u16string, InterfaceLookupError> Win32DeviceIo::find_interface(
    const InterfaceClass& interface_class) {
    GUID guid;
    static_assert(sizeof guid == sizeof interface_class);
    std::memcpy(&guid, &interface_class, sizeof guid);
    HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return lookup_failure(Step::DeviceSet);
    }
    // The temporary DeviceSet lives until the end of this statement, so the last error is read
    // before the set is destroyed.
    return first_interface_path(DeviceSet(set), guid);
}

SystemResult<std::unique_ptr<DeviceHandle>> Win32DeviceIo::open_exclusive(const std::u16string& path) {
    const std::wstring wide(path.begin(), path.end());
    // Share mode 0 refuses further opens while this handle exists. Without the overlapped flag the
    // handle is synchronous, which lets control pass no OVERLAPPED.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_failure();
    }
    return std::unique_ptr<DeviceHandle>(new Win32DeviceHandle(handle));
}

// The device must come from open_exclusive, as the downcast is unchecked. The result is the number
// of bytes put in output.
SystemResult<std::uint32_t> Win32DeviceIo::control(DeviceHandle& device, std::uint32_t code,
                                                   std::span<const std::uint8_t> input,
                                                   std::span<std::uint8_t> output) {
    DWORD returned = 0;
    // The input is only read; the signature predates const.
    if (!DeviceIoControl(static_cast<Win32DeviceHandle&>(device).get(), code, const_cast<std::uint8_t*>(input.data()),
                         static_cast<DWORD>(input.size()), output.data(), static_cast<DWORD>(output.size()), &returned,
                         nullptr)) {
        return last_failure();
    }
    return static_cast<std::uint32_t>(returned);
}

SystemResult<DeviceEvent> Win32DeviceIo::create_event() {
    // Auto-reset and initially unsignalled: one satisfied wait clears it again. Failure is a null
    // handle here, unlike CreateFileW.
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        return last_failure();
    }
    return DeviceEvent{std::make_shared<Win32Event>(handle),
                       static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle))};
}

}  // namespace ostrelle::platform::win32
