// Device I/O on the simulated machine: the program is a simulated process of the driver's
// simulated kernel and reaches the real driver code through its I/O manager. Without a driver
// host the driver is not installed: no interface is present and no path opens.
#pragma once

#include <memory>
#include <string>

#include "platform/device_io.h"
#include "platform/sim/faults.h"

namespace lumaduct::sim {
class SimDriverHost;
class SimProcess;
}  // namespace lumaduct::sim

namespace ostrelle::platform::sim {

class SimDeviceIo final : public DeviceIo {
public:
    // Fault keys (see faults.h), one per system call: the device set and the interface detail of
    // the lookup, the open, a request (subject: the control code as "0x0022A414"), the event.
    static constexpr FaultKey kDeviceSet{"device_io.device_set"};
    static constexpr FaultKey kInterfaceDetail{"device_io.interface_detail"};
    static constexpr FaultKey kOpen{"device_io.open"};
    static constexpr FaultKey kControl{"device_io.control"};
    static constexpr FaultKey kCreateEvent{"device_io.create_event"};

    // `host` may be null (no driver installed). The program runs as a new process `process_name`
    // of the host's kernel. Events are made through `sync`, so the program waits on them together
    // with its other handles.
    SimDeviceIo(lumaduct::sim::SimDriverHost* host, Sync& sync, Faults& faults, std::string process_name = "ostrelle",
                bool is_32bit_process = false);
    // Ends the process: its open handles close in its context, as when a program exits. Handles
    // and events destroyed later close nothing.
    ~SimDeviceIo() override;
    SimDeviceIo(const SimDeviceIo&) = delete;
    SimDeviceIo& operator=(const SimDeviceIo&) = delete;

    tl::expected<std::u16string, InterfaceLookupError> find_interface(const InterfaceClass& interface_class) override;
    SystemResult<std::unique_ptr<DeviceHandle>> open_exclusive(const std::u16string& path) override;
    SystemResult<std::uint32_t> control(DeviceHandle& device, std::uint32_t code, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output) override;
    SystemResult<DeviceEvent> create_event() override;

    // The simulated process the program runs as (also of a removed device, until
    // finish_removal); null without a driver.
    lumaduct::sim::SimProcess* process() const;

    // The driver came (installed in a running machine): the program becomes a new process of its
    // kernel. Detaching ends that process as the destructor does; handles made before either
    // close nothing and fail every request.
    void attach(lumaduct::sim::SimDriverHost* host);
    void detach();
    // The device is removed under the program, which goes on running: its interface is no longer
    // found and requests on the handles it holds fail with the removed-device error. As on
    // Windows, the driver hears of each handle only when the program closes it: the cleanup of a
    // file runs at the close of its last handle, so the host must stay until finish_removal().
    void remove_device();
    // The removed device's host is about to go (a new one comes, or the machine ends): handles
    // the program still holds close now in the driver, and what the driver mapped into the
    // program stays readable until the program has dropped them all. Nothing without a removal.
    void finish_removal();

    // Shared with the handles and events this object made, so they can tell whether it is gone.
    struct Link;

private:
    Sync& sync_;
    Faults& faults_;
    std::string process_name_;
    bool is_32bit_process_;
    std::shared_ptr<Link> link_;
};

}  // namespace ostrelle::platform::sim
