/*
 * Runs one WaveRT stream over the pages an endpoint shares with its client. NewStream constructs
 * the stream and calls init_stream; the port class library then allocates the buffer and moves the
 * state one step at a time, and each tick turns the client's signals into position, period count
 * and events. Format, state and buffer changes are made under the endpoint lock, position fields
 * under position_lock_, and the event list under notification_lock_. Where both are needed, the
 * endpoint lock is taken before the position lock. Results are published to the client through the
 * common data.
 */
#include "driver/wavert_stream.h"

#include <new>

#include "core/position.h"
#include "driver/support.h"
#include "driver/wavert_miniport.h"

namespace lumaduct::driver {

namespace {

constexpr USHORT kDefaultAccuracyBlock = 4;  // 44,100 Hz, 16-bit, 2 channels
// 44,100 frames a second of 4 bytes each.
constexpr ULONG kDefaultAccuracyAverage = 176400;

ULONGLONG counter_now() {
    return static_cast<ULONGLONG>(kplat::performance_counter(nullptr));
}

}  // namespace

WaveRtStream::WaveRtStream(bool capture, WaveRtMiniport& miniport, PPORTWAVERTSTREAM port_stream, Endpoint& endpoint,
                           ULONG pin)
    : capture_(capture), pin_(pin), miniport_(miniport), endpoint_(endpoint), port_stream_(port_stream) {
    // The stream keeps its miniport and its port stream referenced for its whole life; the
    // destructor gives both back.
    miniport_.AddRef();
    if (port_stream_ != nullptr) {
        port_stream_->AddRef();
    }
    // A constructor cannot return a failure, so the result is kept, and init_stream refuses to go
    // on without both locks.
    locks_ready_ = init_lock(position_lock_) && init_lock(notification_lock_);
    common_data_ = endpoint.common().base();
    core::CommonDataView cd = common();
    cd.set_buffer_frames(0);
    cd.set_client_free_frames(0);
    cd.clear_stream_format_tag();
    if (locks_ready_) {
        reset_stream_position();
    }
    cd.reset_stream_flags();
}

WaveRtStream::~WaveRtStream() {
    if (locks_ready_) {
        // SetState accepts single steps only, so a running stream goes RUN, PAUSE, ACQUIRE, STOP
        // in three calls. SetState takes the endpoint lock itself, which is why the lock is taken
        // only after this loop.
        while (state() > KSSTATE_STOP) {
            SetState(static_cast<KSSTATE>(state() - 1));
        }
    }
    {
        LockGuard guard(endpoint_.endpoint_lock);
        // A stream whose init_stream failed never became the current one and must not clear the
        // entry.
        if (miniport_.current_stream() == this) {
            miniport_.release_current_stream();
        }
        if (buffer_view_ != nullptr) {
            // With a null MDL the stream's own pages are freed.
            free_stream_buffer(nullptr);
        }
    }
    // Frees the nodes of events that were never unregistered.
    while (core::ListNode* node = core::list_remove_first(notification_events_)) {
        pool_free(static_cast<NotificationNode*>(node));
    }
    if (port_stream_ != nullptr) {
        port_stream_->Release();
    }
    // Released after the work above, which still uses the miniport.
    miniport_.Release();
    destroy_lock(position_lock_);
    destroy_lock(notification_lock_);
}

core::NtStatus WaveRtStream::non_delegating_query_interface(const Guid& iid, void** object) {
    return answer(iid, object,
                  {{primary(), {&IID_IUnknown, &IID_IMiniportWaveRTStream, &IID_IMiniportWaveRTStreamNotification}},
                   {static_cast<IMiniportWaveRTInputStream*>(this), {&IID_IMiniportWaveRTInputStream}},
                   {static_cast<IMiniportWaveRTOutputStream*>(this), {&IID_IMiniportWaveRTOutputStream}}});
}

// ---- format ----------------------------------------------------------------------------------

NTSTATUS WaveRtStream::apply_stream_format(const core::WaveFormat& format, bool was_extensible) {
    // Stores and publishes a format only if it matches the endpoint. On a mismatch the old format
    // is lost as well, so a caller that wants to keep it must save it first, as SetFormat does.
    const NTSTATUS status = endpoint_matches_format(endpoint_, format);
    if (!NT_SUCCESS(status)) {
        // Tag 0 marks a stream without a format. SetState, SetFormat and GetPositionRegister test
        // for it.
        format_.format.format_tag = 0;
        format_was_extensible_ = false;
        common().clear_stream_format_tag();
        return status;
    }
    format_ = format;
    format_was_extensible_ = was_extensible;
    if (format_.channel_mask == 0) {
        // Sets one bit per channel from the lowest up: 2 channels give 0xFFFFFFFF >> 30 = 0x3, 8
        // channels give 0xFF. The shift is defined only for 1 to 32 channels.
        format_.channel_mask = 0xFFFFFFFFu >> (32 - format_.format.channels);
    }
    common().set_stream_format(format_);
    return STATUS_SUCCESS;
}

NTSTATUS WaveRtStream::init_stream(const core::WaveFormat& format, bool format_was_extensible) {
    if (!locks_ready_) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = apply_stream_format(format, format_was_extensible);
    if (NT_SUCCESS(status)) {
        // Only a stream with an accepted format becomes current and is shown to the client as
        // present. The caller holds the endpoint lock.
        miniport_.set_current_stream(this);
        common().set_stream_present(true);
    }
    return status;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::SetFormat(PKSDATAFORMAT data_format) {
    NTSTATUS status = client_attached(endpoint_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LockGuard guard(endpoint_.endpoint_lock);
    // As in NewStream: the port class library has checked the format's bytes and its attributes.
    core::WaveFormat format;
    bool was_extensible = false;
    status = core::parse_stream_format(data_format, data_format->format_size, format, was_extensible);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The format is fixed while the stream runs; it can change in the other three states.
    if (state() == KSSTATE_RUN) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Saved because apply_stream_format clears the format when it fails.
    const core::WaveFormat old_format = format_;
    const bool old_extensible = format_was_extensible_;
    status = apply_stream_format(format, was_extensible);
    if (!NT_SUCCESS(status) && old_format.format.format_tag != 0) {
        // Puts the old format back. The caller still gets the status of the refused one.
        apply_stream_format(old_format, old_extensible);
    }
    return status;
}

// ---- state -----------------------------------------------------------------------------------

void WaveRtStream::reset_stream_position() {
    // Returns the stream to frame 0 and the stop state, for a new stream and for the step from
    // ACQUIRE to STOP.
    core::CommonDataView cd = common();
    {
        // Position, counts and published values change together under the lock that tick and the
        // packet calls take, so none of them sees half a reset.
        LockGuard guard(position_lock_);
        last_write_frame_ = 0;
        cd.set_client_write_frame(0);
        cd.set_client_write_byte(0);
        update_signal_count(endpoint_, core::signal_count::after_reset);
        frame_position_ = 0;
        cd.set_stream_position(0);
        // Computed after the write frame and frame_position_ are both 0, since the free space
        // follows from the two.
        cd.set_client_free_frames(free_frames_locked());
        period_count_ = 0;
        packets_done_ = 0;
        // Until this is cleared, SetWritePacket refuses every further packet.
        end_of_stream_ = false;
        period_stamps_[0] = period_stamps_[1] = 0;
    }
    cd.set_ks_state(KSSTATE_STOP);
    packet_errors_ = 0;
    cd.set_stream_packet_errors(0);
    cd.set_reserved_counter(0);
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::SetState(KSSTATE new_state) {
    // The step is checked, shown to the client, confirmed by it and only then stored in state_,
    // all under the endpoint lock.
    LockGuard guard(endpoint_.endpoint_lock);
    const int current = state();
    const int wanted = static_cast<int>(new_state);
    // Only an upward step needs the client. Going down must work without it, or a stream could not
    // be stopped after the client has left.
    if (!NT_SUCCESS(client_attached(endpoint_)) && wanted > current) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (wanted > KSSTATE_RUN || wanted < KSSTATE_STOP) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target_state_ != current) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only neighbouring states are allowed: STOP to ACQUIRE passes, STOP to RUN and a repeat of
    // the current state do not.
    if (wanted - current != 1 && current - wanted != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool up = wanted > current;
    core::CommonDataView cd = common();
    // The wanted state is published before the request, so the client sees it while deciding.
    target_state_ = wanted;
    cd.set_ks_state(static_cast<ULONG>(wanted));
    const NTSTATUS reply = request_client(endpoint_);
    if (!NT_SUCCESS(reply)) {
        cd.set_ks_state(static_cast<ULONG>(current));
        // A refused upward step is undone and reported. A refused downward step goes on
        // regardless, and the shared state is set again at the end.
        if (up) {
            target_state_ = current;
            return reply;
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A stream without a format cannot leave STOP or enter RUN.
    if (current == KSSTATE_STOP && wanted == KSSTATE_ACQUIRE && format_.format.format_tag == 0) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (current == KSSTATE_PAUSE && wanted == KSSTATE_RUN && format_.format.format_tag == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else if (current == KSSTATE_ACQUIRE && wanted == KSSTATE_STOP) {
        // Positions are cleared only on this step, so pausing and running again carries on where
        // the stream was.
        reset_stream_position();
    }
    if (!NT_SUCCESS(status)) {
        target_state_ = current;
        return status;
    }
    if (current == KSSTATE_PAUSE && wanted == KSSTATE_RUN && capture_) {
        LockGuard position(position_lock_);
        // Stamps the start of the period that begins now. On a first run the count is 0, so slot 0
        // holds the start of packet 0; tick stamps the later ones.
        period_stamps_[period_count_ % 2] = counter_now();
    }
    // True when entering or leaving RUN: entering stores the buffer size, leaving stores 0.
    if (target_state_ == KSSTATE_RUN || current == KSSTATE_RUN) {
        // Signals count only in RUN; the new generation stops a signal that saw the old size.
        const ULONG counting = target_state_ == KSSTATE_RUN ? buffer_frames_ : 0;
        __atomic_store_n(&endpoint_.counting_buffer_frames, counting, __ATOMIC_RELEASE);
        update_signal_count(endpoint_, core::signal_count::next_generation);
    }
    __atomic_store_n(&state_, target_state_, __ATOMIC_RELEASE);
    cd.set_ks_state(static_cast<ULONG>(target_state_));
    return STATUS_SUCCESS;
}

// ---- buffer ----------------------------------------------------------------------------------

NTSTATUS WaveRtStream::allocate_stream_buffer(ULONG requested, PMDL* mdl, ULONG* actual_size) {
    // The stream buffer is no new memory: it is a mapping of the first bytes of the channel's data
    // pages. The caller holds the endpoint lock and has set notification_count_ to a value other
    // than 0, since it is a divisor below.
    NTSTATUS status = client_attached(endpoint_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // One buffer at a time; the old one must be freed first.
    if (buffer_view_ != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    ClientChannel& channel = *endpoint_.channel;
    const core::StreamBufferSize size =
        core::stream_buffer_size(requested, block_align(), endpoint_.client_buffer_frames,
                                 __atomic_load_n(&channel.data_buffer_bytes, __ATOMIC_ACQUIRE));
    if (!NT_SUCCESS(size.status)) {
        return size.status;
    }
    kplat::Pages* pages = kplat::partial_pages_create(channel.data_pages, size.bytes);
    if (pages == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* view = kplat::pages_map_kernel(pages, mappings_no_execute());
    // Each failure from here on undoes the earlier steps in reverse order: first the mapping, if
    // there is one, then the partial pages.
    if (view == nullptr) {
        kplat::partial_pages_free(pages);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The client is asked before any field changes, so a refusal leaves the stream without a
    // buffer, as it was.
    status = request_client(endpoint_);
    if (!NT_SUCCESS(status)) {
        kplat::pages_unmap_kernel(pages, view);
        kplat::partial_pages_free(pages);
        return status;
    }
    // The pages may still hold earlier data, so a render buffer starts as silence. The byte that
    // means silence depends on the format.
    if (!capture_) {
        core::fill_bytes(view, core::silence_byte(format_), size.bytes);
    }
    const ULONG frames = static_cast<ULONG>(size.bytes / block_align());
    {
        // All fields change under one hold of the lock. tick and the packet calls take
        // buffer_frames_ == 0 to mean no buffer, so the size must not appear without its periods.
        LockGuard guard(position_lock_);
        buffer_pages_ = pages;
        buffer_view_ = view;
        buffer_bytes_ = size.bytes;
        buffer_frames_ = frames;
        // With 7,680 bytes of 4-byte frames and 2 notifications, the buffer has 1,920 frames, and
        // a period has 3,840 bytes or 960 frames.
        period_bytes_ = size.bytes / notification_count_;
        period_frames_ = frames / notification_count_;
        // The whole buffer is free from the start: a client that finds 0 here before the first
        // tick would take the buffer for full and keep writing until the worker runs.
        common().set_buffer_frames(frames);
        common().set_client_free_frames(free_frames_locked());
    }
    *mdl = kplat::pages_to_mdl(pages);
    *actual_size = static_cast<ULONG>(size.bytes);
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::AllocateAudioBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size,
                                                            ULONG* offset_from_first_page,
                                                            MEMORY_CACHING_TYPE* cache_type) {
    LockGuard guard(endpoint_.endpoint_lock);
    // A buffer without notifications still gets two periods, which tick needs for its count.
    // notification_mode_ is not set here.
    notification_count_ = 2;
    const NTSTATUS status = allocate_stream_buffer(requested_size, mdl, actual_size);
    if (NT_SUCCESS(status)) {
        *offset_from_first_page = 0;
        *cache_type = MmCached;
    }
    return status;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size,
                                                                       PMDL* mdl, ULONG* actual_size,
                                                                       ULONG* offset_from_first_page,
                                                                       MEMORY_CACHING_TYPE* cache_type) {
    LockGuard guard(endpoint_.endpoint_lock);
    // Checked before the count is stored, because allocate_stream_buffer divides by it.
    const NTSTATUS check = core::check_notification_request(notification_count, requested_size, block_align());
    if (!NT_SUCCESS(check)) {
        return check;
    }
    notification_count_ = notification_count;
    const NTSTATUS status = allocate_stream_buffer(requested_size, mdl, actual_size);
    if (NT_SUCCESS(status)) {
        *offset_from_first_page = 0;
        *cache_type = MmCached;
        // Set only once a buffer exists; the packet calls rely on it to tell this kind of buffer
        // from a plain one.
        notification_mode_ = true;
        common().set_stream_flags(channel::kStreamFlagNotifications);
    }
    return status;
}

// Endpoint lock held. Every position field is cleared under the position lock, so a packet call
// never sees a buffer without its period.
void WaveRtStream::free_stream_buffer(PMDL mdl) {
    // Kept in a local, because the fields are cleared before the pages are freed.
    kplat::Pages* pages = buffer_pages_;
    if (buffer_view_ != nullptr) {
        kplat::pages_unmap_kernel(buffer_pages_, buffer_view_);
        {
            LockGuard guard(position_lock_);
            buffer_view_ = nullptr;
            buffer_pages_ = nullptr;
            buffer_bytes_ = 0;
            buffer_frames_ = 0;
            period_bytes_ = 0;
            period_frames_ = 0;
            notification_count_ = 0;
            notification_mode_ = false;
        }
        core::CommonDataView cd = common();
        // Zero sizes are published before the request, so the client already finds them when it
        // takes note.
        cd.set_buffer_frames(0);
        cd.set_client_free_frames(0);
        request_client(endpoint_);  // the client only takes note
    }
    // Normally the MDL belongs to the stream's own pages and they are freed once. If it belongs to
    // other pages, both sets are freed; a null MDL means the stream's own.
    kplat::Pages* given = mdl != nullptr ? kplat::pages_from_mdl(mdl) : pages;
    if (given != nullptr) {
        kplat::partial_pages_free(given);
    }
    if (given != pages && pages != nullptr) {
        kplat::partial_pages_free(pages);
    }
}

void LUMADUCT_STDCALL WaveRtStream::FreeAudioBuffer(PMDL mdl) {
    LockGuard guard(endpoint_.endpoint_lock);
    free_stream_buffer(mdl);
}

void LUMADUCT_STDCALL WaveRtStream::FreeBufferWithNotification(PMDL mdl) {
    // Takes no lock here, since FreeAudioBuffer takes the endpoint lock itself.
    FreeAudioBuffer(mdl);
}

// ---- position --------------------------------------------------------------------------------

ULONG WaveRtStream::free_frames_locked() const {
    // The caller holds position_lock_, so that the frame position and the buffer size belong
    // together.
    return core::free_frames(frame_position_, common().client_write_frame(), buffer_frames_);
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::GetPosition(KSAUDIO_POSITION* position) {
    const NTSTATUS status = client_attached(endpoint_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LockGuard guard(position_lock_);
    // Without a buffer there is no size to wrap by, and both offsets are 0.
    if (buffer_frames_ == 0) {
        position->play_offset = 0;
        position->write_offset = 0;
        return STATUS_SUCCESS;
    }
    // Offsets are in bytes: write frame 480 of 4-byte frames gives 1,920. The client's frame is
    // read live, not as of the last tick, and wrapped into the buffer; the product is 64 bits
    // wide.
    position->play_offset = ULONGLONG{block_align()} * core::wrap_frame(common().client_write_frame(), buffer_frames_);
    position->write_offset = ULONGLONG{block_align()} * frame_position_;
    return STATUS_SUCCESS;
}

void LUMADUCT_STDCALL WaveRtStream::GetHWLatency(KSRTAUDIO_HWLATENCY* latency) {
    latency->fifo_size = 0;
    latency->chipset_delay = 0;
    latency->codec_delay = 0;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::GetPositionRegister(KSRTAUDIO_HWREGISTER* register_) {
    // The register is the client's write position in the common data, so a reader follows it
    // without calling the driver.
    register_->register_address = common().client_write_byte_address();
    register_->width = 32;
    register_->numerator = 0;
    register_->denominator = 0;
    // Before a format is set, the default format's figures stand in.
    register_->accuracy = format_.format.format_tag == 0
                              ? core::position_register_accuracy(kDefaultAccuracyAverage, kDefaultAccuracyBlock)
                              : core::position_register_accuracy(format_.format.avg_bytes_per_sec, block_align());
    // The client is told once that the register is in use; later calls leave the flag alone.
    if (!register_taken_) {
        register_taken_ = true;
        common().set_stream_flags(channel::kStreamFlagPositionRegister);
    }
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::GetClockRegister(KSRTAUDIO_HWREGISTER*) {
    return STATUS_NOT_IMPLEMENTED;
}

// ---- notification events -----------------------------------------------------------------------

// With notification_lock_ held.
WaveRtStream::NotificationNode* WaveRtStream::find_notification(kplat::Event* event) {
    // Events are compared by pointer, so an event counts as registered only if it is the same
    // object.
    for (core::ListNode* node = notification_events_.first; node != nullptr; node = node->next) {
        auto* notification = static_cast<NotificationNode*>(node);
        if (notification->event == event) {
            return notification;
        }
    }
    return nullptr;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::RegisterNotificationEvent(PKEVENT event) {
    // Held from the lookup to the append, so two calls with the same event cannot both add it.
    LockGuard guard(notification_lock_);
    if (!NT_SUCCESS(client_attached(endpoint_))) {
        return STATUS_DEVICE_NOT_READY;
    }
    kplat::Event* wanted = kplat::event_from_kernel(event);
    if (find_notification(wanted) != nullptr) {
        return STATUS_ALREADY_REGISTERED;
    }
    void* memory = pool_allocate(sizeof(NotificationNode));
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The node is built in pool memory and later freed by pool_free without a destructor call, so
    // it must not come to own anything that needs one.
    auto* node = new (memory) NotificationNode();
    node->event = wanted;
    core::list_append(notification_events_, *node);
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::UnregisterNotificationEvent(PKEVENT event) {
    NotificationNode* found = nullptr;
    {
        LockGuard guard(notification_lock_);
        found = find_notification(kplat::event_from_kernel(event));
        if (found == nullptr) {
            return STATUS_NOT_FOUND;
        }
        // Unlinked under the lock that signal_notification_events holds while walking the list, so
        // no walk can still be on the node when it is freed below.
        core::list_remove(notification_events_, *found);
    }
    pool_free(found);
    return STATUS_SUCCESS;
}

void WaveRtStream::signal_notification_events() {
    LockGuard guard(notification_lock_);
    for (core::ListNode* node = notification_events_.first; node != nullptr; node = node->next) {
        kplat::event_set(static_cast<NotificationNode*>(node)->event, IO_NO_INCREMENT);
    }
}

// ---- the worker's tick -----------------------------------------------------------------------

void WaveRtStream::tick() {
    // Called by the worker to take in what the client signalled since the last tick: it moves the
    // position, counts a crossed period, wakes the listeners and publishes the free space.
    core::CommonDataView cd = common();
    bool crossed = false;
    {
        LockGuard guard(position_lock_);
        if (buffer_frames_ == 0) {
            return;
        }
        // The frames come from the signals: comparing write positions cannot tell a whole
        // buffer written since the last tick from nothing written.
        const ULONG w = core::wrap_frame(cd.client_write_frame(), buffer_frames_);
        const ULONGLONG advance =
            core::signal_count::count(update_signal_count(endpoint_, core::signal_count::after_take));
        const ULONG old = last_write_frame_;
        // In a buffer of 1,920 frames, 1,800 plus 240 gives 2,040, which wraps to 120.
        last_write_frame_ = static_cast<ULONG>((old + advance) % buffer_frames_);
        // In packet mode the packet calls set frame_position_, and the tick must not overwrite it.
        if (!packet_mode_) {
            frame_position_ = w;
            cd.set_stream_position(w);
        }
        total_frames_ += advance;
        cd.set_total_frames(total_frames_);
        crossed = core::crossed_period(old, advance, period_frames_);
        if (crossed) {
            // The count rises by at most one per tick. SetWritePacket and GetReadPacket measure
            // packet numbers against it.
            ++period_count_;
            if (capture_) {
                // The end of one period is the start of the next, so this stamps the packet that
                // begins now.
                period_stamps_[period_count_ % 2] = counter_now();
            }
        }
    }
    // Events are set after the position lock is released, so a woken listener can call in at once
    // and the two locks are not nested.
    if (crossed) {
        signal_notification_events();  // one round however many periods were passed
    }
    // The lock is taken again and the free space worked out afresh, since a packet call may have
    // moved the position in between.
    LockGuard guard(position_lock_);
    cd.set_client_free_frames(free_frames_locked());
}

// ---- packet interface ------------------------------------------------------------------------

NTSTATUS WaveRtStream::enter_packet_call() {
    // The first packet call switches the stream to packet mode, even if it then fails for want of
    // a client. Freeing the buffer does not switch it back.
    bool first = false;
    {
        LockGuard guard(position_lock_);
        first = !packet_mode_;
        packet_mode_ = true;
    }
    // Only the call that made the switch sets the flag, outside the lock.
    if (first) {
        common().set_stream_flags(channel::kStreamFlagPacketInterface);
    }
    return client_attached(endpoint_);
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::GetReadPacket(ULONG* packet_number, ULONG* flags,
                                                      ULONGLONG* performance_counter, BOOL* more_data) {
    NTSTATUS status = enter_packet_call();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LockGuard guard(position_lock_);
    // A plain buffer does not support packets; without a buffer the answer is only that the stream
    // is not ready.
    if (!notification_mode_) {
        return buffer_frames_ == 0 ? STATUS_DEVICE_NOT_READY : STATUS_NOT_SUPPORTED;
    }
    if (buffer_frames_ == 0 || notification_count_ == 0) {
        return STATUS_DEVICE_NOT_READY;
    }
    // Start of the packet to be read next: with 3 packets done, 2 notifications and 960-frame
    // periods, (3 % 2) * 960 = 960. It is set even when that packet is not ready yet.
    frame_position_ = (packets_done_ % notification_count_) * period_frames_;
    common().set_stream_position(frame_position_);
    // Every completed period has been read, so there is nothing to hand out.
    if (packets_done_ == period_count_) {
        status = STATUS_DEVICE_NOT_READY;
    } else {
        *packet_number = packets_done_;
        *flags = 0;
        *performance_counter = period_stamps_[packets_done_ % notification_count_];
        *more_data = FALSE;
        ++packets_done_;
        status = STATUS_SUCCESS;
    }
    common().set_client_free_frames(free_frames_locked());
    return status;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) {
    NTSTATUS status = enter_packet_call();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LockGuard guard(position_lock_);
    core::CommonDataView cd = common();
    if (!notification_mode_) {
        return buffer_frames_ == 0 ? STATUS_DEVICE_NOT_READY : STATUS_NOT_SUPPORTED;
    }
    if (buffer_frames_ == 0 || notification_count_ == 0) {
        return STATUS_DEVICE_NOT_READY;
    }
    if (end_of_stream_) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The packet to write is the one after the period now running. With a count of 5, packet 6 is
    // taken, 5 is too late and 7 is an overrun.
    const ULONG expected = period_count_ + 1;
    if (packet_number != expected) {
        ++packet_errors_;
        // The stream's own error count is covered by the position lock; the endpoint's is not,
        // hence the atomic addition.
        const ULONG endpoint_errors = __atomic_add_fetch(&endpoint_.packet_errors, 1u, __ATOMIC_ACQ_REL);
        cd.set_stream_packet_errors(packet_errors_);
        cd.set_endpoint_packet_errors(endpoint_errors);
        return packet_number < expected ? STATUS_DATA_LATE_ERROR : STATUS_DATA_OVERRUN;
    }
    if ((flags & core::KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) != 0) {
        // Tested before end_of_stream_ is set, so a wrong length can be corrected and the packet
        // sent again.
        if (eos_packet_length > period_bytes_) {
            return STATUS_INVALID_PARAMETER;
        }
        end_of_stream_ = true;
        auto* packet =
            static_cast<unsigned char*>(buffer_view_) + (packet_number % notification_count_) * period_bytes_;
        // Fills the rest of the last packet with silence so that old data is not played. With a
        // period of 3,840 bytes and a length of 1,000, the last 2,840 bytes are filled.
        core::fill_bytes(packet + eos_packet_length, core::silence_byte(format_), period_bytes_ - eos_packet_length);
    }
    // The position moves to the end of the written packet, the start of the next: packet 6 of 2
    // with 960-frame periods gives (7 % 2) * 960 = 960.
    frame_position_ = ((packet_number + 1) % notification_count_) * period_frames_;
    cd.set_stream_position(frame_position_);
    packets_done_ = packet_number;
    cd.set_client_free_frames(free_frames_locked());
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::GetPacketCount(ULONG* packet_count) {
    const NTSTATUS status = enter_packet_call();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LockGuard guard(position_lock_);
    // Without a buffer notification_mode_ is false too, so both cases get this status.
    if (!notification_mode_) {
        return STATUS_NOT_SUPPORTED;
    }
    *packet_count = period_count_;
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtStream::GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) {
    // Asks client_attached directly instead of enter_packet_call, so this query does not switch
    // the stream to packet mode.
    const NTSTATUS status = client_attached(endpoint_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    LockGuard guard(position_lock_);
    position->position_in_blocks = total_frames_;
    position->qpc_position = counter_now();
    return STATUS_SUCCESS;
}

}  // namespace lumaduct::driver
