// The shared kernel-streaming, audio and port class declarations (decls/) as each build sees them
// (after the mingw-w64 kernel headers in the image, after sim/ddk_decls.h's basic types on Linux)
// against the driver core's, whose sizes and offsets core/layout_check.cpp pins and
// nt/layout_check_nt.cpp compares with the toolchain's headers. No code.
#include <cstddef>

#include "core/ks_types.h"
#include "driver/ktypes.h"

namespace ours = lumaduct::core;

#define SAME_SIZE(mine, theirs) static_assert(sizeof(ours::mine) == sizeof(theirs), #theirs " size differs")
#define SAME_OFFSET(mine, m, theirs, t) \
    static_assert(offsetof(ours::mine, m) == offsetof(theirs, t), #theirs "." #t " offset differs")

SAME_SIZE(WaveFormatEx, WAVEFORMATEX);
SAME_SIZE(WaveFormatExtensible, WAVEFORMATEXTENSIBLE);
SAME_OFFSET(WaveFormatExtensible, channel_mask, WAVEFORMATEXTENSIBLE, dwChannelMask);
SAME_OFFSET(WaveFormatExtensible, sub_format, WAVEFORMATEXTENSIBLE, SubFormat);
SAME_SIZE(KsDataRangeAudio, KSDATARANGE_AUDIO);
SAME_OFFSET(KsDataRangeAudio, maximum_sample_frequency, KSDATARANGE_AUDIO, MaximumSampleFrequency);
SAME_SIZE(KsJackDescription, KSJACK_DESCRIPTION);
SAME_OFFSET(KsJackDescription, is_connected, KSJACK_DESCRIPTION, IsConnected);
SAME_SIZE(KsAudioPosition, KSAUDIO_POSITION);
SAME_SIZE(KsRtAudioHwLatency, KSRTAUDIO_HWLATENCY);
SAME_SIZE(KsRtAudioHwRegister, KSRTAUDIO_HWREGISTER);
SAME_OFFSET(KsRtAudioHwRegister, width, KSRTAUDIO_HWREGISTER, Width);
SAME_OFFSET(KsRtAudioHwRegister, numerator, KSRTAUDIO_HWREGISTER, Numerator);
SAME_OFFSET(KsRtAudioHwRegister, accuracy, KSRTAUDIO_HWREGISTER, Accuracy);
SAME_SIZE(KsAudioPresentationPosition, KSAUDIO_PRESENTATION_POSITION);
SAME_SIZE(KsDataFormat, KSDATAFORMAT);
SAME_SIZE(KsPropertyDescription, KSPROPERTY_DESCRIPTION);
SAME_SIZE(KsPPin, KSP_PIN);
SAME_OFFSET(KsPPin, pin_id, KSP_PIN, PinId);
SAME_SIZE(KsIdentifier, KSIDENTIFIER);
SAME_OFFSET(KsIdentifier, id, KSIDENTIFIER, Id);
SAME_SIZE(KsMultipleItem, KSMULTIPLE_ITEM);
SAME_OFFSET(KsDataFormat, specifier, KSDATAFORMAT, Specifier);
SAME_OFFSET(KsPropertyDescription, prop_type_set, KSPROPERTY_DESCRIPTION, PropTypeSet);
// The documented x64 layouts of the port class structures the port class library reads.
static_assert(sizeof(PCPROPERTY_REQUEST) == 72 && offsetof(PCPROPERTY_REQUEST, Value) == 56 &&
                  offsetof(PCPROPERTY_REQUEST, Irp) == 64,
              "PCPROPERTY_REQUEST layout");
static_assert(sizeof(PCEVENT_REQUEST) == 56 && offsetof(PCEVENT_REQUEST, Verb) == 40, "PCEVENT_REQUEST layout");
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "PCAUTOMATION_TABLE layout");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80 && offsetof(PCFILTER_DESCRIPTOR, Categories) == 72,
              "PCFILTER_DESCRIPTOR layout");
static_assert(sizeof(KSPIN_DESCRIPTOR) == 88 && offsetof(KSPIN_DESCRIPTOR, Category) == 56 &&
                  offsetof(KSPIN_DESCRIPTOR, ConstrainedDataRangesCount) == 72 &&
                  offsetof(KSPIN_DESCRIPTOR, ConstrainedDataRanges) == 80,
              "KSPIN_DESCRIPTOR layout");
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112 && offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24,
              "PCPIN_DESCRIPTOR layout");
