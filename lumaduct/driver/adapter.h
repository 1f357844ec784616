// Driver entry, the device's addition and start, the adapter object that owns both endpoints and
// both channels, and the routing of create, cleanup, close and device-control requests between
// the client channels, the tracked wave filters and the port class library.
#pragma once

#include "driver/channel.h"
#include "driver/endpoint.h"
#include "driver/klock.h"
#include "driver/kobject.h"

namespace lumaduct::driver {

class WaveRtMiniport;

// A wave filter handle opened on one of the two wave subdevices.
struct TrackedFilter : core::ListNode {
    PFILE_OBJECT file_object = nullptr;
    WaveRtMiniport* miniport = nullptr;
};

class Adapter final : public ComObject<IAdapterPowerManagement2> {
public:
    Adapter();
    bool construct();  // locks and events; false without memory

    core::NtStatus non_delegating_query_interface(const Guid& iid, void** object) override;

    void LUMADUCT_STDCALL PowerChangeState(POWER_STATE state) override;
    NTSTATUS LUMADUCT_STDCALL QueryPowerChangeState(POWER_STATE state) override;
    NTSTATUS LUMADUCT_STDCALL QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;
    void LUMADUCT_STDCALL PowerChangeState2(DEVICE_POWER_STATE device_state, SYSTEM_POWER_STATE system_state) override;

    PDEVICE_OBJECT functional_device = nullptr;
    PRESOURCELIST resources = nullptr;
    DEVICE_POWER_STATE power_state = PowerDeviceD0;
    Endpoint capture_endpoint;
    Endpoint render_endpoint;
    ClientChannel channel_0;
    ClientChannel channel_1;
    core::List tracked_filters;
    SpinLock tracked_lock;

    struct ChannelPair {
        ClientChannel* items[2];
        ClientChannel* const* begin() const { return items; }
        ClientChannel* const* end() const { return items + 2; }
    };
    struct EndpointPair {
        Endpoint* items[2];
        Endpoint* const* begin() const { return items; }
        Endpoint* const* end() const { return items + 2; }
    };
    ChannelPair channels() { return {{&channel_0, &channel_1}}; }
    // Capture first: the order of installation.
    EndpointPair endpoints() { return {{&capture_endpoint, &render_endpoint}}; }

    bool track_filter(PFILE_OBJECT file_object, WaveRtMiniport* miniport);
    WaveRtMiniport* tracked_miniport(PFILE_OBJECT file_object);
    void untrack_filter(PFILE_OBJECT file_object);
    ULONG tracked_count();

private:
    ~Adapter() override;
    TrackedFilter* find_tracked(PFILE_OBJECT file_object);
    bool constructed_ = false;
};

// The driver's entry points, as the kernel and the port class library call them.
NTSTATUS lumaduct_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS LUMADUCT_STDCALL lumaduct_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);
NTSTATUS LUMADUCT_STDCALL lumaduct_start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
NTSTATUS LUMADUCT_STDCALL dispatch_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS LUMADUCT_STDCALL dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS LUMADUCT_STDCALL dispatch_close(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS LUMADUCT_STDCALL dispatch_device_control(PDEVICE_OBJECT device, PIRP irp);
void LUMADUCT_STDCALL driver_unload(PDRIVER_OBJECT driver);

// The driver-wide adapter, or null before the first start and after unload.
Adapter* current_adapter();
// The registered interface's symbolic link (empty before AddDevice).
const UNICODE_STRING* interface_link();

}  // namespace lumaduct::driver
