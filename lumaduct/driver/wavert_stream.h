// The one WaveRT stream of an endpoint. Its cyclic buffer is a view of the first bytes of the
// client channel's data buffer and its clock is the client: the position is the client's write
// position, advanced by the endpoint worker on each data signal.
#pragma once

#include "core/wave_format.h"
#include "driver/endpoint.h"
#include "driver/kobject.h"

namespace lumaduct::driver {

// Declares the COM object through which the Windows audio port driver allocates the buffer,
// changes state, reads positions and exchanges packets for one stream. Setup takes two steps, the
// constructor and then init_stream(), whose status can report a failure that a constructor cannot
// return. After that the object is driven from two sides: the port driver calls the interface
// methods, and the endpoint worker calls tick() while the stream runs. State shared by the two
// sides therefore needs the atomic state value or a lock.
class WaveRtMiniport;

class WaveRtStream final
    : public ComObject<IMiniportWaveRTStreamNotification, IMiniportWaveRTInputStream, IMiniportWaveRTOutputStream> {
public:
    WaveRtStream(bool capture, WaveRtMiniport& miniport, PPORTWAVERTSTREAM port_stream, Endpoint& endpoint, ULONG pin);

    core::NtStatus non_delegating_query_interface(const Guid& iid, void** object) override;

    NTSTATUS LUMADUCT_STDCALL SetFormat(PKSDATAFORMAT data_format) override;
    NTSTATUS LUMADUCT_STDCALL SetState(KSSTATE state) override;
    NTSTATUS LUMADUCT_STDCALL GetPosition(KSAUDIO_POSITION* position) override;
    NTSTATUS LUMADUCT_STDCALL AllocateAudioBuffer(ULONG requested_size, PMDL* mdl, ULONG* actual_size,
                                                  ULONG* offset_from_first_page,
                                                  MEMORY_CACHING_TYPE* cache_type) override;
    void LUMADUCT_STDCALL FreeAudioBuffer(PMDL mdl) override;
    void LUMADUCT_STDCALL GetHWLatency(KSRTAUDIO_HWLATENCY* latency) override;
    NTSTATUS LUMADUCT_STDCALL GetPositionRegister(KSRTAUDIO_HWREGISTER* register_) override;
    NTSTATUS LUMADUCT_STDCALL GetClockRegister(KSRTAUDIO_HWREGISTER* register_) override;
    // With a notification count of 2, WaveRT expects the events at the middle and at the end of
    // the buffer; with 1, once per pass.
    NTSTATUS LUMADUCT_STDCALL AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size, PMDL* mdl,
                                                             ULONG* actual_size, ULONG* offset_from_first_page,
                                                             MEMORY_CACHING_TYPE* cache_type) override;
    void LUMADUCT_STDCALL FreeBufferWithNotification(PMDL mdl) override;
    NTSTATUS LUMADUCT_STDCALL RegisterNotificationEvent(PKEVENT event) override;
    NTSTATUS LUMADUCT_STDCALL UnregisterNotificationEvent(PKEVENT event) override;
    NTSTATUS LUMADUCT_STDCALL GetReadPacket(ULONG* packet_number, ULONG* flags, ULONGLONG* performance_counter,
                                            BOOL* more_data) override;
    // The end-of-stream length has a meaning only when the flags mark this packet as the last one.
    NTSTATUS LUMADUCT_STDCALL SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) override;
    NTSTATUS LUMADUCT_STDCALL GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) override;
    NTSTATUS LUMADUCT_STDCALL GetPacketCount(ULONG* packet_count) override;

    // After construction, with the parsed (extensible) format.
    NTSTATUS init_stream(const core::WaveFormat& format, bool format_was_extensible);
    // The endpoint worker's step, endpoint lock held, only in RUN.
    void tick();
    // The acquire load keeps later reads from moving ahead of it, so a caller without the lock
    // also sees what the writer stored before releasing the new state.
    KSSTATE state() const { return static_cast<KSSTATE>(__atomic_load_n(&state_, __ATOMIC_ACQUIRE)); }
    ULONG buffer_frames() const { return buffer_frames_; }
    ULONG period_frames() const { return period_frames_; }
    ULONG notification_count() const { return notification_count_; }
    // A plain read, like total_frames(): two separate calls do not form a matching pair unless the
    // caller keeps the writer out.
    ULONG frame_position() const { return frame_position_; }
    ULONGLONG total_frames() const { return total_frames_; }

private:
    // Private, so outside code can neither put a stream on the stack nor delete it directly.
    ~WaveRtStream() override;

    core::CommonDataView common() const { return core::CommonDataView(common_data_); }
    // Bytes per frame, which follows format_: 16-bit stereo gives 4, so the channel's 524288-byte
    // data buffer would hold 131072 frames. Frame counts worked out under an earlier format do not
    // carry over.
    ULONG block_align() const { return format_.format.block_align; }
    NTSTATUS apply_stream_format(const core::WaveFormat& format, bool was_extensible);
    void reset_stream_position();
    NTSTATUS allocate_stream_buffer(ULONG requested, PMDL* mdl, ULONG* actual_size);
    void free_stream_buffer(PMDL mdl);
    ULONG free_frames_locked() const;
    NTSTATUS enter_packet_call();
    void signal_notification_events();

    struct NotificationNode : core::ListNode {
        kplat::Event* event = nullptr;
    };
    NotificationNode* find_notification(kplat::Event* event);

    bool capture_;
    [[maybe_unused]] ULONG pin_;  // set at creation; nothing reads it yet
    // Both references are bound at construction and cannot be changed, so the miniport and the
    // endpoint must outlive the stream.
    WaveRtMiniport& miniport_;
    Endpoint& endpoint_;
    PPORTWAVERTSTREAM port_stream_;
    core::WaveFormat format_{};
    bool format_was_extensible_ = false;
    int state_ = KSSTATE_STOP;
    int target_state_ = KSSTATE_STOP;
    bool register_taken_ = false;
    bool notification_mode_ = false;
    SpinLock position_lock_;
    bool packet_mode_ = false;  // under position_lock_
    // 64 bits wide because a 32-bit count would wrap after about 24.9 hours at 48000 frames per
    // second.
    ULONGLONG total_frames_ = 0;
    void* buffer_view_ = nullptr;
    kplat::Pages* buffer_pages_ = nullptr;
    ULONGLONG buffer_bytes_ = 0;
    ULONG buffer_frames_ = 0;
    ULONG packet_errors_ = 0;
    ULONG frame_position_ = 0;
    ULONG last_write_frame_ = 0;  // where the frames counted so far end, in the buffer
    ULONG notification_count_ = 0;
    ULONGLONG period_bytes_ = 0;
    ULONG period_frames_ = 0;
    ULONG period_count_ = 0;
    ULONG packets_done_ = 0;
    // Room for two stamps, so a running packet number must be reduced to 0 or 1 before it is used
    // as an index.
    ULONGLONG period_stamps_[2] = {0, 0};
    bool end_of_stream_ = false;
    void* common_data_ = nullptr;
    // The nodes carry their own links, so a node must leave the list before its memory is freed.
    core::List notification_events_;
    SpinLock notification_lock_;
    bool locks_ready_ = false;
};

}  // namespace lumaduct::driver
