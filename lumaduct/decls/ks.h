// The kernel-streaming declarations under the Windows names the port class interfaces and the
// driver use. They are the core's own declarations (core/ks_types.h), written once; only the
// opaque event entry, which the driver just hands back to the port, is declared here. The
// mingw-w64 ks.h and ksmedia.h cannot serve C++ kernel code (an anonymous union in
// KSPIN_DESCRIPTOR that descriptor tables cannot initialise, user-mode window types).
//
// Included by nt/ddk_types.h and decls/ddk_linux.h after the basic kernel types.
#pragma once

#include "core/ks_types.h"

using KSIDENTIFIER = lumaduct::core::KsIdentifier;
using PKSIDENTIFIER = KSIDENTIFIER*;
using KSPROPERTY = lumaduct::core::KsProperty;
using PKSPROPERTY = KSPROPERTY*;
using KSEVENT = lumaduct::core::KsEvent;
using PKSEVENT = KSEVENT*;
using KSP_PIN = lumaduct::core::KsPPin;
using PKSP_PIN = KSP_PIN*;
using KSP_NODE = lumaduct::core::KsPNode;
using KSMULTIPLE_ITEM = lumaduct::core::KsMultipleItem;
using PKSMULTIPLE_ITEM = KSMULTIPLE_ITEM*;
using KSPROPERTY_DESCRIPTION = lumaduct::core::KsPropertyDescription;
using KSDATAFORMAT = lumaduct::core::KsDataFormat;
using PKSDATAFORMAT = KSDATAFORMAT*;
using KSDATARANGE = lumaduct::core::KsDataRange;
using PKSDATARANGE = KSDATARANGE*;
using KSDATARANGE_AUDIO = lumaduct::core::KsDataRangeAudio;
using PKSDATARANGE_AUDIO = KSDATARANGE_AUDIO*;
using KSPIN_DESCRIPTOR = lumaduct::core::KsPinDescriptor;
using PKSPIN_DESCRIPTOR = KSPIN_DESCRIPTOR*;
using KSJACK_DESCRIPTION = lumaduct::core::KsJackDescription;
using PKSJACK_DESCRIPTION = KSJACK_DESCRIPTION*;
using KSAUDIO_POSITION = lumaduct::core::KsAudioPosition;
using PKSAUDIO_POSITION = KSAUDIO_POSITION*;
using KSRTAUDIO_HWLATENCY = lumaduct::core::KsRtAudioHwLatency;
using PKSRTAUDIO_HWLATENCY = KSRTAUDIO_HWLATENCY*;
using KSRTAUDIO_HWREGISTER = lumaduct::core::KsRtAudioHwRegister;
using PKSRTAUDIO_HWREGISTER = KSRTAUDIO_HWREGISTER*;
using KSAUDIO_PRESENTATION_POSITION = lumaduct::core::KsAudioPresentationPosition;
using PKSAUDIO_PRESENTATION_POSITION = KSAUDIO_PRESENTATION_POSITION*;

using KSSTATE = lumaduct::core::KsState;
using PKSSTATE = KSSTATE*;
using enum lumaduct::core::KsState;
using KSPIN_DATAFLOW = lumaduct::core::KsPinDataFlow;
using enum lumaduct::core::KsPinDataFlow;
using KSPIN_COMMUNICATION = lumaduct::core::KsPinCommunication;
using enum lumaduct::core::KsPinCommunication;

using lumaduct::core::IOCTL_KS_PROPERTY;
using lumaduct::core::KSEVENT_TYPE_BASICSUPPORT;
using lumaduct::core::KSEVENT_TYPE_ENABLE;
using lumaduct::core::KSEVENT_TYPE_ONESHOT;
using lumaduct::core::KSFILTER_NODE;
using lumaduct::core::KSPROPERTY_TYPE_BASICSUPPORT;
using lumaduct::core::KSPROPERTY_TYPE_GET;
using lumaduct::core::KSPROPERTY_TYPE_SET;
using lumaduct::core::KSPROPERTY_TYPE_TOPOLOGY;

// Opaque: the driver only hands event entries back to the port.
struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;
