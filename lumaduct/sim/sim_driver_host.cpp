/*
 * Builds one simulated machine and walks a driver through its life on it: entry, add-device, start
 * and unload. The kernel comes first, then the I/O manager that refers to it and to the driver
 * object, and only then the driver's own code. The steps must run in the order load, add_device,
 * start_device.
 */
#include "sim/sim_driver_host.h"

#include "driver/adapter.h"

namespace lumaduct::sim {

SimDriverHost::SimDriverHost(ostrelle::base::Clock& clock) : SimDriverHost(clock, Options{}) {}

SimDriverHost::SimDriverHost(ostrelle::base::Clock& clock, Options options)
    : kernel_(std::make_unique<SimKernel>(clock)) {
    // The version and endpoint entries must be in place before install() below, because driver
    // code runs from there on.
    kernel_->set_system_version(options.system_version);
    const std::u16string instance = u"root#media#0000";
    kernel_->registry().seed_audio_endpoints(options.endpoint_store_has_driver, instance);
    io_ = std::make_unique<SimIoManager>(*kernel_, &driver_);
    if (options.installed) {
        install_status_ = install();
    }
}

SimDriverHost::~SimDriverHost() {
    if (loaded_) {
        unload();
    }
    io_.reset();
    kernel_.reset();
}

NTSTATUS SimDriverHost::load() {
    UNICODE_STRING path{};
    const NTSTATUS status = driver::lumaduct_driver_entry(&driver_, &path);
    // A later failure in add_device or start_device leaves this set, so the destructor still runs
    // the unload.
    loaded_ = NT_SUCCESS(status);
    return status;
}

NTSTATUS SimDriverHost::add_device() {
    physical_device_.DriverObject = nullptr;
    PDRIVER_ADD_DEVICE add = portcls().add_device_routine();
    if (add == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    const NTSTATUS status = add(&driver_, &physical_device_);
    if (NT_SUCCESS(status)) {
        io_->set_device(portcls().functional_device());
    }
    return status;
}

NTSTATUS SimDriverHost::start_device() {
    return portcls().start_device();
}

NTSTATUS SimDriverHost::install() {
    install_status_ = STATUS_DEVICE_NOT_READY;
    NTSTATUS status = load();
    if (NT_SUCCESS(status)) {
        status = add_device();
    }
    if (NT_SUCCESS(status)) {
        status = start_device();
    }
    install_status_ = status;
    return status;
}

void SimDriverHost::unload() {
    if (!loaded_) {
        return;
    }
    // From here on opens fail with STATUS_OBJECT_NAME_NOT_FOUND instead of reaching a driver that
    // is going away.
    io_->set_device(nullptr);
    if (driver_.DriverUnload != nullptr) {
        driver_.DriverUnload(&driver_);
    }
    loaded_ = false;
}

}  // namespace lumaduct::sim
