// Device I/O of the Windows build: SetupAPI for the interface, CreateFileW and DeviceIoControl
// for the device, CreateEventW for events that Win32Sync::wait_any takes.
#pragma once

#include "platform/device_io.h"

namespace ostrelle::platform::win32 {

class Win32DeviceIo final : public DeviceIo {
public:
    tl::expected<std::u16string, InterfaceLookupError> find_interface(const InterfaceClass& interface_class) override;
    SystemResult<std::unique_ptr<DeviceHandle>> open_exclusive(const std::u16string& path) override;
    SystemResult<std::uint32_t> control(DeviceHandle& device, std::uint32_t code, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output) override;
    SystemResult<DeviceEvent> create_event() override;
};

}  // namespace ostrelle::platform::win32
