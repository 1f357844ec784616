// An endpoint: its topology and WaveRT subdevices, its format and client buffer size, its client
// channel, and the worker thread that turns the client's data signals into stream ticks.
#pragma once

#include "core/common_data.h"
#include "driver/channel.h"
#include "driver/klock.h"

namespace lumaduct::driver {

class TopologyMiniport;
class WaveRtMiniport;

struct Endpoint {
    UCHAR index = 0;  // 1 capture, 0 render
    ClientChannel* channel = nullptr;
    // Created at the first install that gets that far, kept for the adapter's life (a restart
    // registers the same miniports again); read without a lock once set.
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

    // The channel's CommonData; only reached once the channel's buffers exist.
    core::CommonDataView common() const { return channel->common(); }
    kplat::Thread* worker_thread = nullptr;
    bool worker_stop = false;  // atomically
    kplat::Event* wake_event = nullptr;
    kplat::Event* reply_event = nullptr;
    MutexLock endpoint_lock;
    MutexLock channel_lock;
    ULONG packet_errors = 0;
    // The client's data signals, counted as they arrive, so that a worker waking once for several
    // of them still counts every frame (core::signal_count). Atomically.
    ULONGLONG signal_count = 0;
    // The running stream's buffer in frames, 0 while no stream runs: signals count only while it
    // is set, and against it. Atomically; every change is followed by a new generation.
    ULONG counting_buffer_frames = 0;
    // The client's last reply, kept where the client cannot write it.
    LONG reply_value = STATUS_UNSUCCESSFUL;

    // What the current start handed over: the device, its resources and the adapter.
    PDEVICE_OBJECT device = nullptr;
    PRESOURCELIST resources = nullptr;
    PUNKNOWN adapter_unknown = nullptr;

    bool capture() const { return index == 1; }
    WaveRtMiniport* wave() const { return __atomic_load_n(&wave_miniport, __ATOMIC_ACQUIRE); }
    TopologyMiniport* topology() const { return __atomic_load_n(&topology_miniport, __ATOMIC_ACQUIRE); }
};

// Applies `next` to the signal count in one atomic step; returns the word it replaced.
template <class Next>
ULONGLONG update_signal_count(Endpoint& endpoint, Next next) {
    ULONGLONG seen = __atomic_load_n(&endpoint.signal_count, __ATOMIC_ACQUIRE);
    while (!__atomic_compare_exchange_n(&endpoint.signal_count, &seen, next(seen), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
    return seen;
}

// Locks and events; false when they cannot be allocated.
bool construct_endpoint(Endpoint& endpoint, UCHAR index, ClientChannel& channel);
// Registers the endpoint's subdevices with fresh ports (creating the miniports the first time),
// connects them and starts the worker unless it runs.
NTSTATUS install_endpoint(Endpoint& endpoint, PIRP start_request);
void teardown_endpoint(Endpoint& endpoint);
void destroy_endpoint(Endpoint& endpoint);
NTSTATUS set_endpoint_format(Endpoint& endpoint, ULONG rate, ULONG bits, ULONG channels, ULONG container, ULONG mask);
NTSTATUS set_client_buffer_frames(Endpoint& endpoint, ULONG frames);
void set_endpoint_channel_mask(Endpoint& endpoint, ULONG mask);
void notify_jack_change(Endpoint& endpoint);
bool endpoint_has_stream(const Endpoint& endpoint);
// STATUS_SUCCESS, STATUS_INVALID_PARAMETER for a malformed format or STATUS_NO_MATCH.
NTSTATUS endpoint_matches_format(const Endpoint& endpoint, const core::WaveFormat& format);
// The endpoint's current format as the miniport offers it.
bool endpoint_current_format(const Endpoint& endpoint, bool force_extensible, core::WaveFormat& out);

}  // namespace lumaduct::driver
