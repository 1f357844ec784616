// Device I/O of a driver's device interface: whether an interface of a class is present, an
// exclusive open by its path, device-control requests, and auto-reset events the driver can be
// given. Implemented in sim/sim_device_io.cpp (the simulated driver of the SimMachine) and
// win32/win32_device_io.cpp (SetupAPI, CreateFileW, DeviceIoControl).
//
// Handles and events are closed by destroying them; either may be destroyed on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/sync.h"
#include "platform/system_error.h"

namespace ostrelle::platform {

// The system error a second opener of an exclusive device gets (ERROR_BUSY).
inline constexpr std::uint32_t kErrorBusy = 170;

// A GUID in its Windows memory layout (Data1, Data2, Data3 little-endian, then Data4).
struct InterfaceClass {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::array<std::uint8_t, 8> data4;
};

// Why no interface path was found, by the step of the lookup that failed, so that the caller can
// tell an absent interface from a failing system call.
struct InterfaceLookupError {
    enum class Step {
        DeviceSet,    // the set of present devices of the class could not be built
        NoInterface,  // the set holds no interface of the class (the usual "not installed")
        EmptyDetail,  // the system named a detail size of 0
        Detail,       // the interface's detail could not be read
    };
    Step step;
    SystemError error;
};

// An open device handle; destroying it closes the handle.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
};

// An auto-reset event: `event` is waited on through Sync::wait_any of the same platform, together
// with the caller's other handles; `handle_value` is what the driver is told (the handle, widened
// to 64 bits). Dropping the last reference to `event` closes the handle.
struct DeviceEvent {
    std::shared_ptr<Event> event;
    std::uint64_t handle_value = 0;
};

class DeviceIo {
public:
    virtual ~DeviceIo() = default;

    // The device path of interface number 0 among the present interfaces of the class, in the
    // "\\?\..." form, up to its first NUL.
    virtual tl::expected<std::u16string, InterfaceLookupError> find_interface(
        const InterfaceClass& interface_class) = 0;
    // Opens `path` for reading and writing without sharing (ERROR_BUSY while another holds it).
    virtual SystemResult<std::unique_ptr<DeviceHandle>> open_exclusive(const std::u16string& path) = 0;
    // One synchronous device-control request; the bytes returned. `device` must come from this
    // object's open_exclusive.
    virtual SystemResult<std::uint32_t> control(DeviceHandle& device, std::uint32_t code,
                                                std::span<const std::uint8_t> input,
                                                std::span<std::uint8_t> output) = 0;
    // An unnamed, auto-reset, not signalled event with default security.
    virtual SystemResult<DeviceEvent> create_event() = 0;
};

}  // namespace ostrelle::platform
