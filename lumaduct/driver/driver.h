// The driver's records and the routines its parts call in each other: driver entry and request
// routing (adapter.cpp), the client channels (channel.cpp), the endpoints and their workers
// (endpoint.cpp). The miniports have their own headers.
#pragma once

#include "core/common_data.h"
#include "driver/klock.h"
#include "driver/kobject.h"
#include "driver/kplat.h"

namespace lumaduct::driver {

class TopologyMiniport;
class WaveRtMiniport;
class WaveRtStream;
struct Endpoint;
class Adapter;

// Routing marker of the channel and property handlers: "not my request". Never a completion
// status.
constexpr NTSTATUS kNotHandled = STATUS_MORE_PROCESSING_REQUIRED;

// ---- client channel --------------------------------------------------------------------------

struct ClientChannel {
    UCHAR index = 0;
    Endpoint* endpoint = nullptr;
    PFILE_OBJECT opener = nullptr;
    kplat::Process* owner = nullptr;  // the opener's process: the only one its IOCTLs may come from
    kplat::Event* client_event = nullptr;
    kplat::Pages* common_pages = nullptr;
    void* common_kernel_view = nullptr;
    void* common_client_view = nullptr;
    ULONGLONG data_buffer_bytes = 0;
    kplat::Pages* data_pages = nullptr;
    void* data_kernel_view = nullptr;
    void* data_client_view = nullptr;
    bool connected = false;

    core::CommonDataView common() const { return core::CommonDataView(common_kernel_view); }
};

NTSTATUS allocate_channel_buffers(ClientChannel& channel);
void free_channel_buffers(ClientChannel& channel);
// Each returns kNotHandled when the request is not the channel's; otherwise it has completed it.
NTSTATUS client_channel_create(ClientChannel& channel, PIRP irp);
NTSTATUS client_channel_cleanup(ClientChannel& channel, PIRP irp);
NTSTATUS client_channel_close(ClientChannel& channel, PIRP irp);
NTSTATUS client_channel_ioctl(ClientChannel& channel, PIRP irp);
void update_connected_state(ClientChannel& channel);

NTSTATUS request_client(Endpoint& endpoint);
NTSTATUS client_attached(Endpoint& endpoint);
bool client_connected(Endpoint& endpoint);
bool signal_client_event(ClientChannel& channel);

// ---- endpoint --------------------------------------------------------------------------------

struct Endpoint {
    UCHAR index = 0;  // 1 capture, 0 render
    ClientChannel* channel = nullptr;
    WaveRtMiniport* wave_miniport = nullptr;
    TopologyMiniport* topology_miniport = nullptr;

    ULONG sample_rate = 48000;
    ULONG bits_per_sample = 16;
    ULONG channels = 2;
    ULONG container_bytes = 2;
    ULONG channel_mask = 3;
    ULONG pending_sample_rate = 0;
    ULONG pending_bits_per_sample = 0;
    ULONG pending_channels = 0;
    ULONG pending_container_bytes = 0;
    ULONG pending_channel_mask = 0;
    ULONG client_buffer_frames = 960;
    ULONG pending_buffer_frames = 0;

    void* common_data = nullptr;  // the channel's CommonData kernel view, taken at install
    core::CommonDataView common() const { return core::CommonDataView(common_data); }
    kplat::Thread* worker_thread = nullptr;
    bool worker_stop = false;  // atomically
    kplat::Event* wake_event = nullptr;
    kplat::Event* reply_event = nullptr;
    MutexLock endpoint_lock;
    MutexLock channel_lock;
    ULONG packet_errors = 0;
    // The client's last reply, kept where the client cannot write it.
    LONG reply_value = STATUS_UNSUCCESSFUL;

    PDEVICE_OBJECT device = nullptr;
    PRESOURCELIST resources = nullptr;
    PUNKNOWN adapter_unknown = nullptr;

    bool capture() const { return index == 1; }
};

// Locks and events; false when they cannot be allocated.
bool construct_endpoint(Endpoint& endpoint, UCHAR index, ClientChannel& channel);
NTSTATUS install_endpoint(Endpoint& endpoint, PIRP start_request);
void teardown_endpoint(Endpoint& endpoint);
void destroy_endpoint(Endpoint& endpoint);
void handle_client_signal(Endpoint& endpoint, ULONG value);
NTSTATUS set_endpoint_format(Endpoint& endpoint, ULONG rate, ULONG bits, ULONG channels, ULONG container, ULONG mask);
NTSTATUS set_client_buffer_frames(Endpoint& endpoint, ULONG frames);
void set_endpoint_channel_mask(Endpoint& endpoint, ULONG mask);
void notify_jack_change(Endpoint& endpoint);
bool endpoint_has_stream(const Endpoint& endpoint);

// ---- adapter ---------------------------------------------------------------------------------

struct TrackedFilter {
    TrackedFilter* previous = nullptr;
    TrackedFilter* next = nullptr;
    PFILE_OBJECT file_object = nullptr;
    WaveRtMiniport* miniport = nullptr;
};

class Adapter final : public KObject, public IAdapterPowerManagement2 {
public:
    Adapter();
    bool construct();  // locks and events; false without memory

    LUMADUCT_FORWARD_UNKNOWN
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    void PowerChangeState(POWER_STATE state) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE state) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;
    void PowerChangeState2(DEVICE_POWER_STATE device_state, SYSTEM_POWER_STATE system_state) override;

    PDEVICE_OBJECT functional_device = nullptr;
    PRESOURCELIST resources = nullptr;
    DEVICE_POWER_STATE power_state = PowerDeviceD0;
    Endpoint capture_endpoint;
    Endpoint render_endpoint;
    ClientChannel channel_0;
    ClientChannel channel_1;
    TrackedFilter* tracked_first = nullptr;
    TrackedFilter* tracked_last = nullptr;
    ULONG tracked_count = 0;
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

private:
    ~Adapter() override;
    bool constructed_ = false;
};

// The driver's entry points, as the kernel and the port class library call them.
NTSTATUS lumaduct_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS lumaduct_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);
NTSTATUS lumaduct_start_device(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
NTSTATUS dispatch_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS dispatch_close(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp);
void driver_unload(PDRIVER_OBJECT driver);

// The driver-wide adapter, or null before the first start and after unload.
Adapter* current_adapter();
// The registered interface's symbolic link (empty before AddDevice).
const UNICODE_STRING* interface_link();

}  // namespace lumaduct::driver
