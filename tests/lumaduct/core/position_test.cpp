#include "core/position.h"

#include <gtest/gtest.h>

namespace lumaduct::core {
namespace {

TEST(Position, FreeFrames) {
    struct Case {
        std::uint32_t position, write, buffer, want;
    };
    const Case cases[] = {
        {100, 100, 960, 960},  // equal: the whole buffer
        {480, 0, 960, 480},   {0, 480, 960, 480},
        {10, 20, 960, 950},   {100, 1060, 960, 960},  // the client's frame is reduced modulo the buffer first
        {0, 0, 0, 0},                                 // no buffer
    };
    for (const auto& c : cases) {
        EXPECT_EQ(free_frames(c.position, c.write, c.buffer), c.want)
            << c.position << " " << c.write << " " << c.buffer;
    }
}

TEST(Position, WriteAdvanceWrapsAroundTheBuffer) {
    EXPECT_EQ(write_advance(0, 480, 960), 480u);
    EXPECT_EQ(write_advance(480, 0, 960), 480u);
    EXPECT_EQ(write_advance(900, 420, 960), 480u);
    EXPECT_EQ(write_advance(300, 300, 960), 0u);
    EXPECT_EQ(wrap_frame(1000, 960), 40u);
    EXPECT_EQ(wrap_frame(1000, 0), 0u);
}

TEST(Position, PeriodCrossingWithoutDividingByZero) {
    struct Case {
        std::uint32_t from;
        std::uint64_t advance;
        std::uint32_t period;
        bool crossed;
    };
    for (const Case& c : {
             Case{0, 480, 480, true},
             Case{480, 480, 480, true},     // into the next lap's first period
             Case{100, 300, 480, false},
             Case{900, 60, 480, true},      // 900 lies in the second period of a 960-frame buffer
             Case{300, 0, 480, false},
             Case{0, 960, 480, true},       // a whole buffer: the position looks unchanged
             Case{0, 1ull << 32, 480, true},
             Case{0, 1, 0, true},
             Case{1, 0, 0, false},
         }) {
        EXPECT_EQ(crossed_period(c.from, c.advance, c.period), c.crossed) << c.from << " + " << c.advance;
    }
}

TEST(Position, ByteCountsAreSixtyFourBit) {
    EXPECT_EQ(frames_to_bytes(0xFFFFFFFFu, 32), 0xFFFFFFFFull * 32);
    EXPECT_EQ(round_up_to_frames(0xFFFFFFFFu, 8), 0x100000000ull);
    EXPECT_EQ(round_up_to_frames(100, 3), 102u);
    EXPECT_EQ(round_up_to_frames(100, 0), 0u);
}

TEST(Position, StreamBufferSize) {
    struct Case {
        const char* name;
        std::uint64_t requested;
        std::uint32_t block_align, client_frames;
        std::uint64_t data_bytes;
        NtStatus status;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"client buffer wins", 100, 2, 480, 524288, STATUS_SUCCESS, 960},
        {"request wins, rounded up", 2001, 4, 480, 524288, STATUS_SUCCESS, 2004},
        {"below one frame", 1, 2, 480, 524288, STATUS_UNSUCCESSFUL, 0},
        {"request beyond the data buffer", 524290, 2, 480, 524288, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"client buffer beyond the data buffer", 100, 32, 20000, 524288, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"huge client buffer does not wrap", 100, 32, 0x80000000u, 524288, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"zero block align", 100, 0, 480, 524288, STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = stream_buffer_size(c.requested, c.block_align, c.client_frames, c.data_bytes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes, c.bytes);
    }
}

TEST(Position, NotificationRequestChecks) {
    EXPECT_EQ(check_notification_request(2, 1920, 2), STATUS_SUCCESS);
    EXPECT_EQ(check_notification_request(1, 2, 2), STATUS_SUCCESS);
    EXPECT_EQ(check_notification_request(3, 1920, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(check_notification_request(0, 1920, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(check_notification_request(2, 1921, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(check_notification_request(2, 2, 2), STATUS_INVALID_PARAMETER);  // one frame split in two
}

TEST(Position, RegisterAccuracy) {
    EXPECT_EQ(position_register_accuracy(176400, 4), 176u);
    EXPECT_EQ(position_register_accuracy(96000, 2), 96u);
    EXPECT_EQ(position_register_accuracy(264600, 6), 264u);
    EXPECT_EQ(position_register_accuracy(1000, 0), 1u);
}

// What one data signal adds, whatever the client wrote: the client writes both its write position
// and the buffer size the stream shows it, so only the running stream's own buffer size counts,
// and a single signal never adds a whole buffer or more.
TEST(SignalCount, OneSignalAddsLessThanABufferWhateverTheClientWrote) {
    using namespace signal_count;
    struct Case {
        const char* what;
        std::uint32_t last, now, buffer;
        std::uint64_t added;
        std::uint32_t at;
    };
    const Case cases[] = {
        {"half a buffer", 0, 480, 960, 480, 480},
        {"across the end", 900, 420, 960, 480, 420},
        {"no move", 300, 300, 960, 0, 300},
        {"a position past the end is reduced", 0, 0xFFFFFFFEu, 960, 0xFFFFFFFEu % 960, 0xFFFFFFFEu % 960},
        {"a stale last position from a bigger buffer", 5000, 10, 960, 10 + 960 - 5000 % 960, 10},
        {"no stream running", 100, 0xFFFFFFFEu, 0, 0, 100},
    };
    for (const Case& c : cases) {
        const std::uint64_t before = make(7, 1000, c.last);
        const std::uint64_t after = after_signal(before, c.now, c.buffer);
        EXPECT_EQ(count(after), 1000 + c.added) << c.what;
        EXPECT_LT(count(after) - 1000, c.buffer == 0 ? 1u : c.buffer) << c.what;
        EXPECT_EQ(last_frame(after), c.at) << c.what;
        EXPECT_EQ(generation(after), 7u) << c.what;
    }
    EXPECT_EQ(count(after_signal(make(0, kMaxCount - 10, 0), 959, 960)), kMaxCount) << "saturates";
    EXPECT_EQ(count(after_take(make(3, 500, 40))), 0u);
    EXPECT_EQ(last_frame(after_take(make(3, 500, 40))), 40u);
}

// A stream that stops (leaves RUN, then resets its position) between a signal's read of the count
// and its store: the signal must not store what it computed from the count before the reset, or
// the next run starts with frames that were never written and its periods out of phase.
TEST(SignalCount, AResetDuringASignalIsNotOverwrittenByIt) {
    using namespace signal_count;
    struct Case {
        const char* what;
        std::uint64_t before;
    };
    // Among them a count that a reset leaves looking as it was, but for its generation.
    for (const Case& c : {Case{"counted frames", make(0, 300, 700)}, Case{"fresh from a reset", make(5, 0, 0)}}) {
        std::uint64_t word = c.before;
        std::uint32_t running = 960;
        int reads = 0;
        count_signal(word, running, [&] {
            if (reads++ == 0) {
                // The stream stops while the signal is between its read and its store.
                running = 0;
                word = next_generation(word);
                word = after_reset(word);
            }
            return 700u;
        });
        EXPECT_EQ(count(word), 0u) << c.what;
        EXPECT_EQ(last_frame(word), 0u) << c.what;

        // Running again: the first signal counts from the reset position.
        running = 960;
        word = next_generation(word);
        count_signal(word, running, [] { return 240u; });
        EXPECT_EQ(count(word), 240u) << c.what;
        EXPECT_EQ(last_frame(word), 240u) << c.what;
    }
}

}  // namespace
}  // namespace lumaduct::core
