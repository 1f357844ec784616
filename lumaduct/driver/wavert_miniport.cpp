/*
 * Presents an endpoint to the port class library as a WaveRT filter with one streaming pin, pin 0,
 * and one bridge pin. The static tables advertise a wide PCM range, while DataRangeIntersection,
 * propose_format_handler and answer_pin_dataranges narrow it to the endpoint's current format.
 * NewStream creates the endpoint's one stream under the endpoint lock, and release_current_stream
 * makes room for the next. Property handlers reach the miniport through the request's target and
 * take the same lock; the range answers read the format fields atomically without it.
 */
#include "driver/wavert_miniport.h"

#include "core/bytes.h"
#include "driver/wavert_stream.h"

namespace lumaduct::driver {

namespace {

// 64 bytes of KSDATAFORMAT and 40 of an extensible wave format (18 for WAVEFORMATEX, 22 for the
// extension).
constexpr ULONG kIntersectionBytes = 104;
// 8 bytes of KSMULTIPLE_ITEM and one 88-byte KSDATARANGE_AUDIO.
constexpr ULONG kDataRangesAnswerBytes = 96;
// A 24-byte KSPROPERTY (set, id, flags), the pin id and a reserved field.
constexpr ULONG kPinRequestBytes = 32;
static_assert(sizeof(KSP_PIN) == kPinRequestBytes);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(sizeof(KSDATAFORMAT) == 64);

NTSTATUS LUMADUCT_STDCALL channel_config_handler(PPCPROPERTY_REQUEST request) {
    WaveRtMiniport* miniport = WaveRtMiniport::from_target(request->MajorTarget);
    Endpoint& endpoint = miniport->endpoint();
    // Held until the handler returns, so a get cannot interleave with a set of the mask made
    // through this handler.
    LockGuard guard(endpoint.endpoint_lock);
    // Each filter has exactly one node, with id 0.
    if (request->Node != 0) {
        return STATUS_NOT_FOUND;
    }
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, nullptr, 0);
    }
    // No instance data is asked for, because the node id has already arrived in request->Node.
    const NTSTATUS sizes = check_property_sizes(request, 0, sizeof(ULONG));
    if (sizes != STATUS_SUCCESS) {
        return sizes;
    }
    if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
        core::store_u32(request->Value, 0, endpoint.channel_mask);
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) != 0) {
        const ULONG mask = core::load_u32(request->Value, 0);
        // Bits 18 to 31 are refused, and a mask that is not zero must name as many speakers as the
        // endpoint has channels. With 2 channels, 0x3 passes and 0x7 (three bits) fails; 0 passes
        // with any channel count.
        if ((mask & 0xFFFC0000u) != 0 || (mask != 0 && core::count_set_bits(mask) != endpoint.channels)) {
            return STATUS_INVALID_PARAMETER;
        }
        set_endpoint_channel_mask(endpoint, mask);
    }
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL propose_format_handler(PPCPROPERTY_REQUEST request) {
    // A get returns the endpoint's current format in extensible form. A set changes nothing: it
    // only answers whether a stream with that format would match the endpoint.
    WaveRtMiniport* miniport = WaveRtMiniport::from_target(request->MajorTarget);
    Endpoint& endpoint = miniport->endpoint();
    LockGuard guard(endpoint.endpoint_lock);
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, nullptr, kNoTypeId);
    }
    // The pin comes from the instance, which must be there before it is read.
    if (request->InstanceSize < sizeof(ULONG) || request->Instance == nullptr ||
        core::load_u32(request->Instance, 0) != 0) {
        // Only pin 0, the streaming pin, has a format to propose.
        return STATUS_INVALID_PARAMETER;
    }
    const bool get = (request->Verb & KSPROPERTY_TYPE_GET) != 0;
    // A get always writes the extensible form and needs room for it; a set may bring a plain
    // WAVEFORMATEX, so the smaller minimum applies.
    const ULONG needed = get ? core::kExtensibleDataFormatBytes : core::kMinWaveDataFormatBytes;
    // An empty buffer is a size query. STATUS_BUFFER_OVERFLOW tells the caller to come back with
    // the size stored here.
    if (request->ValueSize == 0) {
        request->ValueSize = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (get) {
        core::WaveFormat format;
        if (!endpoint_current_format(endpoint, false, format)) {
            return STATUS_INVALID_PARAMETER;
        }
        // The size asked for above is that of the extensible form, so a plain format is converted
        // before it is written.
        if (!core::format_is_extensible(format)) {
            core::make_extensible(format, false);
        }
        request->ValueSize = core::write_data_format(format, request->Value, request->ValueSize);
        return STATUS_SUCCESS;
    }
    // A request that is neither a get nor a set has nothing more to do once its sizes have passed.
    if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) {
        return STATUS_SUCCESS;
    }
    // The first ULONG of the value is the format's own size. It must not claim more than the
    // buffer holds; the minimum checked above makes these four bytes readable.
    if (request->ValueSize < core::load_u32(request->Value, 0)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    core::SignalProcessingMode mode;
    core::WaveFormat format;
    NTSTATUS status = core::parse_data_format(request->Value, request->ValueSize, 0, &mode, false, format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!core::format_is_supported(format)) {
        return STATUS_NO_MATCH;
    }
    // A format without a processing mode passes. One that names a mode must name default or raw.
    if (mode.present &&
        !(mode.mode == core::AUDIO_SIGNALPROCESSINGMODE_DEFAULT || mode.mode == core::AUDIO_SIGNALPROCESSINGMODE_RAW)) {
        return STATUS_NO_MATCH;
    }
    // Converted before the comparison, so a plain format and its extensible twin reach the match
    // in the same form.
    if (!core::format_is_extensible(format)) {
        core::make_extensible(format, false);
    }
    return endpoint_matches_format(endpoint, format);
}

const PCPROPERTY_ITEM kFilterProperties[] = {
    kCpuResourcesProperty,
    {&core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, propose_format_handler},
};
const PCEVENT_ITEM kFilterEvents[] = {
    {&core::KSEVENTSETID_PinCapsChange, core::KSEVENT_PINCAPS_FORMATCHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, WaveRtMiniport::pin_caps_event},
};
// The item counts are written by hand and must grow with the arrays above, or an added entry is
// never looked at.
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kFilterProperties, 0, 0, nullptr,
                                              sizeof(PCEVENT_ITEM),    1, kFilterEvents,     0};

const PCPROPERTY_ITEM kNodeProperties[] = {
    {&core::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CHANNEL_CONFIG,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, channel_config_handler},
};
// This table hangs on the node, not on the filter, so channel configuration requests arrive with a
// node id, which the handler checks.
const PCAUTOMATION_TABLE kNodeAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, kNodeProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// The advertised range: up to 8 channels, 8 to 32 bits, 8,000 to 384,000 Hz. It is constant and
// does not follow the endpoint. The leading 88 is the size of the whole structure, as asserted
// above.
const KSDATARANGE_AUDIO kPcmRange = {{88, 0, 0, 0, core::KSDATAFORMAT_TYPE_AUDIO, core::KSDATAFORMAT_SUBTYPE_PCM,
                                      core::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                     8,
                                     8,
                                     32,
                                     8000,
                                     384000};
const KSDATARANGE* const kPcmRanges[] = {&kPcmRange.data_range};

// One instance globally and one per filter, in line with NewStream, which refuses a second stream.
constexpr PCPIN_DESCRIPTOR streaming_pin(KSPIN_DATAFLOW flow, const Guid* category) {
    return PCPIN_DESCRIPTOR{1, 1, 0, nullptr,
                            KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, 1, kPcmRanges, flow, KSPIN_COMMUNICATION_SINK,
                                             category, nullptr, 0, nullptr}};
}
// Zero instance counts: the bridge pin describes the link to the topology filter and cannot be
// opened.
constexpr PCPIN_DESCRIPTOR bridge_pin(KSPIN_DATAFLOW flow) {
    return PCPIN_DESCRIPTOR{0, 0, 0, &kCpuResourcesAutomation,
                            KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, 1, kAnalogRanges, flow, KSPIN_COMMUNICATION_NONE,
                                             &core::KSCATEGORY_AUDIO, nullptr, 0, nullptr}};
}

// The streaming pin must stay at index 0 in both arrays. The format handler, the data-ranges
// answer and raise_format_change all use pin 0 without looking at the direction.
const PCPIN_DESCRIPTOR kCapturePins[] = {streaming_pin(KSPIN_DATAFLOW_OUT, &core::PINNAME_CAPTURE),
                                         bridge_pin(KSPIN_DATAFLOW_IN)};
const PCPIN_DESCRIPTOR kRenderPins[] = {streaming_pin(KSPIN_DATAFLOW_IN, &core::KSCATEGORY_AUDIO),
                                        bridge_pin(KSPIN_DATAFLOW_OUT)};
const PCNODE_DESCRIPTOR kCaptureNodes[] = {{0, &kNodeAutomation, &core::KSNODETYPE_ADC, nullptr}};
const PCNODE_DESCRIPTOR kRenderNodes[] = {{0, &kNodeAutomation, &core::KSNODETYPE_DAC, nullptr}};
// Both directions enter the node at node pin 1 and leave at node pin 0. Capture therefore runs
// from filter pin 1 to filter pin 0, and render below from filter pin 0 to filter pin 1.
const PCCONNECTION_DESCRIPTOR kCaptureConnections[] = {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}};
const PCCONNECTION_DESCRIPTOR kRenderConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const Guid kCaptureCategories[] = {core::KSCATEGORY_AUDIO, core::KSCATEGORY_CAPTURE, core::KSCATEGORY_REALTIME};
const Guid kRenderCategories[] = {core::KSCATEGORY_AUDIO, core::KSCATEGORY_RENDER, core::KSCATEGORY_REALTIME};

const PCFILTER_DESCRIPTOR kCaptureFilter = {0,
                                            &kFilterAutomation,
                                            sizeof(PCPIN_DESCRIPTOR),
                                            2,
                                            kCapturePins,
                                            sizeof(PCNODE_DESCRIPTOR),
                                            1,
                                            kCaptureNodes,
                                            2,
                                            kCaptureConnections,
                                            3,
                                            kCaptureCategories};
const PCFILTER_DESCRIPTOR kRenderFilter = {0,
                                           &kFilterAutomation,
                                           sizeof(PCPIN_DESCRIPTOR),
                                           2,
                                           kRenderPins,
                                           sizeof(PCNODE_DESCRIPTOR),
                                           1,
                                           kRenderNodes,
                                           2,
                                           kRenderConnections,
                                           3,
                                           kRenderCategories};

}  // namespace

// ---- WaveRtMiniport --------------------------------------------------------------------------

core::NtStatus WaveRtMiniport::non_delegating_query_interface(const Guid& iid, void** object) {
    // IPowerNotify is a separate base with its own vtable, so it is answered with its own pointer;
    // the primary one would lead a caller into the wrong methods.
    return answer(iid, object,
                  {{primary(), {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWaveRT}},
                   {static_cast<IPowerNotify*>(this), {&IID_IPowerNotify}}});
}

NTSTATUS LUMADUCT_STDCALL WaveRtMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(capture_ ? &kCaptureFilter : &kRenderFilter);
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtMiniport::DataRangeIntersection(ULONG, PKSDATARANGE data_range, PKSDATARANGE,
                                                                ULONG output_length, PVOID resultant_format,
                                                                PULONG resultant_length) {
    // A zero length asks for the size, which is the same for a plain and an extensible format.
    if (output_length == 0) {
        *resultant_length = kIntersectionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (output_length < kIntersectionBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The size is tested first, because the cast below reads the audio fields behind the generic
    // KSDATARANGE.
    if (data_range->format_size < sizeof(KSDATARANGE_AUDIO) ||
        !(data_range->major_format == core::KSDATAFORMAT_TYPE_AUDIO) ||
        !(data_range->sub_format == core::KSDATAFORMAT_SUBTYPE_PCM) ||
        !(data_range->specifier == core::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX ||
          data_range->specifier == core::KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return STATUS_NO_MATCH;
    }
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(data_range);
    // The endpoint lock is not held here, so each field is loaded atomically.
    const ULONG rate = __atomic_load_n(&endpoint_.sample_rate, __ATOMIC_ACQUIRE);
    const ULONG bits = __atomic_load_n(&endpoint_.bits_per_sample, __ATOMIC_ACQUIRE);
    const ULONG channels = __atomic_load_n(&endpoint_.channels, __ATOMIC_ACQUIRE);
    // The endpoint's format must lie inside the caller's range, bounds included. 48,000 Hz, 16
    // bits and 2 channels fit a range of 44,100 to 96,000 Hz, 16 to 24 bits and at most 2
    // channels; a range that starts at 24 bits fails.
    if (rate < range->minimum_sample_frequency || rate > range->maximum_sample_frequency ||
        bits < range->minimum_bits_per_sample || bits > range->maximum_bits_per_sample ||
        channels > range->maximum_channels) {
        return STATUS_NO_MATCH;
    }
    core::WaveFormat format;
    if (!endpoint_current_format(endpoint_, false, format)) {
        return STATUS_NO_MATCH;
    }
    // Decides the size and subtype the header states. An extensible format with 22 extra bytes
    // gives 64 + 18 + 22 = 104; a plain one gives the minimum and the PCM subtype.
    const bool extensible = core::format_is_extensible(format);
    KSDATAFORMAT header{};
    // A plain WAVEFORMATEX occupies 18 bytes, the size the format parser requires.
    header.format_size = extensible ? 64 + 18 + format.format.extra_size : core::kMinWaveDataFormatBytes;
    header.flags = 0;
    // Bytes per frame, such as 4 for 16-bit stereo.
    header.sample_size = format.format.block_align;
    header.reserved = 0;
    header.major_format = core::KSDATAFORMAT_TYPE_AUDIO;
    header.sub_format = extensible ? format.sub_format : core::KSDATAFORMAT_SUBTYPE_PCM;
    header.specifier = core::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    core::copy_bytes(resultant_format, &header, sizeof header);
    // The whole structure is copied for a plain format too; the header's format_size tells the
    // reader how much of it counts. The structure must not outgrow the 40 bytes left after the
    // header.
    core::copy_bytes(static_cast<unsigned char*>(resultant_format) + sizeof header, &format, sizeof format);
    *resultant_length = kIntersectionBytes;
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL WaveRtMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT port) {
    return binding_.bind(port);
}

NTSTATUS LUMADUCT_STDCALL WaveRtMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream_out, PPORTWAVERTSTREAM port_stream,
                                                    ULONG pin, BOOLEAN, PKSDATAFORMAT data_format) {
    // Held over the whole creation, so two calls cannot both find the endpoint without a stream.
    // The output is cleared at once, and every failure below leaves it null.
    LockGuard guard(endpoint_.endpoint_lock);
    *stream_out = nullptr;
    if (current_stream() != nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A stream works on the client's channel, so without an attached client none is created.
    NTSTATUS status = client_attached(endpoint_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The port class library has checked that the request holds the format's bytes and its
    // attribute list; the stream has no use for the attributes, so they are skipped.
    core::WaveFormat format;
    bool was_extensible = false;
    status = core::parse_stream_format(data_format, data_format->format_size, format, was_extensible);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* stream = new WaveRtStream(capture_, *this, port_stream, endpoint_, pin);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference is the one the caller receives on success; on failure the Release below gives
    // it up again.
    stream->AddRef();
    // On success init_stream also registers the stream as the current one, which is what the check
    // at the top of this method sees next time.
    status = stream->init_stream(format, was_extensible);
    if (NT_SUCCESS(status)) {
        *stream_out = static_cast<IMiniportWaveRTStreamNotification*>(stream);
        return status;
    }
    stream->Release();
    return status;
}

// Describes a bus master with scatter/gather and 32-bit addressing. Fields not set below stay zero
// from the initial clearing.
NTSTATUS LUMADUCT_STDCALL WaveRtMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION description) {
    *description = DEVICE_DESCRIPTION{};
    description->Version = 0;
    description->Master = TRUE;
    description->ScatterGather = TRUE;
    description->Dma32BitAddresses = TRUE;
    description->InterfaceType = static_cast<decltype(description->InterfaceType)>(5);  // PCIBus
    description->MaximumLength = 0xFFFFFFFFu;
    return STATUS_SUCCESS;
}

void WaveRtMiniport::raise_format_change() {
    // Pin 0 is the streaming pin in both directions, the one whose answers follow the endpoint's
    // format.
    binding_.generate_pin_event(core::KSEVENT_PINCAPS_FORMATCHANGE, 0);
}

void WaveRtMiniport::release_current_stream() {
    // Without a stream there is nothing to announce, so the client is not bothered.
    if (current_stream() == nullptr) {
        return;
    }
    // The flag is cleared before the request, so the client finds the stream gone when it looks.
    // The pointer goes last and lets NewStream succeed again.
    endpoint_.common().set_stream_present(false);
    request_client(endpoint_);  // the client only takes note
    set_current_stream(nullptr);
}

NTSTATUS WaveRtMiniport::answer_pin_dataranges(PIRP irp) {
    // Answers the streaming pin's data-ranges query with the current format instead of the wide
    // static range. Until the request is recognised, kNotHandled leaves the IRP uncompleted and
    // the caller still has to deal with it; after that, each path completes it here.
    PIO_STACK_LOCATION stack = kplat::current_stack(irp);
    // A request with a shorter output buffer, a size query included, is left to the port class
    // library.
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kPinRequestBytes ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < kDataRangesAnswerBytes) {
        return kNotHandled;
    }
    // The request is METHOD_NEITHER and any user may open the filter: a user's buffers are only
    // touched through probing copies.
    const bool from_user = irp->RequestorMode != KernelMode;
    // The request is copied once, and the checks below read this copy, so a change to the caller's
    // memory in between has no effect on them.
    KSP_PIN request;
    if (from_user) {
        const NTSTATUS status =
            kplat::copy_from_user(&request, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof request);
        if (!NT_SUCCESS(status)) {
            return complete_request(irp, status, 0);
        }
    } else {
        core::copy_bytes(&request, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof request);
    }
    // Any other property, and a request without the get flag, goes on unanswered.
    if (!(request.property.set == core::KSPROPSETID_Pin) || request.property.id != core::KSPROPERTY_PIN_DATARANGES ||
        (request.property.flags & KSPROPERTY_TYPE_GET) == 0) {
        return kNotHandled;
    }
    // Only the streaming pin carries the PCM range; the bridge pin's analogue range is the port
    // class library's answer.
    if (request.pin_id != 0) {
        return kNotHandled;
    }
    unsigned char answer[kDataRangesAnswerBytes] = {};
    const KSMULTIPLE_ITEM header{kDataRangesAnswerBytes, 1};
    // Cleared first, so no stray stack bytes in unset fields reach the caller.
    KSDATARANGE_AUDIO range{};
    range.data_range.format_size = sizeof(KSDATARANGE_AUDIO);
    range.data_range.major_format = core::KSDATAFORMAT_TYPE_AUDIO;
    range.data_range.sub_format = core::KSDATAFORMAT_SUBTYPE_PCM;
    range.data_range.specifier = core::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.maximum_channels = __atomic_load_n(&endpoint_.channels, __ATOMIC_ACQUIRE);
    // Minimum and maximum are equal, so exactly one value fits: at 16 bits and 48,000 Hz the range
    // reads 16 to 16 and 48,000 to 48,000. Channels have only an upper bound.
    range.minimum_bits_per_sample = range.maximum_bits_per_sample =
        __atomic_load_n(&endpoint_.bits_per_sample, __ATOMIC_ACQUIRE);
    range.minimum_sample_frequency = range.maximum_sample_frequency =
        __atomic_load_n(&endpoint_.sample_rate, __ATOMIC_ACQUIRE);
    core::copy_bytes(answer, &header, sizeof header);
    core::copy_bytes(answer + sizeof header, &range, sizeof range);

    if (from_user) {
        const NTSTATUS status = kplat::copy_to_user(irp->UserBuffer, answer, sizeof answer);
        if (!NT_SUCCESS(status)) {
            return complete_request(irp, status, 0);
        }
    } else {
        core::copy_bytes(irp->UserBuffer, answer, sizeof answer);
    }
    // The byte count passed here is the 96 bytes of the header and one range.
    return complete_request(irp, STATUS_SUCCESS, kDataRangesAnswerBytes);
}

}  // namespace lumaduct::driver
