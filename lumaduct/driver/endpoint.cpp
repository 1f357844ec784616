// An endpoint: its topology and WaveRT subdevices, its format and client buffer size, and the
// worker thread that turns the client's data signals into stream ticks.
#include "driver/endpoint.h"

#include "core/ioctl.h"
#include "core/wave_format.h"
#include "driver/endpoint_store.h"
#include "driver/support.h"
#include "driver/topology.h"
#include "driver/wavert_miniport.h"
#include "driver/wavert_stream.h"

namespace lumaduct::driver {

namespace {

// Windows thread priorities end at 31, so a data signal gets the worker running ahead of ordinary
// threads.
constexpr LONG kWorkerPriority = 31;

// Runs until it is told to stop, making at most one tick per wake. The wake event is a
// synchronization event, so signals that arrive while a pass is busy merge into a single further
// wake.
void endpoint_worker(void* context) {
    Endpoint& endpoint = *static_cast<Endpoint*>(context);
    kplat::thread_set_current_priority(kWorkerPriority);
    for (;;) {
        const NTSTATUS wait = kplat::event_wait(endpoint.wake_event, nullptr);
        // The stop flag is read after the wait, because teardown_endpoint sets it first and then
        // signals the same event. A wait that ends with anything but success also ends the thread,
        // rather than letting it spin at this priority.
        if (wait != STATUS_SUCCESS || __atomic_load_n(&endpoint.worker_stop, __ATOMIC_ACQUIRE)) {
            return;
        }
        // Held for one pass only and dropped before the next wait. The format and buffer setters
        // take the same lock, so neither can change its values in the middle of a tick.
        LockGuard guard(endpoint.endpoint_lock);
        WaveRtMiniport* wave = endpoint.wave();
        WaveRtStream* stream = wave != nullptr ? wave->current_stream() : nullptr;
        // A wake with no miniport, no stream or a stream that is not running is simply consumed.
        if (stream != nullptr && stream->state() == KSSTATE_RUN) {
            stream->tick();
        }
    }
}

NTSTATUS start_endpoint_worker(Endpoint& endpoint) {
    if (endpoint.worker_thread != nullptr) {
        return STATUS_SUCCESS;  // a restart finds it running
    }
    // Both flags are set before the thread exists. A restart returns above and leaves the flags as
    // they stand.
    endpoint.common().set_request_flags(channel::kRequestReplyOutstanding | channel::kRequestPending);
    return kplat::thread_start(endpoint_worker, &endpoint, object_pool(), &endpoint.worker_thread);
}

// Creates a port of `port_class`, initialises it with `miniport` and registers it as `name`.
NTSTATUS register_subdevice(Endpoint& endpoint, PIRP start_request, const Guid& port_class, PUNKNOWN miniport,
                            const char16_t* name, PPORT* port_out) {
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, port_class);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = port->Init(endpoint.device, start_request, miniport, endpoint.adapter_unknown, endpoint.resources);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(endpoint.device, name, port);
    }
    if (NT_SUCCESS(status)) {
        *port_out = port;  // kept only for the physical connection, then released
        return status;
    }
    port->Release();
    return status;
}

}  // namespace

// Both events are attempted before either result is looked at, so a false return can leave one of
// them created. destroy_endpoint checks each for null for that reason.
bool construct_endpoint(Endpoint& endpoint, UCHAR index, ClientChannel& channel) {
    endpoint.index = index;
    endpoint.channel = &channel;
    endpoint.wake_event = kplat::event_create(kplat::EventKind::Synchronization, object_pool());
    endpoint.reply_event = kplat::event_create(kplat::EventKind::Synchronization, object_pool());
    return endpoint.wake_event != nullptr && endpoint.reply_event != nullptr && init_lock(endpoint.endpoint_lock) &&
           init_lock(endpoint.channel_lock);
}

void destroy_endpoint(Endpoint& endpoint) {
    destroy_lock(endpoint.endpoint_lock);
    destroy_lock(endpoint.channel_lock);
    if (endpoint.wake_event != nullptr) {
        kplat::event_destroy(endpoint.wake_event);
        endpoint.wake_event = nullptr;
    }
    if (endpoint.reply_event != nullptr) {
        kplat::event_destroy(endpoint.reply_event);
        endpoint.reply_event = nullptr;
    }
}

// Can run again on a restart: miniports already stored in the endpoint are reused, while new ports
// are created and registered each time. The worker starts last, once both subdevices and their
// connection are in place.
NTSTATUS install_endpoint(Endpoint& endpoint, PIRP start_request) {
    const bool capture = endpoint.capture();

    TopologyMiniport* topology = endpoint.topology();
    if (topology == nullptr) {
        topology = TopologyMiniport::create(capture, endpoint);
        if (topology == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Stored before registration, so a later failure leaves the miniport with the endpoint,
        // where the next attempt finds it and teardown_endpoint releases it.
        __atomic_store_n(&endpoint.topology_miniport, topology, __ATOMIC_RELEASE);
    }
    PPORT topology_port = nullptr;
    NTSTATUS status = register_subdevice(endpoint, start_request, CLSID_PortTopology, topology->primary(),
                                         topology->name(), &topology_port);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WaveRtMiniport* wave = endpoint.wave();
    if (wave == nullptr) {
        wave = WaveRtMiniport::create(capture, endpoint);
        if (wave == nullptr) {
            topology_port->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        __atomic_store_n(&endpoint.wave_miniport, wave, __ATOMIC_RELEASE);
    }
    PPORT wave_port = nullptr;
    status = register_subdevice(endpoint, start_request, CLSID_PortWaveRT, wave->primary(), wave->name(), &wave_port);
    if (!NT_SUCCESS(status)) {
        topology_port->Release();
        return status;
    }

    // The connection runs in the direction of the audio: from topology to wave for capture, from
    // wave to topology for render.
    status = capture ? PcRegisterPhysicalConnection(endpoint.device, topology_port, 0, wave_port, 1)
                     : PcRegisterPhysicalConnection(endpoint.device, wave_port, 1, topology_port, 1);
    // Both local references are dropped before the status is examined, so success and failure
    // share one release path.
    topology_port->Release();
    wave_port->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return start_endpoint_worker(endpoint);
}

// The worker must be gone before the miniports are released, since its passes reach the stream
// through the wave miniport. Don't call this with endpoint_lock held: the worker may need that
// lock to finish its pass, and the join would never return.
void teardown_endpoint(Endpoint& endpoint) {
    if (endpoint.worker_thread != nullptr) {
        __atomic_store_n(&endpoint.worker_stop, true, __ATOMIC_RELEASE);
        kplat::event_set(endpoint.wake_event, IO_NO_INCREMENT);
        kplat::thread_join(endpoint.worker_thread);
        endpoint.worker_thread = nullptr;
    }
    if (TopologyMiniport* topology = endpoint.topology()) {
        // The pointer is cleared before the release, so later lookups through the endpoint get
        // null instead of a released object.
        __atomic_store_n(&endpoint.topology_miniport, static_cast<TopologyMiniport*>(nullptr), __ATOMIC_RELEASE);
        topology->Release();
    }
    if (WaveRtMiniport* wave = endpoint.wave()) {
        __atomic_store_n(&endpoint.wave_miniport, static_cast<WaveRtMiniport*>(nullptr), __ATOMIC_RELEASE);
        wave->Release();
    }
}

bool endpoint_has_stream(const Endpoint& endpoint) {
    WaveRtMiniport* wave = endpoint.wave();
    return wave != nullptr && wave->current_stream() != nullptr;
}

// Success means accepted, not necessarily applied: while a stream exists the format is only parked
// in the pending fields.
NTSTATUS set_endpoint_format(Endpoint& endpoint, ULONG rate, ULONG bits, ULONG channels, ULONG container, ULONG mask) {
    LockGuard guard(endpoint.endpoint_lock);
    core::ChannelFormat format{rate, bits, channels, container, mask};
    const NTSTATUS check = core::check_channel_format(format);
    if (!NT_SUCCESS(check)) {
        return check;
    }
    // The mask is completed before the comparison, so a request that leaves it to the default and
    // one that spells it out compare alike.
    format = core::with_default_mask(format);
    const core::ChannelFormat current{endpoint.sample_rate, endpoint.bits_per_sample, endpoint.channels,
                                      endpoint.container_bytes, endpoint.channel_mask};
    if (format == current) {
        return STATUS_SUCCESS;
    }
    // With a stream at 48000 Hz, a request for 44100 leaves sample_rate at 48000 and puts 44100 in
    // pending_sample_rate. A further request overwrites the parked one.
    if (endpoint_has_stream(endpoint)) {
        endpoint.pending_sample_rate = format.sample_rate;
        endpoint.pending_bits_per_sample = format.bits_per_sample;
        endpoint.pending_channels = format.channels;
        endpoint.pending_container_bytes = format.container_bytes;
        endpoint.pending_channel_mask = format.channel_mask;
        return STATUS_SUCCESS;
    }
    // Single 32-bit stores: the miniport's unlocked readers see each field whole.
    __atomic_store_n(&endpoint.sample_rate, format.sample_rate, __ATOMIC_RELEASE);
    __atomic_store_n(&endpoint.bits_per_sample, format.bits_per_sample, __ATOMIC_RELEASE);
    __atomic_store_n(&endpoint.channels, format.channels, __ATOMIC_RELEASE);
    __atomic_store_n(&endpoint.container_bytes, format.container_bytes, __ATOMIC_RELEASE);
    __atomic_store_n(&endpoint.channel_mask, format.channel_mask, __ATOMIC_RELEASE);
    endpoint.common().publish_format(
        {format.sample_rate, format.bits_per_sample, format.channels, format.container_bytes, format.channel_mask});
    if (WaveRtMiniport* wave = endpoint.wave()) {
        // The device format is written before the event is raised, so a listener that reacts by
        // reading it finds the new value.
        write_endpoint_device_format(endpoint, *wave);  // the format applies whatever it says
        wave->raise_format_change();
    }
    return STATUS_SUCCESS;
}

NTSTATUS set_client_buffer_frames(Endpoint& endpoint, ULONG frames) {
    LockGuard guard(endpoint.endpoint_lock);
    // A nonzero pending rate marks a parked format. The size is then checked against that format,
    // not the one still in use.
    const bool pending = endpoint.pending_sample_rate != 0;
    const core::ChannelFormat format =
        pending ? core::ChannelFormat{endpoint.pending_sample_rate, endpoint.pending_bits_per_sample,
                                      endpoint.pending_channels, endpoint.pending_container_bytes,
                                      endpoint.pending_channel_mask}
                : core::ChannelFormat{endpoint.sample_rate, endpoint.bits_per_sample, endpoint.channels,
                                      endpoint.container_bytes, endpoint.channel_mask};
    // Widened before multiplying: 960 frames of two channels in two-byte containers need 3840
    // bytes, but 0x40000000 such frames would wrap to 0 in 32 bits and pass the check below.
    const ULONGLONG bytes = ULONGLONG{frames} * core::channel_block_align(format);
    if (bytes > __atomic_load_n(&endpoint.channel->data_buffer_bytes, __ATOMIC_ACQUIRE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (frames == endpoint.client_buffer_frames) {
        return STATUS_SUCCESS;
    }
    // As with the format, an existing stream keeps its size, and neither the current field nor the
    // shared block changes yet.
    if (endpoint_has_stream(endpoint)) {
        endpoint.pending_buffer_frames = frames;
        return STATUS_SUCCESS;
    }
    __atomic_store_n(&endpoint.client_buffer_frames, frames, __ATOMIC_RELEASE);
    endpoint.common().set_client_buffer_frames(frames);
    return STATUS_SUCCESS;
}

// Applies at once, even with a stream present, and takes no lock itself. It neither writes the
// device format nor raises a format event.
void set_endpoint_channel_mask(Endpoint& endpoint, ULONG mask) {
    __atomic_store_n(&endpoint.channel_mask, mask, __ATOMIC_RELEASE);
    endpoint.common().set_channel_mask(mask);
}

// Does nothing while the endpoint has no topology miniport, as before installation or after
// teardown.
void notify_jack_change(Endpoint& endpoint) {
    if (TopologyMiniport* topology = endpoint.topology()) {
        topology->raise_jack_change();
    }
}

// Describes the format in force, never a pending one. The fields are loaded one by one without the
// lock, so a caller needing all five from the same change must keep setters out.
bool endpoint_current_format(const Endpoint& endpoint, bool force_extensible, core::WaveFormat& out) {
    return core::build_wave_format(__atomic_load_n(&endpoint.sample_rate, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.bits_per_sample, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.channels, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.container_bytes, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.channel_mask, __ATOMIC_ACQUIRE), force_extensible, false,
                                   out);
}

// Separates a malformed format, an invalid parameter, from a sound one that merely differs, a
// no-match. The channel mask is not compared.
NTSTATUS endpoint_matches_format(const Endpoint& endpoint, const core::WaveFormat& format) {
    if (!core::format_is_well_formed(format)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!core::format_is_pcm_or_float(format)) {
        return STATUS_NO_MATCH;
    }
    // An extensible format with 24 valid bits in 32-bit samples matches an endpoint of 24 bits and
    // 4 container bytes. A plain 24-bit format gives 24 / 8 = 3 container bytes and does not.
    const ULONG valid_bits = core::format_is_extensible(format) ? format.valid_bits : format.format.bits_per_sample;
    if (format.format.samples_per_sec != endpoint.sample_rate || valid_bits != endpoint.bits_per_sample ||
        format.format.channels != endpoint.channels ||
        static_cast<ULONG>(format.format.bits_per_sample / 8) != endpoint.container_bytes) {
        return STATUS_NO_MATCH;
    }
    return STATUS_SUCCESS;
}

}  // namespace lumaduct::driver
