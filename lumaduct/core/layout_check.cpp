// The sizes and offsets Windows gives these structures on x64 and, where a pointer or a 64-bit
// member moves them, on 32-bit x86 (the second figure of `BY_WIDTH`). Compiled in every build,
// the 32-bit image's included, so a change to a declaration that would break the wire or the
// kernel ABI stops the build.
#include <cstddef>

#include "core/common_data.h"
#include "core/ks_types.h"

namespace lumaduct::core {
namespace {

// The type's name is put into the message, so a failed build names the structure. All these macros
// are undefined again at the end.
#define LUMADUCT_CHECK_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define LUMADUCT_CHECK_OFFSET(type, member, offset) \
    static_assert(offsetof(type, member) == (offset), #type "." #member " offset")
#define LUMADUCT_CHECK_ALIGN(type, align) static_assert(alignof(type) == (align), #type " alignment")
// A constant expression, not an #if, so it can stand inside a static_assert; both figures must
// compile in both builds.
#define BY_WIDTH(x64, x86) (sizeof(void*) == 8 ? (x64) : (x86))
// BY_WIDTH takes any pointer size other than 8 for x86, so another width has to be stopped here.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4, "a 64-bit or a 32-bit build");

// Checked first because many of the later figures are built from it.
LUMADUCT_CHECK_SIZE(Guid, 16);

// 18, not 20: this fails if the pack(1) around the declaration is lost.
LUMADUCT_CHECK_SIZE(WaveFormatEx, 18);
LUMADUCT_CHECK_OFFSET(WaveFormatEx, channels, 2);
LUMADUCT_CHECK_OFFSET(WaveFormatEx, samples_per_sec, 4);
LUMADUCT_CHECK_OFFSET(WaveFormatEx, avg_bytes_per_sec, 8);
LUMADUCT_CHECK_OFFSET(WaveFormatEx, block_align, 12);
LUMADUCT_CHECK_OFFSET(WaveFormatEx, bits_per_sample, 14);
LUMADUCT_CHECK_OFFSET(WaveFormatEx, extra_size, 16);

LUMADUCT_CHECK_SIZE(WaveFormatExtensible, 40);
// Directly behind the 18-byte header; with 2 bytes here the mask lands on 20 and the Guid on 24.
LUMADUCT_CHECK_OFFSET(WaveFormatExtensible, valid_bits, 18);
LUMADUCT_CHECK_OFFSET(WaveFormatExtensible, channel_mask, 20);
LUMADUCT_CHECK_OFFSET(WaveFormatExtensible, sub_format, 24);

// 16 + 4 + 4, so the 8-byte alignment adds no tail.
LUMADUCT_CHECK_SIZE(KsIdentifier, 24);
LUMADUCT_CHECK_OFFSET(KsIdentifier, id, 16);
LUMADUCT_CHECK_OFFSET(KsIdentifier, flags, 20);
// 24 for the property header and two 32-bit words.
LUMADUCT_CHECK_SIZE(KsPPin, 32);
LUMADUCT_CHECK_OFFSET(KsPPin, pin_id, 24);
LUMADUCT_CHECK_SIZE(KsPNode, 32);
LUMADUCT_CHECK_OFFSET(KsPNode, node_id, 24);

// On x64 the handle is aligned to 8 and ends at 64, and the 8-byte priority makes 72. On x86 the
// handle follows pin_id at 52 and the priority ends at 64.
LUMADUCT_CHECK_SIZE(KsPinConnect, BY_WIDTH(72, 64));
LUMADUCT_CHECK_OFFSET(KsPinConnect, medium, 24);
LUMADUCT_CHECK_OFFSET(KsPinConnect, pin_id, 48);
LUMADUCT_CHECK_OFFSET(KsPinConnect, pin_to_handle, BY_WIDTH(56, 52));
LUMADUCT_CHECK_OFFSET(KsPinConnect, priority, BY_WIDTH(64, 56));

// No pointer or 64-bit member is in it, so one figure serves both widths.
LUMADUCT_CHECK_SIZE(KsDataFormat, 64);
LUMADUCT_CHECK_OFFSET(KsDataFormat, flags, 4);
LUMADUCT_CHECK_OFFSET(KsDataFormat, sample_size, 8);
LUMADUCT_CHECK_OFFSET(KsDataFormat, major_format, 16);
LUMADUCT_CHECK_OFFSET(KsDataFormat, sub_format, 32);
LUMADUCT_CHECK_OFFSET(KsDataFormat, specifier, 48);

// Five words after the 64-byte range end at 84; the last 4 bytes are padding. An array or copy
// sized by adding up the members would come out short.
LUMADUCT_CHECK_SIZE(KsDataRangeAudio, 88);
LUMADUCT_CHECK_OFFSET(KsDataRangeAudio, maximum_channels, 64);
LUMADUCT_CHECK_OFFSET(KsDataRangeAudio, minimum_bits_per_sample, 68);
LUMADUCT_CHECK_OFFSET(KsDataRangeAudio, maximum_bits_per_sample, 72);
LUMADUCT_CHECK_OFFSET(KsDataRangeAudio, minimum_sample_frequency, 76);
LUMADUCT_CHECK_OFFSET(KsDataRangeAudio, maximum_sample_frequency, 80);

LUMADUCT_CHECK_SIZE(KsPinDescriptor, BY_WIDTH(88, 48));
// Needed besides the size: on x86 the twelve 4-byte members already make 48, a multiple of 8, so
// dropping the alignas would not change the size there.
LUMADUCT_CHECK_ALIGN(KsPinDescriptor, 8);
LUMADUCT_CHECK_OFFSET(KsPinDescriptor, data_ranges, BY_WIDTH(40, 20));
// Three count and pointer pairs come before it: 3 * 16 = 48 on x64, 3 * 8 = 24 on x86.
LUMADUCT_CHECK_OFFSET(KsPinDescriptor, data_flow, BY_WIDTH(48, 24));
LUMADUCT_CHECK_OFFSET(KsPinDescriptor, category, BY_WIDTH(56, 32));
// On x64 the count at 72 is padded so that the pointer comes at 80; on x86 the two stand side by
// side.
LUMADUCT_CHECK_OFFSET(KsPinDescriptor, constrained_data_ranges_count, BY_WIDTH(72, 40));
LUMADUCT_CHECK_OFFSET(KsPinDescriptor, constrained_data_ranges, BY_WIDTH(80, 44));

LUMADUCT_CHECK_SIZE(KsMultipleItem, 8);
LUMADUCT_CHECK_SIZE(KsAttribute, 24);
// 8 is where the Guid follows the two header words.
LUMADUCT_CHECK_OFFSET(KsAttribute, attribute, 8);

// describe_property stores at fixed offsets, 8 for the set and 32 for the member lists, which must
// agree with these figures.
LUMADUCT_CHECK_SIZE(KsPropertyDescription, 40);
LUMADUCT_CHECK_OFFSET(KsPropertyDescription, prop_type_set, 8);
LUMADUCT_CHECK_OFFSET(KsPropertyDescription, members_list_count, 32);

// Seven 32-bit fields without a gap.
LUMADUCT_CHECK_SIZE(KsJackDescription, 28);
LUMADUCT_CHECK_OFFSET(KsJackDescription, connection_type, 8);
LUMADUCT_CHECK_OFFSET(KsJackDescription, is_connected, 24);

LUMADUCT_CHECK_SIZE(KsAudioPosition, 16);
LUMADUCT_CHECK_SIZE(KsRtAudioHwLatency, 12);
// On x86 the members end at 28 and are rounded up to 32. This holds only where 64-bit integers are
// aligned to 8, as Windows does; a target that aligns them to 4 stops here.
LUMADUCT_CHECK_SIZE(KsRtAudioHwRegister, BY_WIDTH(40, 32));
LUMADUCT_CHECK_OFFSET(KsRtAudioHwRegister, width, BY_WIDTH(8, 4));
LUMADUCT_CHECK_OFFSET(KsRtAudioHwRegister, numerator, BY_WIDTH(16, 8));
LUMADUCT_CHECK_OFFSET(KsRtAudioHwRegister, denominator, BY_WIDTH(24, 16));
LUMADUCT_CHECK_OFFSET(KsRtAudioHwRegister, accuracy, BY_WIDTH(32, 24));
LUMADUCT_CHECK_SIZE(KsAudioPresentationPosition, 16);

namespace cd = channel::common_data;
// From here on the figures are the constants of the channel contract, so the structure and the
// published offsets cannot drift apart. A member that is moved or inserted needs its constant
// changed too.
LUMADUCT_CHECK_SIZE(CommonDataLayout, cd::kSize);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, request_flags, cd::kRequestFlags);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, sample_rate, cd::kSampleRate);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, bits_per_sample, cd::kBitsPerSample);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, channels, cd::kChannels);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, container_bytes, cd::kContainerBytes);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, channel_mask, cd::kChannelMask);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, data_buffer_bytes, cd::kDataBufferBytes);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, client_buffer_frames, cd::kClientBufferFrames);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, stream_present, cd::kStreamPresent);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, endpoint_packet_errors, cd::kEndpointPacketErrors);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, stream_flags, cd::kStreamFlags);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, stream_format, cd::kStreamFormat);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, ks_state, cd::kKsState);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, buffer_frames, cd::kBufferFrames);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, client_free_frames, cd::kClientFreeFrames);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, total_frames, cd::kTotalFrames);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, stream_position, cd::kStreamPosition);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, reserved_counter, cd::kReservedCounter);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, stream_packet_errors, cd::kStreamPacketErrors);
// Compared with the same constant in both builds, so the place of this member must not depend on
// the width of a pointer.
LUMADUCT_CHECK_OFFSET(CommonDataLayout, client_data_address, cd::kClientDataAddress);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, client_write_frame, cd::kClientWriteFrame);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, client_write_byte, cd::kClientWriteByte);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, reply_status, cd::kReplyStatus);
LUMADUCT_CHECK_OFFSET(CommonDataLayout, connected, cd::kConnected);

#undef LUMADUCT_CHECK_SIZE
#undef LUMADUCT_CHECK_OFFSET
#undef LUMADUCT_CHECK_ALIGN
#undef BY_WIDTH

}  // namespace
}  // namespace lumaduct::core
