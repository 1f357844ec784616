// Compares the driver's own declarations of Windows structures and identifiers with the
// toolchain's Windows headers: sizes, member offsets and GUID values. The user-mode headers are
// used because mmreg.h and ksmedia.h need window types; these structures are the same in kernel
// mode. Nothing here is linked into the image.
#include <cstddef>

#include "core/common_data.h"
#include "core/ks_types.h"

namespace ours = lumaduct::core;

// Taken before the Windows headers define macros of the same names.
namespace before {
// These are constexpr copies under names the Windows headers do not use, so the assertions below
// can still reach the driver's values once the original names have become macros.
constexpr ours::Guid type_audio = ours::KSDATAFORMAT_TYPE_AUDIO;
constexpr ours::Guid subtype_pcm = ours::KSDATAFORMAT_SUBTYPE_PCM;
constexpr ours::Guid subtype_float = ours::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
constexpr ours::Guid subtype_analog = ours::KSDATAFORMAT_SUBTYPE_ANALOG;
constexpr ours::Guid specifier_wave = ours::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
constexpr ours::Guid specifier_dsound = ours::KSDATAFORMAT_SPECIFIER_DSOUND;
constexpr ours::Guid specifier_none = ours::KSDATAFORMAT_SPECIFIER_NONE;
constexpr ours::Guid propset_pin = ours::KSPROPSETID_Pin;
constexpr ours::Guid propset_audio = ours::KSPROPSETID_Audio;
constexpr ours::Guid proptype_general = ours::KSPROPTYPESETID_General;
constexpr ours::Guid category_audio = ours::KSCATEGORY_AUDIO;
constexpr ours::Guid category_topology = ours::KSCATEGORY_TOPOLOGY;
constexpr ours::Guid category_capture = ours::KSCATEGORY_CAPTURE;
constexpr ours::Guid category_render = ours::KSCATEGORY_RENDER;
constexpr ours::Guid category_realtime = ours::KSCATEGORY_REALTIME;
constexpr ours::Guid node_microphone = ours::KSNODETYPE_MICROPHONE;
constexpr ours::Guid node_speaker = ours::KSNODETYPE_SPEAKER;
constexpr ours::Guid node_adc = ours::KSNODETYPE_ADC;
constexpr ours::Guid node_dac = ours::KSNODETYPE_DAC;
constexpr ours::Guid pin_capture = ours::PINNAME_CAPTURE;
// Property numbers are plain integers, compared directly at the end of the file instead of through
// SAME_GUID.
constexpr std::uint32_t pin_dataranges = ours::KSPROPERTY_PIN_DATARANGES;
constexpr std::uint32_t pin_proposedataformat = ours::KSPROPERTY_PIN_PROPOSEDATAFORMAT;
constexpr std::uint32_t audio_channel_config = ours::KSPROPERTY_AUDIO_CHANNEL_CONFIG;
constexpr std::uint32_t audio_cpu_resources = ours::KSPROPERTY_AUDIO_CPU_RESOURCES;
}  // namespace before

// clang-format off
#include <windows.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>
// clang-format on

namespace {

// The first name is looked up in the driver's namespace and the second among the Windows types.
// Equal sizes alone would not reveal two swapped members of the same width, hence the offset
// checks beside them.
#define SAME_SIZE(mine, theirs) static_assert(sizeof(ours::mine) == sizeof(theirs), #mine " size differs")
// Takes two member names because the driver spells its members differently from Windows.
#define SAME_OFFSET(mine, m, theirs, t) \
    static_assert(offsetof(ours::mine, m) == offsetof(theirs, t), #mine "." #m " offset differs")

SAME_SIZE(Guid, GUID);
// The Windows structure is packed to single bytes: 2+2+4+4+2+2+2 = 18. With natural alignment it
// would be padded to 20, and what follows it would move.
SAME_SIZE(WaveFormatEx, WAVEFORMATEX);
SAME_OFFSET(WaveFormatEx, channels, WAVEFORMATEX, nChannels);
SAME_OFFSET(WaveFormatEx, samples_per_sec, WAVEFORMATEX, nSamplesPerSec);
SAME_OFFSET(WaveFormatEx, avg_bytes_per_sec, WAVEFORMATEX, nAvgBytesPerSec);
SAME_OFFSET(WaveFormatEx, block_align, WAVEFORMATEX, nBlockAlign);
SAME_OFFSET(WaveFormatEx, bits_per_sample, WAVEFORMATEX, wBitsPerSample);
SAME_OFFSET(WaveFormatEx, extra_size, WAVEFORMATEX, cbSize);

SAME_SIZE(WaveFormatExtensible, WAVEFORMATEXTENSIBLE);
// Samples is a union of 16-bit members directly after the 18-byte base, so the mask falls at 20,
// the GUID at 24 and the whole at 40 bytes.
SAME_OFFSET(WaveFormatExtensible, valid_bits, WAVEFORMATEXTENSIBLE, Samples);
SAME_OFFSET(WaveFormatExtensible, channel_mask, WAVEFORMATEXTENSIBLE, dwChannelMask);
SAME_OFFSET(WaveFormatExtensible, sub_format, WAVEFORMATEXTENSIBLE, SubFormat);

SAME_SIZE(KsIdentifier, KSIDENTIFIER);
// The LONGLONG in the Windows union raises the alignment to 8. The size, 16+4+4 = 24, is the same
// either way, so only this line would notice its loss.
static_assert(alignof(ours::KsIdentifier) == alignof(KSIDENTIFIER));
SAME_OFFSET(KsIdentifier, id, KSIDENTIFIER, Id);
SAME_OFFSET(KsIdentifier, flags, KSIDENTIFIER, Flags);
SAME_SIZE(KsPPin, KSP_PIN);
SAME_OFFSET(KsPPin, pin_id, KSP_PIN, PinId);
SAME_SIZE(KsPNode, KSP_NODE);
SAME_OFFSET(KsPNode, node_id, KSP_NODE, NodeId);

SAME_SIZE(KsPinConnect, KSPIN_CONNECT);
SAME_OFFSET(KsPinConnect, medium, KSPIN_CONNECT, Medium);
SAME_OFFSET(KsPinConnect, pin_id, KSPIN_CONNECT, PinId);
// The handle's width decides what follows. On x64 the two identifiers and the pin number end at
// 52, padding moves the handle to 56, the priority starts at 64 and the total is 72.
SAME_OFFSET(KsPinConnect, pin_to_handle, KSPIN_CONNECT, PinToHandle);
SAME_OFFSET(KsPinConnect, priority, KSPIN_CONNECT, Priority);

SAME_SIZE(KsDataFormat, KSDATAFORMAT);
// As with KsIdentifier, 4*4 + 3*16 = 64 bytes would look right without the 8-byte alignment, which
// the audio range below inherits.
static_assert(alignof(ours::KsDataFormat) == alignof(KSDATAFORMAT));
SAME_OFFSET(KsDataFormat, flags, KSDATAFORMAT, Flags);
SAME_OFFSET(KsDataFormat, sample_size, KSDATAFORMAT, SampleSize);
SAME_OFFSET(KsDataFormat, major_format, KSDATAFORMAT, MajorFormat);
SAME_OFFSET(KsDataFormat, sub_format, KSDATAFORMAT, SubFormat);
SAME_OFFSET(KsDataFormat, specifier, KSDATAFORMAT, Specifier);

// The five numbers after the 64-byte header end at 84, and the alignment of 8 rounds the size to
// 88. A version without that alignment would fail here.
SAME_SIZE(KsDataRangeAudio, KSDATARANGE_AUDIO);
SAME_OFFSET(KsDataRangeAudio, maximum_channels, KSDATARANGE_AUDIO, MaximumChannels);
SAME_OFFSET(KsDataRangeAudio, minimum_bits_per_sample, KSDATARANGE_AUDIO, MinimumBitsPerSample);
SAME_OFFSET(KsDataRangeAudio, maximum_bits_per_sample, KSDATARANGE_AUDIO, MaximumBitsPerSample);
SAME_OFFSET(KsDataRangeAudio, minimum_sample_frequency, KSDATARANGE_AUDIO, MinimumSampleFrequency);
SAME_OFFSET(KsDataRangeAudio, maximum_sample_frequency, KSDATARANGE_AUDIO, MaximumSampleFrequency);

SAME_SIZE(KsMultipleItem, KSMULTIPLE_ITEM);
SAME_SIZE(KsAttribute, KSATTRIBUTE);
SAME_OFFSET(KsAttribute, attribute, KSATTRIBUTE, Attribute);
SAME_SIZE(KsPropertyDescription, KSPROPERTY_DESCRIPTION);
// The embedded identifier is 24 bytes and starts at 8, which places the member count at 32.
SAME_OFFSET(KsPropertyDescription, prop_type_set, KSPROPERTY_DESCRIPTION, PropTypeSet);
SAME_OFFSET(KsPropertyDescription, members_list_count, KSPROPERTY_DESCRIPTION, MembersListCount);
SAME_SIZE(KsJackDescription, KSJACK_DESCRIPTION);
SAME_OFFSET(KsJackDescription, connection_type, KSJACK_DESCRIPTION, ConnectionType);
// Seven 4-byte members, so the last one starts at 24; this would catch a one-byte bool used in
// place of BOOL only together with the size check above.
SAME_OFFSET(KsJackDescription, is_connected, KSJACK_DESCRIPTION, IsConnected);
SAME_SIZE(KsAudioPosition, KSAUDIO_POSITION);
SAME_OFFSET(KsAudioPosition, write_offset, KSAUDIO_POSITION, WriteOffset);

// The two GUID types are unrelated, so they are compared field by field; constexpr lets the result
// feed a static_assert.
constexpr bool same(const ours::Guid& a, const GUID& b) {
    if (a.data1 != b.Data1 || a.data2 != b.Data2 || a.data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.Data4[i]) return false;
    }
    return true;
}
// The ## joins STATIC_ to the name as written, before the name itself can expand as a macro.
// STATIC_KSPROPSETID_Pin, for example, then expands to the list of numbers that initialises the
// GUID.
#define SAME_GUID(mine, theirs) static_assert(same(before::mine, GUID{STATIC_##theirs}), #theirs " differs")

// Each line pairs a copy from the namespace before with the Windows name, so a wrong value stops
// the build with that name in the message.
SAME_GUID(type_audio, KSDATAFORMAT_TYPE_AUDIO);
SAME_GUID(subtype_pcm, KSDATAFORMAT_SUBTYPE_PCM);
SAME_GUID(subtype_float, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
SAME_GUID(subtype_analog, KSDATAFORMAT_SUBTYPE_ANALOG);
SAME_GUID(specifier_wave, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
SAME_GUID(specifier_dsound, KSDATAFORMAT_SPECIFIER_DSOUND);
SAME_GUID(specifier_none, KSDATAFORMAT_SPECIFIER_NONE);
SAME_GUID(propset_pin, KSPROPSETID_Pin);
SAME_GUID(propset_audio, KSPROPSETID_Audio);
SAME_GUID(proptype_general, KSPROPTYPESETID_General);
SAME_GUID(category_audio, KSCATEGORY_AUDIO);
SAME_GUID(category_topology, KSCATEGORY_TOPOLOGY);
SAME_GUID(category_capture, KSCATEGORY_CAPTURE);
SAME_GUID(category_render, KSCATEGORY_RENDER);
SAME_GUID(category_realtime, KSCATEGORY_REALTIME);
SAME_GUID(node_microphone, KSNODETYPE_MICROPHONE);
SAME_GUID(node_speaker, KSNODETYPE_SPEAKER);
SAME_GUID(node_adc, KSNODETYPE_ADC);
SAME_GUID(node_dac, KSNODETYPE_DAC);
SAME_GUID(pin_capture, PINNAME_CAPTURE);

// Here the bare names are the toolchain's, while the left side holds the driver's values saved
// before the headers came in.
static_assert(before::pin_dataranges == KSPROPERTY_PIN_DATARANGES);
static_assert(before::pin_proposedataformat == KSPROPERTY_PIN_PROPOSEDATAFORMAT);
static_assert(before::audio_channel_config == KSPROPERTY_AUDIO_CHANNEL_CONFIG);
static_assert(before::audio_cpu_resources == KSPROPERTY_AUDIO_CPU_RESOURCES);
// Ties the driver's header size constant to the real structure, 64 bytes.
static_assert(ours::kDataFormatHeaderBytes == sizeof(KSDATAFORMAT));
// These numbers are the ones ks_decls.h writes out by hand; in this file the names come from the
// toolchain's ks.h.
static_assert(KSPROPERTY_TYPE_BASICSUPPORT == 0x200 && KSDATAFORMAT_ATTRIBUTES == 0x2);
// The control code is built from device type 0x2F in the upper half, function 0, any access and
// transfer method 3 (neither): 0x2F0000 | 3.
static_assert(IOCTL_KS_PROPERTY == 0x2F0003);

}  // namespace
