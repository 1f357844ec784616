/*
 * Pins the byte layout of the common data block: values go in through CommonDataView's setters and
 * are read back as raw bytes from the memory beneath. The fixture owns that memory and starts each
 * test with it zeroed, so a byte no setter touched still reads 0. Some offsets come from the
 * channel's constants and others are written out as numbers, so moving a field of the second kind
 * fails here even if the constants move with it.
 */
#include "core/common_data.h"

#include <gtest/gtest.h>

#include <cstring>

namespace lumaduct::core {
namespace {

namespace cd = lumaduct::channel::common_data;

// Copies instead of casting the pointer, which would break the aliasing rules and need an aligned
// address.
std::uint32_t raw32(const std::uint8_t* block, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, block + at, 4);
    return v;
}

class CommonDataTest : public ::testing::Test {
protected:
    // Declared before `view`, which is built over it. GoogleTest creates a new fixture for each
    // test, so nothing carries over.
    alignas(8) std::uint8_t block[cd::kSize] = {};
    CommonDataView view{block};
};

TEST_F(CommonDataTest, FieldsLandAtTheirOffsets) {
    struct Field {
        const char* name;
        // A pointer to the setter, so that one loop can pair each setter with the offset it must
        // write to.
        void (CommonDataView::*set)(std::uint32_t);
        std::uint32_t offset;
    };
    const Field fields[] = {
        {"data_buffer_bytes", &CommonDataView::set_data_buffer_bytes, cd::kDataBufferBytes},
        {"client_buffer_frames", &CommonDataView::set_client_buffer_frames, cd::kClientBufferFrames},
        {"endpoint_packet_errors", &CommonDataView::set_endpoint_packet_errors, cd::kEndpointPacketErrors},
        {"ks_state", &CommonDataView::set_ks_state, cd::kKsState},
        {"buffer_frames", &CommonDataView::set_buffer_frames, cd::kBufferFrames},
        {"client_free_frames", &CommonDataView::set_client_free_frames, cd::kClientFreeFrames},
        {"stream_position", &CommonDataView::set_stream_position, cd::kStreamPosition},
        {"reserved_counter", &CommonDataView::set_reserved_counter, cd::kReservedCounter},
        {"stream_packet_errors", &CommonDataView::set_stream_packet_errors, cd::kStreamPacketErrors},
        {"client_write_frame", &CommonDataView::set_client_write_frame, cd::kClientWriteFrame},
        {"client_write_byte", &CommonDataView::set_client_write_byte, cd::kClientWriteByte},
        {"reply_status", &CommonDataView::set_reply_status, cd::kReplyStatus},
        {"channel_mask", &CommonDataView::set_channel_mask, cd::kChannelMask},
    };
    // Each setter gets its own value, 0x11110001, then 0x11110002 and so on, so a leftover from
    // another field cannot pass for the right one.
    std::uint32_t value = 0x11110000;
    for (const auto& f : fields) {
        (view.*f.set)(++value);
        EXPECT_EQ(raw32(block, f.offset), value) << f.name;
    }
    // The five values land in the order given, four bytes apart from 56 to 72. They all differ, so
    // two swapped fields would show.
    view.publish_format({48000, 16, 1, 2, 4});
    EXPECT_EQ(raw32(block, 56), 48000u);
    EXPECT_EQ(raw32(block, 60), 16u);
    EXPECT_EQ(raw32(block, 64), 1u);
    EXPECT_EQ(raw32(block, 68), 2u);
    EXPECT_EQ(raw32(block, 72), 4u);
    view.set_stream_present(true);
    view.set_connected(true);
    EXPECT_EQ(block[84], 1);
    EXPECT_EQ(block[192], 1);
    // Checked last, after all the writes above: none of them may reach the bytes before offset 52,
    // where the request flags begin.
    for (std::size_t reserved = 0; reserved < 52; ++reserved) EXPECT_EQ(block[reserved], 0) << reserved;
}

TEST_F(CommonDataTest, UnalignedAddressAndSixtyFourBitTotal) {
    // Offset 172 is not a multiple of 8 (21 * 8 + 4), so the eight-byte address lies unaligned at
    // 172 to 179. A write rounded up to 176 would run into 180, which the last check of the
    // address guards.
    view.set_client_data_address(0x0000'7FF6'1234'5678ull);
    std::uint64_t raw;
    std::memcpy(&raw, block + 172, 8);
    EXPECT_EQ(raw, 0x0000'7FF6'1234'5678ull);
    EXPECT_EQ(view.client_data_address(), 0x0000'7FF6'1234'5678ull);
    EXPECT_EQ(raw32(block, 180), 0u) << "the address must not spill into client_write_frame";

    // Just above 2^32: a total cut to 32 bits would read back as 2.
    view.set_total_frames(0x1'0000'0002ull);
    std::memcpy(&raw, block + 152, 8);
    EXPECT_EQ(raw, 0x1'0000'0002ull);
}

TEST_F(CommonDataTest, RequestFlagsChangeBitByBit) {
    view.set_request_flags(channel::kRequestReplyOutstanding | channel::kRequestPending);
    EXPECT_EQ(raw32(block, 52), 3u);
    // Clearing takes away only the named bit: 3 becomes 1, and the outstanding-reply flag
    // survives.
    view.clear_request_flags(channel::kRequestPending);
    EXPECT_EQ(view.request_flags(), 1u);
    view.set_stream_flags(channel::kStreamFlagPositionRegister);
    // The second call must add to the first. The two flags together give 5, while an overwrite
    // would leave one of them.
    view.set_stream_flags(channel::kStreamFlagNotifications);
    EXPECT_EQ(raw32(block, 96), 5u);
    view.reset_stream_flags();
    EXPECT_EQ(view.stream_flags(), 0u);
}

TEST_F(CommonDataTest, StreamFormatCopyAndTagClear) {
    WaveFormat f{};
    ASSERT_TRUE(build_wave_format(48000, 16, 1, 2, kDefaultChannelMask, true, false, f));
    view.set_stream_format(f);
    // Compares the copy twice, at its raw offset and through the accessor, so both must agree on
    // where the 40 bytes lie.
    EXPECT_EQ(std::memcmp(block + 100, &f, 40), 0);
    EXPECT_EQ(std::memcmp(&f, &static_cast<const WaveFormat&>(view.stream_format()), 40), 0);
    // The tag is two bytes wide, at 100 and 101. A four-byte clear would also wipe the channel
    // count at 102.
    view.clear_stream_format_tag();
    EXPECT_EQ(block[100], 0);
    EXPECT_EQ(block[101], 0);
    EXPECT_EQ(block[102], 1) << "the channel count beside the tag stays";
}

}  // namespace
}  // namespace lumaduct::core
