// The driver as a simulated machine holds it: a simulated kernel with its registry seeded like a
// Windows audio system, the real driver code loaded into it, the port class library and the I/O
// manager that programs reach it through. One host at a time per process (the driver and the port
// class library keep driver-wide state).
#pragma once

#include <memory>

#include "base/clock.h"
#include "sim/sim_io_manager.h"
#include "sim/sim_kernel.h"
#include "sim/sim_portcls.h"

namespace lumaduct::sim {

class SimDriverHost {
public:
    struct Options {
        ULONG system_version = 0x0A00;
        // Whether the system already has endpoint-store entries for the driver's endpoints.
        bool endpoint_store_has_driver = true;
        // Load, add and start the driver at construction (install_status() tells how it went).
        bool installed = false;
    };

    explicit SimDriverHost(ostrelle::base::Clock& clock);
    SimDriverHost(ostrelle::base::Clock& clock, Options options);
    ~SimDriverHost();
    SimDriverHost(const SimDriverHost&) = delete;
    SimDriverHost& operator=(const SimDriverHost&) = delete;

    SimKernel& kernel() { return *kernel_; }
    SimIoManager& io() { return *io_; }
    SimPortClass& portcls() { return SimPortClass::instance(); }
    PDRIVER_OBJECT driver_object() { return &driver_; }

    NTSTATUS load();          // DriverEntry
    NTSTATUS add_device();    // AddDevice on the root device
    NTSTATUS start_device();  // StartDevice (again for a restart)
    // All three; the first failure is the result.
    NTSTATUS install();
    // The driver's unload routine; the device is removed first when it exists.
    void unload();
    bool loaded() const { return loaded_; }
    NTSTATUS install_status() const { return install_status_; }

private:
    std::unique_ptr<SimKernel> kernel_;
    DRIVER_OBJECT driver_{};
    DEVICE_OBJECT physical_device_{};
    std::unique_ptr<SimIoManager> io_;
    bool loaded_ = false;
    NTSTATUS install_status_ = STATUS_DEVICE_NOT_READY;
};

}  // namespace lumaduct::sim
