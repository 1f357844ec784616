// The driver's one set of declarations of the Windows wave and kernel-streaming structures and
// identifiers, with the layout Windows gives them on x64: the core parses and writes them, and
// both driver builds reach them under their Windows names through decls/ks.h. layout_check.cpp
// pins sizes and offsets; lumaduct/nt/layout_check_nt.cpp compares them with the toolchain's own
// headers.
#pragma once

// Where the Windows headers are included first, their macros of the same names and values stand
// in for the constants below.
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace lumaduct::core {

#ifndef WAVE_FORMAT_PCM
inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
#endif
#ifndef WAVE_FORMAT_IEEE_FLOAT
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
#endif
#ifndef WAVE_FORMAT_EXTENSIBLE
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
#endif

#pragma pack(push, 1)
// Packed to 1 byte: natural alignment would round the 18 bytes up to 20 and move every field that
// follows it in WaveFormatExtensible.
struct WaveFormatEx {
    std::uint16_t format_tag;
    std::uint16_t channels;
    std::uint32_t samples_per_sec;
    // For PCM this is samples_per_sec * block_align: 48000 frames of 4 bytes give 192000.
    std::uint32_t avg_bytes_per_sec;
    // Bytes of one frame over all channels: 2 channels of 16 bits give 4.
    std::uint16_t block_align;
    std::uint16_t bits_per_sample;
    // Bytes that follow this structure, not counting itself: 22 for a WaveFormatExtensible, which
    // is 40 - 18.
    std::uint16_t extra_size;
};

// Used when format_tag is WAVE_FORMAT_EXTENSIBLE; the real sample type is then in sub_format
// rather than in the tag.
struct WaveFormatExtensible {
    WaveFormatEx format;
    // Here format.bits_per_sample is the container width and this the part in use, such as 24
    // valid bits in a 32-bit container.
    std::uint16_t valid_bits;  // union with samples per block / reserved
    std::uint32_t channel_mask;
    Guid sub_format;
};
#pragma pack(pop)

// KSIDENTIFIER: a set, an id and flags, aligned like its LONGLONG alternative.
struct alignas(8) KsIdentifier {
    // An id has a meaning only within its set, so both have to be compared.
    Guid set;
    std::uint32_t id;
    // For a property request these are the KSPROPERTY_TYPE_* bits, for an event request the
    // KSEVENT_TYPE_* bits.
    std::uint32_t flags;
};
using KsProperty = KsIdentifier;
using KsEvent = KsIdentifier;
using KsPinInterface = KsIdentifier;
using KsPinMedium = KsIdentifier;

// The property header comes first, so a pointer to the whole request can also be read as a plain
// KsProperty. `reserved` fills the 4 bytes that 8-byte alignment would otherwise add as padding.
struct KsPPin {
    KsProperty property;
    std::uint32_t pin_id;
    std::uint32_t reserved;
};

// Has the same shape as KsPPin, so only the property set and id tell whether the word at offset 24
// is a pin or a node.
struct KsPNode {
    KsProperty property;
    std::uint32_t node_id;
    std::uint32_t reserved;
};

struct KsPriority {
    std::uint32_t priority_class;
    std::uint32_t priority_sub_class;
};

struct KsPinConnect {
    KsPinInterface interface_;
    KsPinMedium medium;
    std::uint32_t pin_id;
    // Pointer-sized, so its offset depends on the build: 56 on x64, after 4 bytes of padding, and
    // 52 on x86.
    void* pin_to_handle;
    KsPriority priority;
};

// Four 32-bit words and three Guids make 64 bytes, which is already a multiple of 8, so a format
// block placed behind it starts at offset 64.
struct alignas(8) KsDataFormat {
    // Counts the whole block with whatever follows the header: 64 + 18 = 82 with a plain
    // WaveFormatEx, 64 + 40 = 104 with the extensible form.
    std::uint32_t format_size;
    std::uint32_t flags;
    std::uint32_t sample_size;
    std::uint32_t reserved;
    Guid major_format;
    Guid sub_format;
    Guid specifier;
};
using KsDataRange = KsDataFormat;

// The members end at 84 bytes, and the 8-byte alignment taken over from data_range rounds the size
// to 88. A range in a table needs its format_size to cover this larger structure, not just the
// 64-byte header.
struct KsDataRangeAudio {
    KsDataRange data_range;
    std::uint32_t maximum_channels;
    std::uint32_t minimum_bits_per_sample;
    std::uint32_t maximum_bits_per_sample;
    std::uint32_t minimum_sample_frequency;
    std::uint32_t maximum_sample_frequency;
};

// The descriptor of a filter's pin, as the port class library reads it.
enum KsPinDataFlow : int { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
// The numbers are part of the kernel ABI. BOTH equals SINK | SOURCE, but BRIDGE is a value of its
// own, for a pin that ends in hardware and takes no streaming client.
enum KsPinCommunication : int {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4
};

// Windows puts the last two members in a union with a 64-bit integer; as plain members they
// have the same offsets and size, and descriptor tables can initialise them in order. The union
// also aligns the whole to 8 bytes, which on 32-bit x86 no pointer does.
struct alignas(8) KsPinDescriptor {
    // On x64 each count is followed by 4 bytes of padding, so a count and its pointer take 16
    // bytes; on x86 they take 8.
    std::uint32_t interfaces_count;
    const KsPinInterface* interfaces;
    std::uint32_t mediums_count;
    const KsPinMedium* mediums;
    std::uint32_t data_ranges_count;
    // An array of pointers, not of ranges, because entries differ in length: a KsDataRange has 64
    // bytes, a KsDataRangeAudio 88.
    const KsDataRange* const* data_ranges;
    KsPinDataFlow data_flow;
    KsPinCommunication communication;
    const Guid* category;
    const Guid* name;
    std::uint32_t constrained_data_ranges_count;
    KsDataRange** constrained_data_ranges;
};

// Header in front of a list; `size` includes these 8 bytes. Two KsJackDescription items give 8 + 2
// * 28 = 64 with a count of 2.
struct KsMultipleItem {
    std::uint32_t size;
    std::uint32_t count;
};

struct alignas(8) KsAttribute {
    std::uint32_t size;
    std::uint32_t flags;
    Guid attribute;
};

// The reply to a basic-support request. describe_property writes it by byte offset instead of
// through this type, so a change here has to be matched there.
struct KsPropertyDescription {
    std::uint32_t access_flags;
    std::uint32_t description_size;
    KsIdentifier prop_type_set;
    std::uint32_t members_list_count;
    std::uint32_t reserved;
};

struct KsJackDescription {
    std::uint32_t channel_mapping;
    std::uint32_t color;
    std::uint32_t connection_type;
    std::uint32_t geo_location;
    std::uint32_t gen_location;
    std::uint32_t port_connection;
    // A Windows BOOL, hence 32 bits; a C++ bool would turn the last three bytes of the structure
    // into padding.
    std::int32_t is_connected;
};

// Both offsets are in bytes, not frames.
struct KsAudioPosition {
    std::uint64_t play_offset;
    std::uint64_t write_offset;
};

struct KsRtAudioHwLatency {
    // In bytes, while the two delays below are in units of 100 ns.
    std::uint32_t fifo_size;
    std::uint32_t chipset_delay;
    std::uint32_t codec_delay;
};

// The 64-bit members start on multiples of 8, which leaves a gap after `width` on x64 and padding
// after `accuracy` on both widths.
struct KsRtAudioHwRegister {
    void* register_address;
    std::uint32_t width;
    std::uint64_t numerator;
    std::uint64_t denominator;
    std::uint32_t accuracy;
};

// The position counts frames, unlike KsAudioPosition, and is paired with the performance counter
// value it belongs to.
struct KsAudioPresentationPosition {
    std::uint64_t position_in_blocks;
    std::uint64_t qpc_position;
};

// Property request verbs (KSPROPERTY_TYPE_*).
#ifndef KSPROPERTY_TYPE_GET
inline constexpr std::uint32_t KSPROPERTY_TYPE_GET = 0x1;
#endif
#ifndef KSPROPERTY_TYPE_SET
// Verbs are single bits that can arrive together with others, so test them with &, as
// get_cpu_resources does, and not by equality.
inline constexpr std::uint32_t KSPROPERTY_TYPE_SET = 0x2;
#endif
#ifndef KSPROPERTY_TYPE_BASICSUPPORT
inline constexpr std::uint32_t KSPROPERTY_TYPE_BASICSUPPORT = 0x200;
#endif
#ifndef KSPROPERTY_TYPE_TOPOLOGY
// A modifier that marks a request to a node; it comes on top of a verb.
inline constexpr std::uint32_t KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;
#endif

#ifndef KSEVENT_TYPE_ENABLE
inline constexpr std::uint32_t KSEVENT_TYPE_ENABLE = 0x1;
#endif
#ifndef KSEVENT_TYPE_ONESHOT
inline constexpr std::uint32_t KSEVENT_TYPE_ONESHOT = 0x2;
#endif
#ifndef KSEVENT_TYPE_BASICSUPPORT
// Has the same value as the property flag, but belongs to the flags of an event request.
inline constexpr std::uint32_t KSEVENT_TYPE_BASICSUPPORT = 0x200;
#endif
#ifndef KSFILTER_NODE
// Stands for the filter itself where a node number is expected, so no real node can have this
// number.
inline constexpr std::uint32_t KSFILTER_NODE = 0xFFFFFFFF;
#endif

// Ids are unique only inside their set: KSPROPERTY_PIN_DATARANGES and
// KSPROPERTY_AUDIO_CHANNEL_CONFIG are both 3.
inline constexpr std::uint32_t KSPROPERTY_PIN_DATARANGES = 3;
inline constexpr std::uint32_t KSPROPERTY_PIN_DATAINTERSECTION = 4;
inline constexpr std::uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
inline constexpr std::uint32_t KSPROPERTY_AUDIO_CHANNEL_CONFIG = 3;
inline constexpr std::uint32_t KSPROPERTY_AUDIO_CPU_RESOURCES = 33;
inline constexpr std::uint32_t KSPROPERTY_JACK_DESCRIPTION = 1;
inline constexpr std::uint32_t KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU = 0;
// Zero is a real event id here, so it cannot double as "no event".
inline constexpr std::uint32_t KSEVENT_PINCAPS_FORMATCHANGE = 0;
inline constexpr std::uint32_t KSEVENT_PINCAPS_JACKINFOCHANGE = 1;

#ifndef KSDATAFORMAT_ATTRIBUTES
// A bit of KsDataFormat::flags saying that an attribute list, a KsMultipleItem with its
// KsAttribute entries, follows the format.
inline constexpr std::uint32_t KSDATAFORMAT_ATTRIBUTES = 0x2;
#endif
#ifndef KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM
inline constexpr std::uint32_t KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x200;
#endif
#ifndef IOCTL_KS_PROPERTY
// split_ioctl_code gives device type 0x2F, access 0, function 0 and method 3, which is
// METHOD_NEITHER: unlike the client channel's buffered requests, the I/O manager does not copy the
// caller's buffers.
inline constexpr std::uint32_t IOCTL_KS_PROPERTY = 0x2F0003;
#endif
// 16 bits wide as in a VARTYPE; describe_property widens it to the 32-bit id field.
inline constexpr std::uint16_t VT_UI4 = 19;

// The values rise from idle to running, and a stream passes through the states between on its way
// up or down.
enum KsState : int { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

inline constexpr Guid KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The first field is the wave format tag, here WAVE_FORMAT_PCM, and the rest is the tail shared
// with the IEEE float subtype, whose first field is 3.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Has a different tail, so it does not map back to a wave format tag.
inline constexpr Guid KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// The specifier decides what follows the 64-byte header. With this one a buffer description stands
// before the wave format, so it cannot be parsed at the offset used for
// KSDATAFORMAT_SPECIFIER_WAVEFORMATEX.
inline constexpr Guid KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr Guid KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSPROPSETID_Pin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr Guid KSPROPSETID_Audio = {
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr Guid KSPROPSETID_Jack = {0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
inline constexpr Guid KSEVENTSETID_PinCapsChange = {
    0xDD4F192E, 0x3B78, 0x49AD, {0xA5, 0x34, 0x2C, 0x31, 0x5B, 0x82, 0x20, 0x00}};
inline constexpr Guid KSPROPTYPESETID_General = {
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
// Goes into KsAttribute::attribute; the processing mode Guid, such as one of the two below,
// follows the attribute header.
inline constexpr Guid KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
inline constexpr Guid AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
inline constexpr Guid AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};

// Categories and node types of filters, pins and nodes.
inline constexpr Guid KSCATEGORY_AUDIO = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSCATEGORY_TOPOLOGY = {
    0xDDA54A40, 0x1E4C, 0x11D1, {0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00}};
inline constexpr Guid KSCATEGORY_CAPTURE = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Differs from KSCATEGORY_CAPTURE only in the last digit of the first field.
inline constexpr Guid KSCATEGORY_RENDER = {
    0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSCATEGORY_REALTIME = {
    0xEB115FFC, 0x10C8, 0x4964, {0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F}};
inline constexpr Guid KSNODETYPE_MICROPHONE = {
    0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Differs from KSNODETYPE_MICROPHONE in a single digit, 1CE1 against 1BE1, so take care when
// copying either.
inline constexpr Guid KSNODETYPE_SPEAKER = {
    0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr Guid KSNODETYPE_ADC = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr Guid KSNODETYPE_DAC = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr Guid PINNAME_CAPTURE = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

}  // namespace lumaduct::core
