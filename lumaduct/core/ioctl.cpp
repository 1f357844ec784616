/*
 * Turns a raw client IOCTL into a typed ChannelRequest and holds the range rules for the format
 * such a request can carry. decode_channel_request looks only at lengths, the version word and the
 * code, so the format values it hands on are still exactly what the client sent.
 * check_channel_format is the step that judges them, and with_default_mask then fills in a zero
 * mask, which the check lets through. No state is kept between calls.
 */
#include "core/ioctl.h"

#include "core/bytes.h"
#include "core/wave_format.h"

namespace lumaduct::core {

NtStatus decode_channel_request(std::uint32_t code, const void* input, std::size_t input_bytes,
                                std::size_t output_bytes, bool caller_is_32bit, ChannelRequest& out) {
    using namespace channel;
    // The null and length tests must stay in front of load_u32, which reads the first four bytes.
    if (input == nullptr || input_bytes < 4 || load_u32(input, 0) != kIoctlVersion) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Built locally and copied out at the end, so a failed decode leaves the caller's `out` as it
    // was.
    ChannelRequest r;
    switch (code) {
        case IOCTL_GET_COMMON_DATA:
            r.command = ChannelCommand::GetCommonData;
            r.address_bytes = caller_is_32bit ? 4 : 8;
            if (output_bytes < r.address_bytes) return STATUS_BUFFER_TOO_SMALL;
            break;
        case IOCTL_SET_FORMAT:
            if (input_bytes < kSetFormatInputBytes) return STATUS_INVALID_DEVICE_REQUEST;
            r.command = ChannelCommand::SetFormat;
            // The initialisers are positional: they must follow the member order of ChannelFormat.
            r.format = {load_u32(input, 4), load_u32(input, 8), load_u32(input, 12), load_u32(input, 16),
                        load_u32(input, 20)};
            break;
        case IOCTL_SET_BUFFER_FRAMES:
            if (input_bytes < kSetBufferFramesInputBytes) return STATUS_INVALID_DEVICE_REQUEST;
            r.command = ChannelCommand::SetBufferFrames;
            r.frames = load_u32(input, 4);
            break;
        case IOCTL_REGISTER_EVENT:
            r.command = ChannelCommand::RegisterEvent;
            if (caller_is_32bit) {
                if (input_bytes < kRegisterEventInputBytes32) return STATUS_INVALID_DEVICE_REQUEST;
                r.handle = load_u32(input, 4);
            } else {
                if (input_bytes < kRegisterEventInputBytes64) return STATUS_INVALID_DEVICE_REQUEST;
                // The handle follows the version word without padding, at offset 4 for both caller
                // widths; only its length differs.
                r.handle = load_u64(input, 4);
            }
            break;
        case IOCTL_SIGNAL:
            if (input_bytes < kSignalInputBytes) return STATUS_INVALID_DEVICE_REQUEST;
            r.command = ChannelCommand::Signal;
            r.value = load_u32(input, 4);
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    out = r;
    return STATUS_SUCCESS;
}

NtStatus check_channel_format(const ChannelFormat& f) {
    using namespace channel;
    if (f.sample_rate < kMinSampleRate || f.sample_rate > kMaxSampleRate) return STATUS_INVALID_PARAMETER;
    if (f.bits_per_sample < kMinBitsPerSample || f.bits_per_sample > kMaxBitsPerSample) {
        return STATUS_INVALID_PARAMETER;
    }
    if (f.channels < kMinChannels || f.channels > kMaxChannels) return STATUS_INVALID_PARAMETER;
    if (f.container_bytes < kMinContainerBytes || f.container_bytes > kMaxContainerBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((f.channel_mask & kForbiddenChannelMaskBits) != 0) return STATUS_INVALID_PARAMETER;
    // Samples wider than their container cannot be described by any wave format.
    if (f.bits_per_sample > f.container_bytes * 8) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

ChannelFormat with_default_mask(ChannelFormat f) {
    // Relies on f.channels, so check the format first.
    if (f.channel_mask == 0) f.channel_mask = default_channel_mask(f.channels);
    return f;
}

}  // namespace lumaduct::core
