// Position arithmetic of the stream over the client's cyclic buffer. Every product of frames and
// block size, and every rounded-up byte count, is computed in 64 bits; a buffer or period of zero
// frames never divides.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace lumaduct::core {

constexpr std::uint64_t frames_to_bytes(std::uint64_t frames, std::uint32_t block_align) {
    return frames * block_align;
}

// `requested` rounded up to whole frames; 0 for a zero block align.
constexpr std::uint64_t round_up_to_frames(std::uint64_t requested, std::uint32_t block_align) {
    if (block_align == 0) return 0;
    return (requested + block_align - 1) / block_align * block_align;
}

// The client's write position reduced into the buffer; 0 without a buffer.
constexpr std::uint32_t wrap_frame(std::uint32_t frame, std::uint32_t buffer_frames) {
    return buffer_frames == 0 ? 0 : frame % buffer_frames;
}

// Frames the client delivered between two reduced write positions.
constexpr std::uint32_t write_advance(std::uint32_t last, std::uint32_t now, std::uint32_t buffer_frames) {
    return now >= last ? now - last : buffer_frames - last + now;
}

// (stream position - client write position) modulo the buffer, the whole buffer when they meet.
constexpr std::uint32_t free_frames(std::uint32_t frame_position, std::uint32_t client_write_frame,
                                    std::uint32_t buffer_frames) {
    if (buffer_frames == 0) return 0;
    const std::int64_t f = std::int64_t{frame_position} - wrap_frame(client_write_frame, buffer_frames);
    return static_cast<std::uint32_t>(f <= 0 ? f + buffer_frames : f);
}

// Whether advancing the write position by `advance` frames from `from_frame` entered another
// period; an advance of a whole buffer or more always does. With a period of zero frames (a buffer
// smaller than its notification count) every advance counts.
constexpr bool crossed_period(std::uint32_t from_frame, std::uint64_t advance, std::uint32_t period_frames) {
    if (period_frames == 0) return advance != 0;
    return from_frame % period_frames + advance >= period_frames;
}

struct StreamBufferSize {
    NtStatus status;
    std::uint64_t bytes;
};

// Size of the stream's cyclic buffer: the request rounded up to frames, at least the client's
// buffer, never more than the data buffer.
StreamBufferSize stream_buffer_size(std::uint64_t requested, std::uint32_t block_align,
                                    std::uint32_t client_buffer_frames, std::uint64_t data_buffer_bytes);

// Checks of AllocateBufferWithNotification's arguments.
NtStatus check_notification_request(std::uint32_t count, std::uint64_t requested, std::uint32_t block_align);

// Accuracy of the position register: average bytes per second / 1000, rounded down to frames.
std::uint32_t position_register_accuracy(std::uint32_t avg_bytes_per_sec, std::uint32_t block_align);

}  // namespace lumaduct::core
