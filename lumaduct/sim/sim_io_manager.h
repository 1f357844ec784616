// The simulated I/O manager: opens, requests and closes as Windows builds them (an IRP with one
// stack location, METHOD_BUFFERED through a system buffer, METHOD_NEITHER with the caller's own
// pointers), dispatched through the major-function table the driver installed, on the calling
// thread in the caller's process. Handles are per process; cleanup goes out when a file's last
// handle closes, close when its last reference goes.
#pragma once

#include <string>
#include <vector>

#include "driver/ktypes.h"
#include "sim/sim_irp.h"
#include "sim/sim_kernel.h"

namespace lumaduct::sim {

class SimIoManager {
public:
    SimIoManager(SimKernel& kernel, PDRIVER_OBJECT driver);

    // Set once the port class library has created the device.
    void set_device(PDEVICE_OBJECT device) { device_ = device; }

    // CreateFileW on "\\?\<interface>\<rest>": the interface must be registered and enabled.
    NTSTATUS create_file(SimProcess& process, const std::u16string& path, HANDLE* handle);
    // Opens `name` ("\wave_c", or a channel's reference path) on the device directly.
    NTSTATUS open_device(SimProcess& process, const std::u16string& name, HANDLE* handle);
    // A pin of the filter `filter`, created with `pin` and the data format.
    NTSTATUS create_pin(SimProcess& process, HANDLE filter, ULONG pin, const void* data_format, ULONG bytes,
                        HANDLE* handle);
    NTSTATUS device_io_control(SimProcess& process, HANDLE handle, ULONG code, const void* input, ULONG input_bytes,
                               void* output, ULONG output_bytes, ULONG* returned);
    NTSTATUS close_handle(SimProcess& process, HANDLE handle);
    HANDLE duplicate_handle(SimProcess& from, HANDLE handle, SimProcess& to);

    // Events of user mode: the handle holds the event.
    HANDLE create_event(SimProcess& process, bool manual_reset, bool initially_set);
    kplat::Event* event_of(SimProcess& process, HANDLE handle);  // a new reference, or null

    // A kernel-mode reference to the file behind a handle, as another component may hold one.
    PFILE_OBJECT reference_file(SimProcess& process, HANDLE handle);
    void dereference_file(PFILE_OBJECT file);

    // Ends a process: its handles close in its context, then its address space goes. Returns the
    // number of user views that were still mapped.
    std::size_t terminate_process(SimProcess& process);

    // Symbolic links of the present (enabled) interfaces of a class, in the "\\?\" form.
    std::vector<std::u16string> present_interfaces(const GUID& interface_class) const;

private:
    struct File;
    NTSTATUS open(SimProcess& process, const std::u16string& name, PFILE_OBJECT related,
                  std::vector<unsigned char> parameters, HANDLE* handle);
    NTSTATUS call(SimProcess& process, SimIrp& request);
    void send_close(File& file);

    SimKernel& kernel_;
    PDRIVER_OBJECT driver_;
    PDEVICE_OBJECT device_ = nullptr;
};

}  // namespace lumaduct::sim
