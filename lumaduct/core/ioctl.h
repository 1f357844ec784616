// Decoding of the client channel's five IOCTLs from a METHOD_BUFFERED request: code, input bytes,
// output length and whether the caller is a 32-bit process. Also the checks of the values a
// client may set, so that every caller applies the same limits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "lumaduct/channel_contract.h"

namespace lumaduct::core {

struct IoctlCode {
    std::uint32_t device_type;
    std::uint32_t access;
    std::uint32_t function;
    std::uint32_t method;
};
constexpr IoctlCode split_ioctl_code(std::uint32_t code) {
    return {code >> 16, (code >> 14) & 0x3, (code >> 2) & 0xFFF, code & 0x3};
}

enum class ChannelCommand : std::uint8_t { GetCommonData, SetFormat, SetBufferFrames, RegisterEvent, Signal };

struct ChannelFormat {
    std::uint32_t sample_rate = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t channels = 0;
    std::uint32_t container_bytes = 0;
    std::uint32_t channel_mask = 0;

    friend bool operator==(const ChannelFormat&, const ChannelFormat&) = default;
};

struct ChannelRequest {
    ChannelCommand command = ChannelCommand::GetCommonData;
    // GetCommonData: bytes of the address the caller expects (4 or 8).
    std::uint32_t address_bytes = 0;
    ChannelFormat format;      // SetFormat
    std::uint32_t frames = 0;  // SetBufferFrames
    std::uint64_t handle = 0;  // RegisterEvent, zero-extended from a 32-bit caller
    std::uint32_t value = 0;   // Signal
};

// STATUS_SUCCESS with `out` filled, STATUS_INVALID_DEVICE_REQUEST for a short input, a wrong
// version or an unknown code, STATUS_BUFFER_TOO_SMALL when IOCTL_GET_COMMON_DATA's output cannot
// hold the caller's pointer.
NtStatus decode_channel_request(std::uint32_t code, const void* input, std::size_t input_bytes,
                                std::size_t output_bytes, bool caller_is_32bit, ChannelRequest& out);

// The limits of IOCTL_SET_FORMAT, including that the valid bits fit in the container.
NtStatus check_channel_format(const ChannelFormat& f);
// A zero channel mask stands for the default of the channel count.
ChannelFormat with_default_mask(ChannelFormat f);
// Bytes per frame of a channel format, in 64 bits.
constexpr std::uint64_t channel_block_align(const ChannelFormat& f) {
    return std::uint64_t{f.channels} * f.container_bytes;
}

}  // namespace lumaduct::core
