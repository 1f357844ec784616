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

// The count of the client's data signals, one word so that a signal, the worker's tick and a
// reset each change it in one atomic step: bits 0..19 the reduced write position at the last
// signal, bits 20..47 the frames signalled since the last tick, bits 48..63 a generation that each
// reset and each start or end of counting changes, so that a signal which read the word before one
// of them cannot store what it computed from it.
namespace signal_count {

inline constexpr std::uint32_t kFrameBits = 20;  // a stream's buffer holds at most 2^19 frames
inline constexpr std::uint32_t kCountBits = 28;
inline constexpr std::uint64_t kMaxCount = (std::uint64_t{1} << kCountBits) - 1;

constexpr std::uint64_t make(std::uint32_t generation, std::uint64_t count, std::uint32_t frame) {
    return (std::uint64_t{generation & 0xFFFFu} << (kFrameBits + kCountBits)) | (count << kFrameBits) | frame;
}
constexpr std::uint32_t last_frame(std::uint64_t word) {
    return static_cast<std::uint32_t>(word & ((1u << kFrameBits) - 1));
}
constexpr std::uint64_t count(std::uint64_t word) {
    return (word >> kFrameBits) & kMaxCount;
}
constexpr std::uint32_t generation(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> (kFrameBits + kCountBits));
}

// After a signal with the client's write position `now`, counted against the running stream's own
// buffer: the client writes both the position and the buffer size it shows, so neither is trusted
// beyond reducing it into that buffer, and one signal never advances a whole buffer or more. The
// count saturates rather than wraps.
constexpr std::uint64_t after_signal(std::uint64_t word, std::uint32_t now, std::uint32_t buffer_frames) {
    if (buffer_frames == 0) return word;
    const std::uint32_t at = wrap_frame(now, buffer_frames);
    const std::uint64_t advance = write_advance(wrap_frame(last_frame(word), buffer_frames), at, buffer_frames);
    const std::uint64_t total = count(word) + advance;
    return make(generation(word), total < kMaxCount ? total : kMaxCount, at);
}
// After the tick took the count.
constexpr std::uint64_t after_take(std::uint64_t word) {
    return make(generation(word), 0, last_frame(word));
}
// After the stream's position went back to the start.
constexpr std::uint64_t after_reset(std::uint64_t word) {
    return make(generation(word) + 1, 0, 0);
}
// After counting started or ended (the stream entered or left RUN): what was counted stays.
constexpr std::uint64_t next_generation(std::uint64_t word) {
    return make(generation(word) + 1, count(word), last_frame(word));
}

// One data signal, lock-free: `word` is the count, `buffer_frames` the running stream's buffer (0
// while none runs: the signal then counts nothing) and `read_now` reads the client's write
// position. Both are read after the word, and the word is stored only if nothing changed it in
// between, so a reset or a start or end of counting meanwhile makes the signal read again.
// (Templates on the field types, which are the system's own names for these widths.)
template <class Word, class Frames, class ReadNow>
void count_signal(Word& word, const Frames& buffer_frames, ReadNow read_now) {
    static_assert(sizeof(Word) == 8 && sizeof(Frames) == 4);
    Word seen = __atomic_load_n(&word, __ATOMIC_ACQUIRE);
    for (;;) {
        const std::uint32_t frames = __atomic_load_n(&buffer_frames, __ATOMIC_ACQUIRE);
        if (frames == 0) return;
        const Word next = after_signal(seen, static_cast<std::uint32_t>(read_now()), frames);
        if (__atomic_compare_exchange_n(&word, &seen, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }
}

}  // namespace signal_count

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
