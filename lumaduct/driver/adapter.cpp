// Driver entry, the device's addition and start, the adapter object and the routing of create,
// cleanup, close and device-control requests between the client channels, the tracked wave
// filters and the port class library.
#include "driver/adapter.h"

#include <new>

#include "core/text.h"
#include "driver/support.h"
#include "driver/topology.h"
#include "driver/wavert_miniport.h"

namespace lumaduct::driver {

namespace {

// State that belongs to the loaded driver, not to the adapter. It exists from driver entry on, so
// AddDevice can use it before any adapter is made.
struct DriverRecord {
    // Set only after PcAddAdapterDevice succeeds, so a failed attempt does not block a later one.
    bool added = false;
    PDEVICE_OBJECT physical_device = nullptr;
    // A null Buffer means that no interface was registered; release_driver relies on this to know
    // whether there is anything to disable and free.
    UNICODE_STRING interface_link{};
};

DriverRecord* g_record = nullptr;
// Written by the start routine while requests may already arrive on other threads.
Adapter* g_adapter = nullptr;
// The unload routine that the port class library installed, kept so that driver_unload can chain
// to it.
PDRIVER_UNLOAD g_portcls_unload = nullptr;

// The acquire load pairs with the release store in the start routine: a thread that sees the
// pointer also sees the finished object behind it. No reference is added.
Adapter* adapter_now() {
    return __atomic_load_n(&g_adapter, __ATOMIC_ACQUIRE);
}

// Serves both failed entry and unload, so each step first tests whether its object was ever made.
void release_driver() {
    if (Adapter* adapter = adapter_now()) {
        // Cleared before the reference is dropped, so a later adapter_now returns null and not an
        // object being destroyed.
        __atomic_store_n(&g_adapter, static_cast<Adapter*>(nullptr), __ATOMIC_RELEASE);
        adapter->NonDelegatingRelease();
    }
    if (g_record != nullptr) {
        if (g_record->interface_link.Buffer != nullptr) {
            // Disabling needs the link string, so it comes before the string is freed.
            kplat::set_device_interface_state(&g_record->interface_link, false);
            kplat::free_unicode_string(&g_record->interface_link);
        }
        // The record was built by placement new in pool memory, so destruction and freeing are
        // separate steps.
        g_record->~DriverRecord();
        pool_free(g_record);
        g_record = nullptr;
    }
    // Last because it undoes the first step of driver entry. It is also reached when
    // support_library_start itself returned false.
    support_library_stop();
}

// The subdevice name of a create: one leading backslash dropped, at most 15 characters.
void subdevice_name(const UNICODE_STRING& file_name, char16_t (&name)[16]) {
    // CountedText counts bytes, not characters. For example, "\abc" has 4 characters and 8 bytes;
    // dropping the backslash moves the pointer by one unit and leaves 6 bytes.
    core::CountedText text{static_cast<std::uint16_t>(kplat::chars_of(file_name) * 2), kplat::text_of(file_name)};
    if (text.length_bytes >= 2 && text.buffer[0] == u'\\') {
        ++text.buffer;
        text.length_bytes = static_cast<std::uint16_t>(text.length_bytes - 2);
    }
    // Makes the result a valid empty string when the file name has no buffer, as in an open of the
    // device itself.
    name[0] = 0;
    if (text.buffer != nullptr) {
        core::format_text(name, 16, u"%U", &text);
    }
}

// The wave miniport whose subdevice `name` names; none for any other name or a miniport that a
// failed start never made.
WaveRtMiniport* wave_miniport_named(Adapter& adapter, const char16_t* name) {
    for (Endpoint* endpoint : {&adapter.render_endpoint, &adapter.capture_endpoint}) {
        WaveRtMiniport* miniport = endpoint->wave();
        if (miniport != nullptr && core::text_equals(name, core::wide_length(name), miniport->name())) {
            return miniport;
        }
    }
    return nullptr;
}

}  // namespace

Adapter* current_adapter() {
    return adapter_now();
}

// Points into the driver record, so the result must not be used once release_driver has freed it.
const UNICODE_STRING* interface_link() {
    return g_record != nullptr ? &g_record->interface_link : nullptr;
}

// ---- Adapter ---------------------------------------------------------------------------------

Adapter::Adapter() {
    // The pairing is crosswise: channel 0, which a client opens by the render reference path,
    // feeds the capture endpoint, and channel 1 belongs to the render endpoint. Changing an index
    // here also changes which path opens the channel.
    channel_0.index = 0;
    channel_0.endpoint = &capture_endpoint;
    channel_1.index = 1;
    channel_1.endpoint = &render_endpoint;
}

bool Adapter::construct() {
    // The chain stops at the first failure, so later locks may never be initialized. The
    // destructor has to cope with such a half-built adapter.
    constructed_ = construct_endpoint(capture_endpoint, 1, channel_0) &&
                   construct_endpoint(render_endpoint, 0, channel_1) && init_lock(tracked_lock);
    return constructed_;
}

// The workers stop before the buffers they read are freed.
Adapter::~Adapter() {
    teardown_endpoint(render_endpoint);
    teardown_endpoint(capture_endpoint);
    for (ClientChannel* channel : {&channel_1, &channel_0}) {
        // construct may have failed before this lock was made. The start routine had not published
        // the adapter then, so no other thread can hold the buffers and freeing without the lock
        // is correct.
        if (lock_ready(channel->endpoint->channel_lock)) {
            LockGuard guard(channel->endpoint->channel_lock);
            free_channel_buffers(*channel);
        } else {
            free_channel_buffers(*channel);
        }
    }
    // Frees the nodes of handles that were never untracked. No lock is taken because the last
    // reference to the adapter is already gone.
    while (core::ListNode* node = core::list_remove_first(tracked_filters)) {
        pool_free(static_cast<TrackedFilter*>(node));
    }
    // The endpoints hold the channel locks used in the loop above, so they are destroyed only
    // after it.
    destroy_endpoint(render_endpoint);
    destroy_endpoint(capture_endpoint);
    destroy_lock(tracked_lock);
}

core::NtStatus Adapter::non_delegating_query_interface(const Guid& iid, void** object) {
    // IUnknown is answered with the same pointer as IAdapterPowerManagement, which keeps the
    // object's COM identity stable: each query for IUnknown must yield one address.
    return answer(iid, object,
                  {{static_cast<IAdapterPowerManagement*>(this), {&IID_IUnknown, &IID_IAdapterPowerManagement}},
                   {static_cast<IAdapterPowerManagement2*>(this), {&IID_IAdapterPowerManagement2}}});
}

void LUMADUCT_STDCALL Adapter::PowerChangeState(POWER_STATE state) {
    if (state.DeviceState != power_state) {
        power_state = state.DeviceState;
    }
}

// Agrees to every transition without looking at the requested state.
NTSTATUS LUMADUCT_STDCALL Adapter::QueryPowerChangeState(POWER_STATE) {
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL Adapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES) {
    return STATUS_SUCCESS;
}

void LUMADUCT_STDCALL Adapter::PowerChangeState2(DEVICE_POWER_STATE, SYSTEM_POWER_STATE) {}

bool Adapter::track_filter(PFILE_OBJECT file_object, WaveRtMiniport* miniport) {
    // Allocated before the spin lock is taken, so the lock covers only the linking of the node.
    void* memory = pool_allocate(sizeof(TrackedFilter));
    if (memory == nullptr) {
        return false;
    }
    auto* node = new (memory) TrackedFilter();
    node->file_object = file_object;
    node->miniport = miniport;
    LockGuard guard(tracked_lock);
    core::list_append(tracked_filters, *node);
    return true;
}

// With tracked_lock held.
TrackedFilter* Adapter::find_tracked(PFILE_OBJECT file_object) {
    for (core::ListNode* node = tracked_filters.first; node != nullptr; node = node->next) {
        auto* filter = static_cast<TrackedFilter*>(node);
        if (filter->file_object == file_object) {
            return filter;
        }
    }
    return nullptr;
}

// The miniport pointer is copied out under the lock because untrack_filter on another thread may
// free the node as soon as the lock is released.
WaveRtMiniport* Adapter::tracked_miniport(PFILE_OBJECT file_object) {
    LockGuard guard(tracked_lock);
    TrackedFilter* filter = find_tracked(file_object);
    return filter != nullptr ? filter->miniport : nullptr;
}

void Adapter::untrack_filter(PFILE_OBJECT file_object) {
    TrackedFilter* found = nullptr;
    {
        LockGuard guard(tracked_lock);
        found = find_tracked(file_object);
        // Close requests come for all handles, tracked or not, so a miss is normal.
        if (found == nullptr) {
            return;
        }
        core::list_remove(tracked_filters, *found);
    }
    // Once unlinked, the node can no longer be found by another thread, so it is freed outside the
    // lock.
    pool_free(found);
}

ULONG Adapter::tracked_count() {
    LockGuard guard(tracked_lock);
    return tracked_filters.count;
}

// ---- entry points ----------------------------------------------------------------------------

NTSTATUS lumaduct_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    // Vista is the oldest system served.
    if (!support_library_start() || system_version() < core::kWindowsVista) {
        release_driver();
        return STATUS_UNSUCCESSFUL;
    }
    // The kernel does not run C++ constructors for a driver's globals, so this must come before
    // code that depends on them.
    kplat::run_static_constructors();
    void* memory = pool_allocate(sizeof(DriverRecord));
    if (memory == nullptr) {
        release_driver();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    g_record = new (memory) DriverRecord();

    // The record already exists here because lumaduct_add_device, handed over in this call, uses
    // it without a null test.
    NTSTATUS status = PcInitializeAdapterDriver(driver, registry_path, lumaduct_add_device);
    if (NT_SUCCESS(status)) {
        // Saved before DriverUnload is replaced below. The dispatch entries are replaced after the
        // library filled them; each one falls back to PcDispatchIrp for what it does not handle.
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

NTSTATUS LUMADUCT_STDCALL lumaduct_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device) {
    if (g_record->added) {
        return STATUS_DEVICE_ALREADY_ATTACHED;
    }
    g_record->physical_device = physical_device;
    // This only registers the interface; it becomes visible to clients when the start routine
    // enables it.
    NTSTATUS status = kplat::register_device_interface(physical_device, kInterfaceGuid, &g_record->interface_link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PcAddAdapterDevice(driver, physical_device, lumaduct_start_device, 4, 0);
    if (NT_SUCCESS(status)) {
        g_record->added = true;
    }
    return status;
}

// A second start (after a stop, for instance for a resource rebalance) keeps the adapter of the
// first: its client stays connected to the same pages, a running stream keeps its buffer, and the
// port class library's miniports and streams keep pointing at live memory. Only what the stop
// took (the subdevices and the power-management registration) is made again, and whatever a
// failed earlier start did not build is built now.
NTSTATUS LUMADUCT_STDCALL lumaduct_start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    Adapter* adapter = adapter_now();
    if (adapter == nullptr) {
        adapter = new Adapter();
        if (adapter == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        adapter->NonDelegatingAddRef();  // the driver's reference, released at unload
        if (!adapter->construct()) {
            // Drops the only reference, so the half-built adapter is destroyed here.
            adapter->NonDelegatingRelease();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Published only once constructed, since the dispatch routines on other threads use its
        // locks without further checks.
        __atomic_store_n(&g_adapter, adapter, __ATOMIC_RELEASE);
    } else {
        // Hides the interface during a restart; it is enabled again after the endpoints are back.
        kplat::set_device_interface_state(&g_record->interface_link, false);
    }

    adapter->functional_device = device;
    adapter->resources = resources;
    adapter->power_state = PowerDeviceD0;
    NTSTATUS status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), device);
    if (!NT_SUCCESS(status)) {
        // This and the later failure returns leave the adapter published, so the next start picks
        // it up and completes it.
        return status;
    }
    for (ClientChannel* channel : adapter->channels()) {
        // On a restart, requests from a connected client can run at the same time, and they read
        // the same page and view fields under this lock.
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
    // Enabled last, so a client that reacts to the interface's arrival finds buffers and endpoints
    // in place.
    kplat::set_device_interface_state(&g_record->interface_link, true);
    return status;
}

NTSTATUS LUMADUCT_STDCALL dispatch_create(PDEVICE_OBJECT device, PIRP irp) {
    Adapter* adapter = adapter_now();
    if (adapter == nullptr) {
        return PcDispatchIrp(device, irp);
    }
    for (ClientChannel* channel : adapter->channels()) {
        // Any status other than kNotHandled means that the channel has completed the request, so
        // irp must not be touched again.
        const NTSTATUS status = client_channel_create(*channel, irp);
        if (status != kNotHandled) {
            return status;
        }
    }
    // The port class library completes the request: everything needed afterwards is taken now.
    PFILE_OBJECT file_object = kplat::current_stack(irp)->FileObject;
    char16_t name[16];
    subdevice_name(file_object->FileName, name);

    const NTSTATUS status = PcDispatchIrp(device, irp);
    // A name that starts with a brace is the identifier of a pin or another object created inside
    // a filter, not a filter handle. Only an immediate success is tracked, since the handle is not
    // open otherwise.
    if (status == STATUS_SUCCESS && name[0] != u'{') {
        if (WaveRtMiniport* miniport = wave_miniport_named(*adapter, name)) {
            adapter->track_filter(file_object, miniport);  // without memory it stays untracked
        }
    }
    return status;
}

NTSTATUS LUMADUCT_STDCALL dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp) {
    if (Adapter* adapter = adapter_now()) {
        for (ClientChannel* channel : adapter->channels()) {
            const NTSTATUS status = client_channel_cleanup(*channel, irp);
            if (status != kNotHandled) {
                return status;
            }
        }
    }
    return PcDispatchIrp(device, irp);
}

NTSTATUS LUMADUCT_STDCALL dispatch_close(PDEVICE_OBJECT device, PIRP irp) {
    if (Adapter* adapter = adapter_now()) {
        // Untracked before the request is passed on: after the close completes, the file object's
        // address may be reused, and an entry left behind would match an unrelated handle.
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

NTSTATUS LUMADUCT_STDCALL dispatch_device_control(PDEVICE_OBJECT device, PIRP irp) {
    if (Adapter* adapter = adapter_now()) {
        for (ClientChannel* channel : adapter->channels()) {
            const NTSTATUS status = client_channel_ioctl(*channel, irp);
            if (status != kNotHandled) {
                return status;
            }
        }
        PIO_STACK_LOCATION stack = kplat::current_stack(irp);
        // Only handles recorded by dispatch_create reach the miniport's own answer; other handles,
        // and queries it declines, go on to the library.
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY) {
            if (WaveRtMiniport* miniport = adapter->tracked_miniport(stack->FileObject)) {
                const NTSTATUS status = miniport->answer_pin_dataranges(irp);
                if (status != kNotHandled) {
                    return status;
                }
            }
        }
    }
    return PcDispatchIrp(device, irp);
}

void LUMADUCT_STDCALL driver_unload(PDRIVER_OBJECT driver) {
    // The library's own unload runs first, while the adapter and the record still exist.
    if (g_portcls_unload != nullptr) {
        g_portcls_unload(driver);
    }
    release_driver();
}

}  // namespace lumaduct::driver
