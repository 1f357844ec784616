/*
 * Tests how a device-control call on a channel becomes a request, and which formats a channel
 * accepts. Input buffers are rows of 32-bit words, the first being the version;
 * decode_channel_request weighs the code, both lengths and whether the caller is 32-bit, then
 * fills a ChannelRequest. The format rules are tested on their own, with check_channel_format
 * giving a status and with_default_mask filling in a missing channel mask. Most cases sit in
 * tables, where the row's name identifies a failure.
 */
#include "core/ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lumaduct::core {
namespace {

using namespace lumaduct::channel;

// Packs the words without gaps in the machine's own byte order, so input({1, 480}) is eight bytes
// with 480 at offset 4.
std::vector<std::uint8_t> input(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::size_t i = 0;
    for (std::uint32_t w : words) std::memcpy(bytes.data() + 4 * i++, &w, 4);
    return bytes;
}

TEST(IoctlCodes, SplitIntoTheirFields) {
    // Windows packs a control code as device type << 16, access << 14, function << 2 and method in
    // the low two bits. Here 0x22, 1, 0x901 and 0 make 0x226404.
    const IoctlCode get = split_ioctl_code(IOCTL_GET_COMMON_DATA);
    EXPECT_EQ(get.device_type, 0x22u);
    EXPECT_EQ(get.function, 0x901u);
    EXPECT_EQ(get.method, 0u);
    EXPECT_EQ(get.access, 1u);
    const IoctlCode signal = split_ioctl_code(IOCTL_SIGNAL);
    EXPECT_EQ(signal.function, 0x905u);
    EXPECT_EQ(signal.access, 2u);
}

TEST(DecodeChannelRequest, LengthsVersionsAndCallers) {
    struct Case {
        const char* name;
        std::uint32_t code;
        std::vector<std::uint8_t> in;
        std::size_t out_bytes;
        bool is_32bit;
        NtStatus status;
    };
    // The version, then the low and high halves of a 64-bit handle. A 32-bit caller sends only the
    // first two words.
    auto twelve = input({1, 0x1234, 0x5678});
    // Input that is too short counts as an invalid request, while too little room for the answer
    // has its own status. Sizes depend on the caller: the returned address takes 8 bytes or 4, and
    // an event handle makes the input 12 bytes or 8. Code 0x22A418 splits into function 0x906, one
    // past the signal's 0x905, and must be refused even though its input is well formed.
    const Case cases[] = {
        {"get common data, 64-bit, 8 bytes out", IOCTL_GET_COMMON_DATA, input({1}), 8, false, STATUS_SUCCESS},
        {"get common data, 64-bit, 4 bytes out", IOCTL_GET_COMMON_DATA, input({1}), 4, false, STATUS_BUFFER_TOO_SMALL},
        {"get common data, 32-bit, 4 bytes out", IOCTL_GET_COMMON_DATA, input({1}), 4, true, STATUS_SUCCESS},
        {"input under 4 bytes", IOCTL_GET_COMMON_DATA, {1, 0, 0}, 8, false, STATUS_INVALID_DEVICE_REQUEST},
        {"version 2", IOCTL_GET_COMMON_DATA, input({2}), 8, false, STATUS_INVALID_DEVICE_REQUEST},
        {"unknown code", 0x22A418, input({1, 0}), 8, false, STATUS_INVALID_DEVICE_REQUEST},
        {"set format with 24 bytes", IOCTL_SET_FORMAT, input({1, 48000, 16, 1, 2, 0}), 0, false, STATUS_SUCCESS},
        {"set format with 20 bytes", IOCTL_SET_FORMAT, input({1, 48000, 16, 1, 2}), 0, false,
         STATUS_INVALID_DEVICE_REQUEST},
        {"buffer frames with 8 bytes", IOCTL_SET_BUFFER_FRAMES, input({1, 480}), 0, false, STATUS_SUCCESS},
        {"buffer frames with 4 bytes", IOCTL_SET_BUFFER_FRAMES, input({1}), 0, false, STATUS_INVALID_DEVICE_REQUEST},
        {"register event, 64-bit, 12 bytes", IOCTL_REGISTER_EVENT, twelve, 0, false, STATUS_SUCCESS},
        {"register event, 64-bit, 8 bytes", IOCTL_REGISTER_EVENT, input({1, 0x1234}), 0, false,
         STATUS_INVALID_DEVICE_REQUEST},
        {"register event, 32-bit, 8 bytes", IOCTL_REGISTER_EVENT, input({1, 0x1234}), 0, true, STATUS_SUCCESS},
        {"signal with 8 bytes", IOCTL_SIGNAL, input({1, SIGNAL_DATA_WRITTEN}), 0, false, STATUS_SUCCESS},
        {"signal with 4 bytes", IOCTL_SIGNAL, input({1}), 0, false, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request for each row, so no row can lean on values decoded by an earlier one.
        ChannelRequest r;
        EXPECT_EQ(decode_channel_request(c.code, c.in.data(), c.in.size(), c.out_bytes, c.is_32bit, r), c.status);
    }
}

TEST(DecodeChannelRequest, CarriesTheValues) {
    // One request serves all the calls below, so each decode has to replace what the one before it
    // left.
    ChannelRequest r;
    auto format = input({1, 44100, 24, 2, 4, 3});
    ASSERT_EQ(decode_channel_request(IOCTL_SET_FORMAT, format.data(), format.size(), 0, false, r), STATUS_SUCCESS);
    EXPECT_EQ(r.command, ChannelCommand::SetFormat);
    EXPECT_EQ(r.format, (ChannelFormat{44100, 24, 2, 4, 3}));

    // The low half comes first in the buffer, so the words 0x89ABCDEF and 0x01234567 join into
    // 0x0123456789ABCDEF.
    auto event = input({1, 0x89ABCDEF, 0x01234567});
    ASSERT_EQ(decode_channel_request(IOCTL_REGISTER_EVENT, event.data(), event.size(), 0, false, r), STATUS_SUCCESS);
    EXPECT_EQ(r.handle, 0x0123456789ABCDEFull);
    // The same bytes as a 32-bit caller would send them: only the first eight count, and the upper
    // half of the earlier handle must be gone.
    ASSERT_EQ(decode_channel_request(IOCTL_REGISTER_EVENT, event.data(), 8, 0, true, r), STATUS_SUCCESS);
    EXPECT_EQ(r.handle, 0x89ABCDEFull);

    // Borrows the first word of the event buffer, which is version 1. The address size of 8
    // follows from the caller being 64-bit.
    ASSERT_EQ(decode_channel_request(IOCTL_GET_COMMON_DATA, event.data(), 4, 8, false, r), STATUS_SUCCESS);
    EXPECT_EQ(r.command, ChannelCommand::GetCommonData);
    EXPECT_EQ(r.address_bytes, 8u);

    // A value of 0 decodes without an error and is passed on as it is.
    auto signal = input({1, 0});
    ASSERT_EQ(decode_channel_request(IOCTL_SIGNAL, signal.data(), signal.size(), 0, false, r), STATUS_SUCCESS);
    EXPECT_EQ(r.command, ChannelCommand::Signal);
    EXPECT_EQ(r.value, 0u);
}

TEST(CheckChannelFormat, Limits) {
    struct Case {
        const char* name;
        ChannelFormat format;
        NtStatus status;
    };
    // Rows near a limit pin where it lies: 7,999 Hz fails and 8,000 passes, 8 channels pass and 9
    // fail. The sample must also fit its container: 24 bits exceed the 16 of a 2-byte container,
    // but 12 bits fit there without filling it. In the mask, bits 18 and 30 are refused while bit
    // 31 is allowed.
    const Case cases[] = {
        {"the program's format", {48000, 16, 1, 2, 0}, STATUS_SUCCESS},
        {"7,999 Hz", {7999, 16, 1, 2, 0}, STATUS_INVALID_PARAMETER},
        {"8,000 Hz", {8000, 16, 1, 2, 0}, STATUS_SUCCESS},
        {"384,001 Hz", {384001, 16, 1, 2, 0}, STATUS_INVALID_PARAMETER},
        {"7 bits", {48000, 7, 1, 1, 0}, STATUS_INVALID_PARAMETER},
        {"33 bits", {48000, 33, 1, 4, 0}, STATUS_INVALID_PARAMETER},
        {"0 channels", {48000, 16, 0, 2, 0}, STATUS_INVALID_PARAMETER},
        {"9 channels", {48000, 16, 9, 2, 0}, STATUS_INVALID_PARAMETER},
        {"8 channels", {48000, 16, 8, 2, 0}, STATUS_SUCCESS},
        {"0-byte container", {48000, 8, 1, 0, 0}, STATUS_INVALID_PARAMETER},
        {"5-byte container", {48000, 16, 1, 5, 0}, STATUS_INVALID_PARAMETER},
        {"mask bit 30", {48000, 16, 1, 2, 0x40000000}, STATUS_INVALID_PARAMETER},
        {"mask bit 18", {48000, 16, 1, 2, 0x40000}, STATUS_INVALID_PARAMETER},
        {"mask bit 31 is allowed", {48000, 16, 1, 2, 0x80000000}, STATUS_SUCCESS},
        {"24 bits in a 2-byte container", {48000, 24, 1, 2, 0}, STATUS_INVALID_PARAMETER},
        {"32 bits in a 3-byte container", {48000, 32, 1, 3, 0}, STATUS_INVALID_PARAMETER},
        {"24 bits in a 4-byte container", {48000, 24, 1, 4, 0}, STATUS_SUCCESS},
        {"12 bits in a 2-byte container", {48000, 12, 1, 2, 0}, STATUS_SUCCESS},
    };
    for (const auto& c : cases) EXPECT_EQ(check_channel_format(c.format), c.status) << c.name;
}

// Only mono and stereo have a default: 4 is the front centre speaker, 3 is front left plus front
// right. Three channels keep a mask of 0, and a mask that is already set stays as given.
TEST(CheckChannelFormat, ZeroMaskTakesTheDefault) {
    EXPECT_EQ(with_default_mask({48000, 16, 2, 2, 0}).channel_mask, 3u);
    EXPECT_EQ(with_default_mask({48000, 16, 1, 2, 0}).channel_mask, 4u);
    EXPECT_EQ(with_default_mask({48000, 16, 3, 2, 0}).channel_mask, 0u);
    EXPECT_EQ(with_default_mask({48000, 16, 2, 2, 0x80000000}).channel_mask, 0x80000000u);
    // One frame is channels times container bytes, 8 * 4 = 32; the 16 valid bits do not enter into
    // it.
    EXPECT_EQ(channel_block_align({48000, 16, 8, 4, 0}), 32u);
}

}  // namespace
}  // namespace lumaduct::core
