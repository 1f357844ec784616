// SetupAPI and newdev as the setup tools call them.
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>

#include <cstring>
#include <vector>

#include "setup_common/win32/win32_convert.h"
#include "setup_common/win32/win32_seams.h"

namespace ostrelle::setup::win32 {

namespace {

// Copies the view into storage because a view need not end in a null, while the W calls read up to
// one. The pointer aims into storage, so storage must outlive the call unchanged, and two strings
// in one call need two storages, as in update_driver.
const wchar_t* as_wide(std::u16string_view text, std::u16string& storage) {
    storage.assign(text);
    return reinterpret_cast<const wchar_t*>(storage.c_str());
}

// Owns the key that open_driver_key opened and closes it on destruction.
class Win32DriverKey final : public DriverKey {
public:
    explicit Win32DriverKey(HKEY key) : key_(key) {}
    ~Win32DriverKey() override { RegCloseKey(key_); }
    BufferQuery query(std::u16string_view name, std::span<std::uint8_t> buffer) override {
        std::u16string storage;
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(buffer.size());
        // size goes in as the buffer's capacity in bytes and comes back as the bytes stored or
        // needed. A REG_SZ "abc" with its null takes 8 bytes, so a 4-byte buffer yields
        // ERROR_MORE_DATA with size 8, and the caller can retry. The status is the return value,
        // not GetLastError.
        const LONG status = RegQueryValueExW(key_, as_wide(name, storage), nullptr, &type, buffer.data(), &size);
        return {static_cast<WinError>(status), size, type};
    }

private:
    HKEY key_;
};

// Owns the device information set and a copy of each element handed out. A DeviceElement holds
// only the DevInst and a slot in elements_, so it has meaning only with the list that issued it.
class Win32DeviceList final : public DeviceList {
public:
    explicit Win32DeviceList(HDEVINFO set) : set_(set) {}
    ~Win32DeviceList() override { SetupDiDestroyDeviceInfoList(set_); }

    // Indexes run from zero, and the end of the set arrives as the failure ERROR_NO_MORE_ITEMS.
    // Each success adds a slot, so asking twice for one index gives two elements for the same
    // device.
    WinResult<DeviceElement> enum_device(std::uint32_t index) override {
        SP_DEVINFO_DATA data{};
        // SetupAPI checks cbSize before it fills the structure and fails the call if it is unset.
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(set_, index, &data)) return win_failure(GetLastError());
        return remember(data);
    }

    // Buffer and required size count characters including the null here, whereas registry_property
    // counts bytes. ERROR_INSUFFICIENT_BUFFER comes with the size to retry with.
    BufferQuery instance_id(const DeviceElement& device, std::span<char16_t> buffer) override {
        DWORD required = 0;
        if (!SetupDiGetDeviceInstanceIdW(set_, element(device), reinterpret_cast<PWSTR>(buffer.data()),
                                         static_cast<DWORD>(buffer.size()), &required)) {
            return {GetLastError(), required, 0};
        }
        return {0, required, 0};
    }

    BufferQuery registry_property(const DeviceElement& device, DeviceProperty property,
                                  std::span<std::uint8_t> buffer) override {
        DWORD type = 0;
        DWORD required = 0;
        // The property is cast without a mapping, so DeviceProperty's values must equal the SPDRP
        // codes. A device that lacks the property fails with ERROR_INVALID_DATA.
        if (!SetupDiGetDeviceRegistryPropertyW(set_, element(device), static_cast<DWORD>(property), &type, buffer.data(),
                                               static_cast<DWORD>(buffer.size()), &required)) {
            return {GetLastError(), required, type};
        }
        return {0, required, type};
    }

    // The new element lives only in this set until the class installer registers it. If the set
    // was created for a class, class_guid must be that same class.
    WinResult<DeviceElement> create_device_info(std::u16string_view name, const Guid& class_guid,
                                                std::uint32_t flags) override {
        std::u16string storage;
        const GUID guid = to_guid(class_guid);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiCreateDeviceInfoW(set_, as_wide(name, storage), &guid, nullptr, nullptr, flags, &data)) {
            return win_failure(GetLastError());
        }
        return remember(data);
    }

    // Passes the bytes through unchanged, so the caller supplies each string's null and the
    // closing one: the single ID "ab" is four characters, 8 bytes.
    WinStatus set_hardware_ids(const DeviceElement& device, std::span<const std::uint8_t> multi_sz) override {
        if (!SetupDiSetDeviceRegistryPropertyW(set_, element(device), SPDRP_HARDWAREID, multi_sz.data(),
                                               static_cast<DWORD>(multi_sz.size()))) {
            return win_failure(GetLastError());
        }
        return {};
    }

    // Only stores the parameters on the element. The state changes when call_class_installer runs
    // DIF_PROPERTYCHANGE for the same element.
    WinStatus set_property_change_params(const DeviceElement& device, std::uint32_t state_change, std::uint32_t scope,
                                         std::uint32_t hardware_profile) override {
        SP_PROPCHANGE_PARAMS params{};
        // cbSize covers the header alone; the size of the whole structure goes in the last
        // argument of the call.
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        params.StateChange = state_change;
        params.Scope = scope;
        params.HwProfile = hardware_profile;
        if (!SetupDiSetClassInstallParamsW(set_, element(device), &params.ClassInstallHeader, sizeof params)) {
            return win_failure(GetLastError());
        }
        return {};
    }

    // The counterpart for DIF_REMOVE: the device stays until call_class_installer runs that
    // function on the element.
    WinStatus set_remove_params(const DeviceElement& device, std::uint32_t scope, std::uint32_t hardware_profile) override {
        SP_REMOVEDEVICE_PARAMS params{};
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        params.Scope = scope;
        params.HwProfile = hardware_profile;
        if (!SetupDiSetClassInstallParamsW(set_, element(device), &params.ClassInstallHeader, sizeof params)) {
            return win_failure(GetLastError());
        }
        return {};
    }

    // The function code must match the InstallFunction stored by the set_ method called before it.
    WinStatus call_class_installer(std::uint32_t function, const DeviceElement& device) override {
        if (!SetupDiCallClassInstaller(function, set_, element(device))) return win_failure(GetLastError());
        return {};
    }

    // Worth reading after call_class_installer, since installers report a needed restart through
    // these flags.
    WinResult<std::uint32_t> install_flags(const DeviceElement& device) override {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        if (!SetupDiGetDeviceInstallParamsW(set_, element(device), &params)) return win_failure(GetLastError());
        return static_cast<std::uint32_t>(params.Flags);
    }

    WinResult<std::unique_ptr<DriverKey>> open_driver_key(const DeviceElement& device) override {
        // DIREG_DRV selects the driver's software key, not the hardware key. Failure is
        // INVALID_HANDLE_VALUE rather than null.
        HKEY key = SetupDiOpenDevRegKey(set_, element(device), DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) return win_failure(GetLastError());
        return std::make_unique<Win32DriverKey>(key);
    }

private:
    // SetupAPI wants the full SP_DEVINFO_DATA back, so it is kept here. The first element gets
    // slot 0, the third slot 2; nothing is erased, so slots stay valid for the list's life.
    DeviceElement remember(const SP_DEVINFO_DATA& data) {
        elements_.push_back(data);
        return DeviceElement{static_cast<std::uint32_t>(data.DevInst), static_cast<std::uint32_t>(elements_.size() - 1)};
    }
    // The pointer lasts only until the next remember, which may move the vector's storage. Some
    // SetupAPI calls read a null element as the whole set, so callers must pass elements of this
    // list.
    SP_DEVINFO_DATA* element(const DeviceElement& device) {
        return device.slot < elements_.size() ? &elements_[device.slot] : nullptr;
    }

    HDEVINFO set_;
    std::vector<SP_DEVINFO_DATA> elements_;
};

class Win32InterfaceList final : public InterfaceList {
public:
    Win32InterfaceList(HDEVINFO set, const GUID& interface_class) : set_(set), class_(interface_class) {}
    ~Win32InterfaceList() override { SetupDiDestroyDeviceInfoList(set_); }
    WinStatus enum_interface(std::uint32_t index) override {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        // The null device makes the search cover every device in the set. Success at index 0
        // therefore means at least one interface of the class is present.
        if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &class_, index, &data)) return win_failure(GetLastError());
        return {};
    }

private:
    HDEVINFO set_;
    GUID class_;
};

class Win32SetupApi final : public SetupApi {
public:
    WinResult<std::unique_ptr<DeviceList>> present_devices() override {
        // With no class GUID, DIGCF_ALLCLASSES is required; DIGCF_PRESENT leaves out devices that
        // are known but not attached.
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        if (set == INVALID_HANDLE_VALUE) return win_failure(GetLastError());
        return std::make_unique<Win32DeviceList>(set);
    }

    // The set starts empty and gains devices through create_device_info.
    WinResult<std::unique_ptr<DeviceList>> create_device_list(const Guid& class_guid) override {
        const GUID guid = to_guid(class_guid);
        HDEVINFO set = SetupDiCreateDeviceInfoList(&guid, nullptr);
        if (set == INVALID_HANDLE_VALUE) return win_failure(GetLastError());
        return std::make_unique<Win32DeviceList>(set);
    }

    WinResult<InfClass> inf_class(std::u16string_view inf_path) override {
        std::u16string storage;
        GUID guid{};
        // The 32 counts characters and includes the null; a longer class name makes the call fail.
        wchar_t name[32] = {};
        if (!SetupDiGetINFClassW(as_wide(inf_path, storage), &guid, name, 32, nullptr))
            return win_failure(GetLastError());
        return InfClass{from_guid(guid), std::u16string(reinterpret_cast<const char16_t*>(name))};
    }

    WinResult<std::unique_ptr<InterfaceList>> present_interfaces(const Guid& interface_class) override {
        const GUID guid = to_guid(interface_class);
        // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class instead of a setup
        // class.
        HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE || set == nullptr) return win_failure(GetLastError());
        return std::make_unique<Win32InterfaceList>(set, guid);
    }

    // The bool says whether a restart is needed, not whether the update worked. Flags of 0 do not
    // force the INF, so a device that already has a better driver keeps it and the call fails.
    WinResult<bool> update_driver(std::u16string_view hardware_id, std::u16string_view inf_path) override {
        std::u16string id;
        std::u16string inf;
        BOOL reboot = FALSE;
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, as_wide(hardware_id, id), as_wide(inf_path, inf), 0,
                                                &reboot)) {
            return win_failure(GetLastError());
        }
        return reboot != FALSE;
    }

    // Takes a bare name such as oem12.inf, not a path. Without the force flag, the call fails
    // while a device still uses the INF.
    WinStatus uninstall_oem_inf(std::u16string_view inf_name) override {
        std::u16string storage;
        if (!SetupUninstallOEMInfW(as_wide(inf_name, storage), 0, nullptr)) return win_failure(GetLastError());
        return {};
    }

    std::unique_ptr<std::uint8_t[]> allocate(std::size_t bytes) override {
        // Zero-filled as LocalAlloc(LPTR) gives it; the heap's refusal is a null pointer.
        return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[bytes]());
    }
};

}  // namespace

std::unique_ptr<SetupApi> make_setup_api() {
    return std::make_unique<Win32SetupApi>();
}

}  // namespace ostrelle::setup::win32
