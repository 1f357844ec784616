// SetupAPI and newdev as the setup tools call them: device lists, device elements and their
// properties, the class installer, driver keys, the INF class, device interfaces, the driver
// installation, OEM INF removal, and the local heap the id buffers come from. Every failure is the
// Win32 code the call left as the thread's last error (SetupAPI's own codes unchanged).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

// SPDRP_* values of the properties read or written.
enum class DeviceProperty : std::uint32_t {
    HardwareIds = 1,    // SPDRP_HARDWAREID
    CompatibleIds = 2,  // SPDRP_COMPATIBLEIDS
    Service = 4,        // SPDRP_SERVICE
};

// DIF_* codes of the class installer.
namespace dif {
inline constexpr std::uint32_t kRemove = 0x05;
inline constexpr std::uint32_t kPropertyChange = 0x12;
inline constexpr std::uint32_t kRegisterDevice = 0x19;
}  // namespace dif

// Property-change state changes and scopes, install flags, creation flags.
inline constexpr std::uint32_t kDicsEnable = 1;
inline constexpr std::uint32_t kDicsDisable = 2;
inline constexpr std::uint32_t kDicsFlagGlobal = 1;
inline constexpr std::uint32_t kDicsFlagConfigSpecific = 2;
inline constexpr std::uint32_t kDiRemoveDeviceGlobal = 1;
inline constexpr std::uint32_t kDicdGenerateId = 1;
inline constexpr std::uint32_t kDiNeedRestart = 0x80;
inline constexpr std::uint32_t kDiNeedReboot = 0x100;

// A device element of a list (SP_DEVINFO_DATA): the device instance handle and the list's own
// position of it.
struct DeviceElement {
    std::uint32_t devinst = 0;
    std::uint32_t slot = 0;
};

// A query into a caller's buffer: on success `error` is 0 and `size` the bytes (registry values) or
// characters with the NUL (instance ids) written; ERROR_INSUFFICIENT_BUFFER gives the size needed.
struct BufferQuery {
    WinError error = 0;
    std::uint32_t size = 0;
    std::uint32_t type = 0;  // registry type of a property or value
};

// A device's driver key opened for reading (SetupDiOpenDevRegKey); destroying it closes it.
class DriverKey {
public:
    virtual ~DriverKey() = default;
    // RegQueryValueExW into `buffer`.
    virtual BufferQuery query(std::u16string_view name, std::span<std::uint8_t> buffer) = 0;
};

// A device information set; destroying it destroys the set (SetupDiDestroyDeviceInfoList).
class DeviceList {
public:
    virtual ~DeviceList() = default;
    // SetupDiEnumDeviceInfo; past the end: ERROR_NO_MORE_ITEMS.
    virtual WinResult<DeviceElement> enum_device(std::uint32_t index) = 0;
    // SetupDiGetDeviceInstanceIdW, sizes in characters.
    virtual BufferQuery instance_id(const DeviceElement& device, std::span<char16_t> buffer) = 0;
    // SetupDiGetDeviceRegistryPropertyW, sizes in bytes.
    virtual BufferQuery registry_property(const DeviceElement& device, DeviceProperty property,
                                          std::span<std::uint8_t> buffer) = 0;
    // SetupDiCreateDeviceInfoW(set, name, class, no description, no window, flags).
    virtual WinResult<DeviceElement> create_device_info(std::u16string_view name, const Guid& class_guid,
                                                        std::uint32_t flags) = 0;
    // SetupDiSetDeviceRegistryPropertyW(SPDRP_HARDWAREID) with the REG_MULTI_SZ bytes.
    virtual WinStatus set_hardware_ids(const DeviceElement& device, std::span<const std::uint8_t> multi_sz) = 0;
    // SetupDiSetClassInstallParamsW with SP_PROPCHANGE_PARAMS (DIF_PROPERTYCHANGE).
    virtual WinStatus set_property_change_params(const DeviceElement& device, std::uint32_t state_change,
                                                 std::uint32_t scope, std::uint32_t hardware_profile) = 0;
    // SetupDiSetClassInstallParamsW with SP_REMOVEDEVICE_PARAMS (DIF_REMOVE).
    virtual WinStatus set_remove_params(const DeviceElement& device, std::uint32_t scope,
                                        std::uint32_t hardware_profile) = 0;
    // SetupDiCallClassInstaller.
    virtual WinStatus call_class_installer(std::uint32_t function, const DeviceElement& device) = 0;
    // SetupDiGetDeviceInstallParamsW: the Flags field.
    virtual WinResult<std::uint32_t> install_flags(const DeviceElement& device) = 0;
    // SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL, profile 0, DIREG_DRV, KEY_READ).
    virtual WinResult<std::unique_ptr<DriverKey>> open_driver_key(const DeviceElement& device) = 0;
};

// The present interfaces of one class (SetupDiGetClassDevsW with DIGCF_DEVICEINTERFACE).
class InterfaceList {
public:
    virtual ~InterfaceList() = default;
    // SetupDiEnumDeviceInterfaces with no device element.
    virtual WinStatus enum_interface(std::uint32_t index) = 0;
};

struct InfClass {
    Guid guid;
    std::u16string name;
};

class SetupApi {
public:
    virtual ~SetupApi() = default;
    // SetupDiGetClassDevsW(no class, no enumerator, no window, DIGCF_PRESENT | DIGCF_ALLCLASSES).
    virtual WinResult<std::unique_ptr<DeviceList>> present_devices() = 0;
    // SetupDiCreateDeviceInfoList(class, no window).
    virtual WinResult<std::unique_ptr<DeviceList>> create_device_list(const Guid& class_guid) = 0;
    // SetupDiGetINFClassW with a 32-character name buffer.
    virtual WinResult<InfClass> inf_class(std::u16string_view inf_path) = 0;
    // SetupDiGetClassDevsW(class, no enumerator, no window, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).
    virtual WinResult<std::unique_ptr<InterfaceList>> present_interfaces(const Guid& interface_class) = 0;
    // UpdateDriverForPlugAndPlayDevicesW(no window, id, INF, flags 0): whether a reboot is needed.
    virtual WinResult<bool> update_driver(std::u16string_view hardware_id, std::u16string_view inf_path) = 0;
    // SetupUninstallOEMInfW(name, flags 0).
    virtual WinStatus uninstall_oem_inf(std::u16string_view inf_name) = 0;
    // LocalAlloc(LPTR): zero-filled, or null when the heap refuses.
    virtual std::unique_ptr<std::uint8_t[]> allocate(std::size_t bytes) = 0;
};

}  // namespace ostrelle::setup
