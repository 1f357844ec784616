// Driver entry, the device's addition and start, the adapter object and the routing of create,
// cleanup, close and device-control requests between the client channels, the tracked wave
// filters and the port class library.
#include <new>

#include "driver/driver.h"
#include "driver/guids.h"
#include "driver/topology.h"
#include "driver/wavert_miniport.h"

namespace lumaduct::driver {

namespace {

struct DriverRecord {
    bool added = false;
    PDEVICE_OBJECT physical_device = nullptr;
    UNICODE_STRING interface_link{};
};

DriverRecord* g_record = nullptr;
Adapter* g_adapter = nullptr;
PDRIVER_UNLOAD g_portcls_unload = nullptr;

// Vista is the oldest system served; the counter must tick for the stream's time stamps.
bool support_library_start() {
    if (kplat::system_version() < 0x0600) {
        return false;
    }
    LONGLONG frequency = 0;
    kplat::performance_counter(&frequency);
    return frequency != 0;
}

void release_driver() {
    if (g_adapter != nullptr) {
        Adapter* adapter = g_adapter;
        g_adapter = nullptr;
        adapter->NonDelegatingRelease();
    }
    if (g_record != nullptr) {
        if (g_record->interface_link.Buffer != nullptr) {
            kplat::set_device_interface_state(&g_record->interface_link, false);
            kplat::free_unicode_string(&g_record->interface_link);
        }
        g_record->~DriverRecord();
        kplat::pool_free(g_record);
        g_record = nullptr;
    }
}

// The subdevice name of a create: one leading backslash dropped, at most 15 characters.
ULONG subdevice_name(const UNICODE_STRING& file_name, WCHAR (&name)[16]) {
    ULONG length = file_name.Buffer != nullptr ? file_name.Length / sizeof(WCHAR) : 0;
    const WCHAR* text = file_name.Buffer;
    if (length > 0 && text[0] == u'\\') {
        ++text;
        --length;
    }
    if (length > 15) {
        length = 15;
    }
    for (ULONG i = 0; i < length; ++i) {
        name[i] = text[i];
    }
    name[length] = 0;
    return length;
}

bool same_text(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

}  // namespace

Adapter* current_adapter() {
    return g_adapter;
}

const UNICODE_STRING* interface_link() {
    return g_record != nullptr ? &g_record->interface_link : nullptr;
}

// ---- Adapter ---------------------------------------------------------------------------------

Adapter::Adapter() {
    channel_0.index = 0;
    channel_0.endpoint = &capture_endpoint;
    channel_1.index = 1;
    channel_1.endpoint = &render_endpoint;
}

bool Adapter::construct() {
    constructed_ = construct_endpoint(capture_endpoint, 1, channel_0) &&
                   construct_endpoint(render_endpoint, 0, channel_1) && init_lock(tracked_lock);
    return constructed_;
}

// The workers stop before the buffers they read are freed.
Adapter::~Adapter() {
    teardown_endpoint(render_endpoint);
    teardown_endpoint(capture_endpoint);
    {
        LockGuard guard(channel_1.endpoint->channel_lock);
        free_channel_buffers(channel_1);
    }
    {
        LockGuard guard(channel_0.endpoint->channel_lock);
        free_channel_buffers(channel_0);
    }
    while (tracked_first != nullptr) {
        untrack_filter(tracked_first->file_object);
    }
    destroy_endpoint(render_endpoint);
    destroy_endpoint(capture_endpoint);
    destroy_lock(tracked_lock);
}

NTSTATUS Adapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, guids::IID_IUnknown) || IsEqualGUIDAligned(iid, guids::IID_IAdapterPowerManagement)) {
        return give_interface(static_cast<IAdapterPowerManagement*>(this), object);
    }
    if (IsEqualGUIDAligned(iid, guids::IID_IAdapterPowerManagement2)) {
        return give_interface(static_cast<IAdapterPowerManagement2*>(this), object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void Adapter::PowerChangeState(POWER_STATE state) {
    if (state.DeviceState != power_state) {
        power_state = state.DeviceState;
    }
}

NTSTATUS Adapter::QueryPowerChangeState(POWER_STATE) {
    return STATUS_SUCCESS;
}

NTSTATUS Adapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES) {
    return STATUS_SUCCESS;
}

void Adapter::PowerChangeState2(DEVICE_POWER_STATE, SYSTEM_POWER_STATE) {}

bool Adapter::track_filter(PFILE_OBJECT file_object, WaveRtMiniport* miniport) {
    auto* node = static_cast<TrackedFilter*>(kplat::pool_allocate(sizeof(TrackedFilter), kplat::PoolKind::NonPaged));
    if (node == nullptr) {
        return false;
    }
    node->previous = nullptr;
    node->next = nullptr;
    node->file_object = file_object;
    node->miniport = miniport;
    LockGuard guard(tracked_lock);
    node->previous = tracked_last;
    if (tracked_last != nullptr) {
        tracked_last->next = node;
    } else {
        tracked_first = node;
    }
    tracked_last = node;
    ++tracked_count;
    return true;
}

WaveRtMiniport* Adapter::tracked_miniport(PFILE_OBJECT file_object) {
    LockGuard guard(tracked_lock);
    for (TrackedFilter* node = tracked_first; node != nullptr; node = node->next) {
        if (node->file_object == file_object) {
            return node->miniport;
        }
    }
    return nullptr;
}

void Adapter::untrack_filter(PFILE_OBJECT file_object) {
    TrackedFilter* found = nullptr;
    {
        LockGuard guard(tracked_lock);
        for (TrackedFilter* node = tracked_first; node != nullptr; node = node->next) {
            if (node->file_object == file_object) {
                found = node;
                break;
            }
        }
        if (found == nullptr) {
            return;
        }
        (found->previous != nullptr ? found->previous->next : tracked_first) = found->next;
        (found->next != nullptr ? found->next->previous : tracked_last) = found->previous;
        --tracked_count;
    }
    kplat::pool_free(found);
}

// ---- entry points ----------------------------------------------------------------------------

NTSTATUS lumaduct_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    if (!support_library_start()) {
        release_driver();
        return STATUS_UNSUCCESSFUL;
    }
    void* memory = kplat::pool_allocate(sizeof(DriverRecord), kplat::PoolKind::NonPaged);
    if (memory == nullptr) {
        release_driver();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_record = new (memory) DriverRecord();

    NTSTATUS status = PcInitializeAdapterDriver(driver, registry_path, lumaduct_add_device);
    if (NT_SUCCESS(status)) {
        g_portcls_unload = driver->DriverUnload;
        driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create;
        driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_cleanup;
        driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_close;
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
        driver->DriverUnload = driver_unload;
    }
    if (status != STATUS_SUCCESS) {
        release_driver();
    }
    return status;
}

NTSTATUS lumaduct_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device) {
    if (g_record->added) {
        return STATUS_DEVICE_ALREADY_ATTACHED;
    }
    g_record->physical_device = physical_device;
    NTSTATUS status =
        kplat::register_device_interface(physical_device, guids::InterfaceGuid, &g_record->interface_link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PcAddAdapterDevice(driver, physical_device, lumaduct_start_device, 4, 0);
    if (NT_SUCCESS(status)) {
        g_record->added = true;
    }
    return status;
}

NTSTATUS lumaduct_start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    // A second start must not leave the first adapter's workers running past unload.
    if (g_adapter != nullptr) {
        kplat::set_device_interface_state(&g_record->interface_link, false);
        Adapter* old = g_adapter;
        g_adapter = nullptr;
        old->NonDelegatingRelease();
    }

    auto* adapter = new Adapter();
    if (adapter == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    adapter->NonDelegatingAddRef();
    if (!adapter->construct()) {
        adapter->NonDelegatingRelease();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_adapter = adapter;

    adapter->functional_device = device;
    adapter->resources = resources;
    adapter->power_state = PowerDeviceD0;
    NTSTATUS status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ClientChannel* channel : adapter->channels()) {
        LockGuard guard(channel->endpoint->channel_lock);
        status = allocate_channel_buffers(*channel);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    for (Endpoint* endpoint : adapter->endpoints()) {
        endpoint->device = device;
        endpoint->resources = resources;
        endpoint->adapter_unknown = static_cast<IAdapterPowerManagement*>(adapter);
        status = install_endpoint(*endpoint, irp);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    kplat::set_device_interface_state(&g_record->interface_link, true);
    return status;
}

NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = g_adapter;
    if (adapter == nullptr) {
        return PcDispatchIrp(device, irp);
    }
    for (ClientChannel* channel : adapter->channels()) {
        const NTSTATUS status = client_channel_create(*channel, irp);
        if (status != kNotHandled) {
            return status;
        }
    }
    // The port class library completes the request: everything needed afterwards is taken now.
    PFILE_OBJECT file_object = kplat::current_stack(irp)->FileObject;
    WCHAR name[16];
    const ULONG length = subdevice_name(file_object->FileName, name);

    const NTSTATUS status = PcDispatchIrp(device, irp);
    if (status == STATUS_SUCCESS && !(length > 0 && name[0] == u'{')) {
        WaveRtMiniport* miniport = nullptr;
        if (same_text(name, adapter->render_endpoint.wave_miniport->name())) {
            miniport = adapter->render_endpoint.wave_miniport;
        } else if (same_text(name, adapter->capture_endpoint.wave_miniport->name())) {
            miniport = adapter->capture_endpoint.wave_miniport;
        }
        if (miniport != nullptr) {
            adapter->track_filter(file_object, miniport);  // without memory it stays untracked
        }
    }
    return status;
}

NTSTATUS dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = g_adapter;
    if (adapter != nullptr) {
        for (ClientChannel* channel : adapter->channels()) {
            const NTSTATUS status = client_channel_cleanup(*channel, irp);
            if (status != kNotHandled) {
                return status;
            }
        }
    }
    return PcDispatchIrp(device, irp);
}

NTSTATUS dispatch_close(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = g_adapter;
    if (adapter != nullptr) {
        adapter->untrack_filter(kplat::current_stack(irp)->FileObject);
        for (ClientChannel* channel : adapter->channels()) {
            const NTSTATUS status = client_channel_close(*channel, irp);
            if (status != kNotHandled) {
                return status;
            }
        }
    }
    return PcDispatchIrp(device, irp);
}

NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = g_adapter;
    if (adapter != nullptr) {
        for (ClientChannel* channel : adapter->channels()) {
            const NTSTATUS status = client_channel_ioctl(*channel, irp);
            if (status != kNotHandled) {
                return status;
            }
        }
        PIO_STACK_LOCATION stack = kplat::current_stack(irp);
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY) {
            WaveRtMiniport* miniport = adapter->tracked_miniport(stack->FileObject);
            if (miniport != nullptr) {
                const NTSTATUS status = miniport->answer_pin_dataranges(irp);
                if (status != kNotHandled) {
                    return status;
                }
            }
        }
    }
    return PcDispatchIrp(device, irp);
}

void driver_unload(PDRIVER_OBJECT driver) {
    if (g_portcls_unload != nullptr) {
        g_portcls_unload(driver);
    }
    release_driver();
}

}  // namespace lumaduct::driver
