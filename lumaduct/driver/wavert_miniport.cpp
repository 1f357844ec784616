#include "driver/wavert_miniport.h"

#include "core/bytes.h"
#include "core/ks_types.h"
#include "driver/guids.h"
#include "driver/property.h"
#include "driver/wavert_stream.h"

namespace lumaduct::driver {

namespace {

constexpr ULONG kIntersectionBytes = 104;
constexpr ULONG kDataRangesAnswerBytes = 96;
constexpr ULONG kPinRequestBytes = 32;
static_assert(sizeof(KSP_PIN) == kPinRequestBytes);
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);
static_assert(sizeof(KSDATAFORMAT) == 64);

GUID to_guid(const core::Guid& g) {
    GUID out;
    core::copy_bytes(&out, &g, sizeof out);
    return out;
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    kplat::complete_request(irp, status, information,
                            status == STATUS_CANCELLED ? IO_NO_INCREMENT : IO_SOUND_INCREMENT);
    return status;
}

NTSTATUS channel_config_handler(PPCPROPERTY_REQUEST request) {
    WaveRtMiniport* miniport = WaveRtMiniport::from_target(request->MajorTarget);
    Endpoint& endpoint = miniport->endpoint();
    LockGuard guard(endpoint.endpoint_lock);
    if (request->Node != 0) {
        return STATUS_NOT_FOUND;
    }
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, nullptr, 0);
    }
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
        if ((mask & 0xFFFC0000u) != 0 || (mask != 0 && core::count_set_bits(mask) != endpoint.channels)) {
            return STATUS_INVALID_PARAMETER;
        }
        set_endpoint_channel_mask(endpoint, mask);
    }
    return STATUS_SUCCESS;
}

NTSTATUS propose_format_handler(PPCPROPERTY_REQUEST request) {
    WaveRtMiniport* miniport = WaveRtMiniport::from_target(request->MajorTarget);
    Endpoint& endpoint = miniport->endpoint();
    LockGuard guard(endpoint.endpoint_lock);
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, nullptr, kNoType);
    }
    // The pin comes from the instance, which must be there before it is read.
    if (request->InstanceSize < sizeof(ULONG) || request->Instance == nullptr ||
        core::load_u32(request->Instance, 0) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool get = (request->Verb & KSPROPERTY_TYPE_GET) != 0;
    const ULONG needed = get ? core::kExtensibleDataFormatBytes : core::kMinWaveDataFormatBytes;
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
        if (!core::format_is_extensible(format)) {
            core::make_extensible(format, false);
        }
        request->ValueSize = core::write_data_format(format, request->Value, request->ValueSize);
        return STATUS_SUCCESS;
    }
    if ((request->Verb & KSPROPERTY_TYPE_SET) == 0) {
        return STATUS_SUCCESS;
    }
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
    if (mode.present &&
        !(mode.mode == core::AUDIO_SIGNALPROCESSINGMODE_DEFAULT || mode.mode == core::AUDIO_SIGNALPROCESSINGMODE_RAW)) {
        return STATUS_NO_MATCH;
    }
    if (!core::format_is_extensible(format)) {
        core::make_extensible(format, false);
    }
    return endpoint_matches_format(endpoint, format);
}

NTSTATUS format_change_event_handler(PPCEVENT_REQUEST request) {
    WaveRtMiniport* miniport = WaveRtMiniport::from_target(request->MajorTarget);
    switch (request->Verb) {
        case PCEVENT_VERB_ADD:
            if (miniport->port_events() == nullptr || request->EventEntry == nullptr) {
                return static_cast<NTSTATUS>(0xF000FFFFu);
            }
            miniport->port_events()->AddEventToEventList(request->EventEntry);
            return STATUS_SUCCESS;
        case PCEVENT_VERB_REMOVE:
        case PCEVENT_VERB_SUPPORT:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&guids::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CPU_RESOURCES,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, get_cpu_resources},
    {&guids::KSPROPSETID_Pin, core::KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, propose_format_handler},
};
const PCEVENT_ITEM kFilterEvents[] = {
    {&guids::KSEVENTSETID_PinCapsChange, guids::KSEVENT_PINCAPS_FORMATCHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, format_change_event_handler},
};
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kFilterProperties, 0, 0, nullptr,
                                              sizeof(PCEVENT_ITEM),    1, kFilterEvents,     0};

const PCPROPERTY_ITEM kCpuResourcesProperty[] = {
    {&guids::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CPU_RESOURCES,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, get_cpu_resources},
};
const PCAUTOMATION_TABLE kCpuResourcesAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, kCpuResourcesProperty, 0, 0, nullptr, 0, 0, nullptr, 0};

const PCPROPERTY_ITEM kNodeProperties[] = {
    {&guids::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CHANNEL_CONFIG,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, channel_config_handler},
};
const PCAUTOMATION_TABLE kNodeAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, kNodeProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

const KSDATARANGE_AUDIO kPcmRange = {{{88, 0, 0, 0, guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_PCM,
                                       guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
                                     8,
                                     8,
                                     32,
                                     8000,
                                     384000};
const KSDATARANGE* const kPcmRanges[] = {&kPcmRange.DataRange};
const KSDATARANGE kAnalogRange = {{64, 0, 0, 0, guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_ANALOG,
                                   guids::KSDATAFORMAT_SPECIFIER_NONE}};
const KSDATARANGE* const kAnalogRanges[] = {&kAnalogRange};

constexpr PCPIN_DESCRIPTOR streaming_pin(KSPIN_DATAFLOW flow, const GUID* category) {
    return PCPIN_DESCRIPTOR{1, 1, 0, nullptr,
                            KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, 1, kPcmRanges, flow, KSPIN_COMMUNICATION_SINK,
                                             category, nullptr, 0, nullptr}};
}
constexpr PCPIN_DESCRIPTOR bridge_pin(KSPIN_DATAFLOW flow) {
    return PCPIN_DESCRIPTOR{0, 0, 0, &kCpuResourcesAutomation,
                            KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, 1, kAnalogRanges, flow, KSPIN_COMMUNICATION_NONE,
                                             &guids::KSCATEGORY_AUDIO, nullptr, 0, nullptr}};
}

const PCPIN_DESCRIPTOR kCapturePins[] = {streaming_pin(KSPIN_DATAFLOW_OUT, &guids::PINNAME_CAPTURE),
                                         bridge_pin(KSPIN_DATAFLOW_IN)};
const PCPIN_DESCRIPTOR kRenderPins[] = {streaming_pin(KSPIN_DATAFLOW_IN, &guids::KSCATEGORY_AUDIO),
                                        bridge_pin(KSPIN_DATAFLOW_OUT)};
const PCNODE_DESCRIPTOR kCaptureNodes[] = {{0, &kNodeAutomation, &guids::KSNODETYPE_ADC, nullptr}};
const PCNODE_DESCRIPTOR kRenderNodes[] = {{0, &kNodeAutomation, &guids::KSNODETYPE_DAC, nullptr}};
const PCCONNECTION_DESCRIPTOR kCaptureConnections[] = {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}};
const PCCONNECTION_DESCRIPTOR kRenderConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 1}};
const GUID kCaptureCategories[] = {guids::KSCATEGORY_AUDIO, guids::KSCATEGORY_CAPTURE, guids::KSCATEGORY_REALTIME};
const GUID kRenderCategories[] = {guids::KSCATEGORY_AUDIO, guids::KSCATEGORY_RENDER, guids::KSCATEGORY_REALTIME};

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

void format_name(WCHAR (&name)[16], const char* base, bool capture) {
    int i = 0;
    for (; base[i] != 0; ++i) {
        name[i] = static_cast<WCHAR>(base[i]);
    }
    name[i++] = u'_';
    name[i++] = capture ? u'c' : u'r';
    name[i] = 0;
}

// ---- the endpoint store ----------------------------------------------------------------------

constexpr ULONG kMaxInstanceKey = 255;
constexpr ULONG kValueDataLimit = 516;
constexpr ULONG kPartialInfoHeader = 12;

WCHAR lower(WCHAR c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c;
}

ULONG wide_length(const WCHAR* text) {
    ULONG n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// The position of `needle` in `text` (both of known length), or -1.
LONG find_text(const WCHAR* text, ULONG text_length, const WCHAR* needle, ULONG needle_length) {
    if (needle_length == 0 || needle_length > text_length) {
        return -1;
    }
    for (ULONG i = 0; i + needle_length <= text_length; ++i) {
        ULONG j = 0;
        while (j < needle_length && text[i + j] == needle[j]) {
            ++j;
        }
        if (j == needle_length) {
            return static_cast<LONG>(i);
        }
    }
    return -1;
}

// The device's instance key from the interface link "\??\<instance>#{guid}[\ref]", lower-cased.
NTSTATUS instance_key_from_link(const UNICODE_STRING* link, WCHAR* key, ULONG* key_length) {
    if (link == nullptr || link->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = link->Length / sizeof(WCHAR);
    const WCHAR* text = link->Buffer;
    if (length < 4 || text[0] != u'\\' || text[1] != u'?' || text[2] != u'?' || text[3] != u'\\') {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* rest = text + 4;
    ULONG rest_length = length - 4;
    for (ULONG i = rest_length; i > 0; --i) {
        if (rest[i - 1] == u'\\') {
            rest_length = i - 1;
            break;
        }
    }
    constexpr ULONG kGuidSuffix = 2 + 36 + 1;  // "#{" identifier "}"
    if (rest_length < kGuidSuffix || rest[rest_length - kGuidSuffix] != u'#' ||
        rest[rest_length - kGuidSuffix + 1] != u'{' || rest[rest_length - 1] != u'}') {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG instance_length = rest_length - kGuidSuffix;
    if (instance_length <= 9 || instance_length > kMaxInstanceKey) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < instance_length; ++i) {
        key[i] = lower(rest[i]);
    }
    key[instance_length] = 0;
    *key_length = instance_length;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- WaveRtMiniport --------------------------------------------------------------------------

WaveRtMiniport::WaveRtMiniport(bool capture, Endpoint& endpoint) : endpoint_(endpoint), capture_(capture) {
    format_name(name_, "wave", capture);
}

WaveRtMiniport::~WaveRtMiniport() {
    if (port_events_ != nullptr) {
        port_events_->Release();
    }
    if (port_ != nullptr) {
        port_->Release();
    }
}

WaveRtMiniport* WaveRtMiniport::from_target(PUNKNOWN major_target) {
    return static_cast<WaveRtMiniport*>(static_cast<IMiniportWaveRT*>(major_target));
}

NTSTATUS WaveRtMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, guids::IID_IUnknown) || IsEqualGUIDAligned(iid, guids::IID_IMiniport) ||
        IsEqualGUIDAligned(iid, guids::IID_IMiniportWaveRT)) {
        return give_interface(static_cast<IMiniportWaveRT*>(this), object);
    }
    if (IsEqualGUIDAligned(iid, guids::IID_IPowerNotify)) {
        return give_interface(static_cast<IPowerNotify*>(this), object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS WaveRtMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(capture_ ? &kCaptureFilter : &kRenderFilter);
    return STATUS_SUCCESS;
}

NTSTATUS WaveRtMiniport::DataRangeIntersection(ULONG, PKSDATARANGE data_range, PKSDATARANGE, ULONG output_length,
                                               PVOID resultant_format, PULONG resultant_length) {
    if (output_length == 0) {
        *resultant_length = kIntersectionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (output_length < kIntersectionBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (data_range->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUIDAligned(data_range->MajorFormat, guids::KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(data_range->SubFormat, guids::KSDATAFORMAT_SUBTYPE_PCM) ||
        !(IsEqualGUIDAligned(data_range->Specifier, guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
          IsEqualGUIDAligned(data_range->Specifier, guids::KSDATAFORMAT_SPECIFIER_DSOUND))) {
        return STATUS_NO_MATCH;
    }
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(data_range);
    const ULONG rate = __atomic_load_n(&endpoint_.sample_rate, __ATOMIC_ACQUIRE);
    const ULONG bits = __atomic_load_n(&endpoint_.bits_per_sample, __ATOMIC_ACQUIRE);
    const ULONG channels = __atomic_load_n(&endpoint_.channels, __ATOMIC_ACQUIRE);
    if (rate < range->MinimumSampleFrequency || rate > range->MaximumSampleFrequency ||
        bits < range->MinimumBitsPerSample || bits > range->MaximumBitsPerSample || channels > range->MaximumChannels) {
        return STATUS_NO_MATCH;
    }
    core::WaveFormat format;
    if (!endpoint_current_format(endpoint_, false, format)) {
        return STATUS_NO_MATCH;
    }
    const bool extensible = core::format_is_extensible(format);
    KSDATAFORMAT header{};
    // A plain WAVEFORMATEX occupies 18 bytes, the size the format parser requires.
    header.FormatSize = extensible ? 64 + 18 + format.format.extra_size : core::kMinWaveDataFormatBytes;
    header.Flags = 0;
    header.SampleSize = format.format.block_align;
    header.Reserved = 0;
    header.MajorFormat = guids::KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = extensible ? to_guid(format.sub_format) : guids::KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    core::copy_bytes(resultant_format, &header, sizeof header);
    core::copy_bytes(static_cast<unsigned char*>(resultant_format) + sizeof header, &format, sizeof format);
    *resultant_length = kIntersectionBytes;
    return STATUS_SUCCESS;
}

NTSTATUS WaveRtMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT port) {
    port_ = port;
    port_->AddRef();
    void* events = nullptr;
    const NTSTATUS status = port->QueryInterface(guids::IID_IPortEvents, &events);
    port_events_ = NT_SUCCESS(status) ? static_cast<PPORTEVENTS>(events) : nullptr;
    return status;
}

NTSTATUS WaveRtMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream_out, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN,
                                   PKSDATAFORMAT data_format) {
    LockGuard guard(endpoint_.endpoint_lock);
    *stream_out = nullptr;
    if (current_stream() != nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = client_attached(endpoint_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    core::WaveFormat format;
    status = core::parse_data_format(data_format, data_format->FormatSize, 0, nullptr, false, format);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!core::format_is_supported(format)) {
        return STATUS_NO_MATCH;
    }
    const bool was_extensible = core::format_is_extensible(format);
    if (!was_extensible) {
        core::make_extensible(format, false);
    }
    auto* stream = new WaveRtStream(capture_, *this, port_stream, endpoint_, pin);
    if (stream == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    stream->AddRef();
    status = stream->init_stream(format, was_extensible);
    if (NT_SUCCESS(status)) {
        *stream_out = static_cast<IMiniportWaveRTStreamNotification*>(stream);
        return status;
    }
    stream->Release();
    return status;
}

NTSTATUS WaveRtMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION description) {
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
    if (port_events_ == nullptr) {
        return;
    }
    GUID set = guids::KSEVENTSETID_PinCapsChange;
    port_events_->GenerateEventList(&set, guids::KSEVENT_PINCAPS_FORMATCHANGE, TRUE, 0, FALSE, PCFILTER_NODE);
}

void WaveRtMiniport::release_current_stream() {
    if (current_stream() == nullptr) {
        return;
    }
    endpoint_.common().set_stream_present(false);
    request_client(endpoint_);  // the client only takes note
    set_current_stream(nullptr);
}

NTSTATUS WaveRtMiniport::answer_pin_dataranges(PIRP irp) {
    PIO_STACK_LOCATION stack = kplat::current_stack(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kPinRequestBytes ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < kDataRangesAnswerBytes) {
        return kNotHandled;
    }
    // The request is METHOD_NEITHER and any user may open the filter: a user's buffers are only
    // touched through probing copies.
    const bool from_user = irp->RequestorMode != KernelMode;
    KSP_PIN request;
    if (from_user) {
        const NTSTATUS status =
            kplat::copy_from_user(&request, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof request);
        if (!NT_SUCCESS(status)) {
            return complete(irp, status, 0);
        }
    } else {
        core::copy_bytes(&request, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof request);
    }
    if (!IsEqualGUIDAligned(request.Property.Set, guids::KSPROPSETID_Pin) ||
        request.Property.Id != core::KSPROPERTY_PIN_DATARANGES || (request.Property.Flags & KSPROPERTY_TYPE_GET) == 0) {
        return kNotHandled;
    }
    // Only the streaming pin carries the PCM range; the bridge pin's analogue range is the port
    // class library's answer.
    if (request.PinId != 0) {
        return kNotHandled;
    }
    unsigned char answer[kDataRangesAnswerBytes] = {};
    const KSMULTIPLE_ITEM header{kDataRangesAnswerBytes, 1};
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = guids::KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = guids::KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = __atomic_load_n(&endpoint_.channels, __ATOMIC_ACQUIRE);
    range.MinimumBitsPerSample = range.MaximumBitsPerSample =
        __atomic_load_n(&endpoint_.bits_per_sample, __ATOMIC_ACQUIRE);
    range.MinimumSampleFrequency = range.MaximumSampleFrequency =
        __atomic_load_n(&endpoint_.sample_rate, __ATOMIC_ACQUIRE);
    core::copy_bytes(answer, &header, sizeof header);
    core::copy_bytes(answer + sizeof header, &range, sizeof range);

    if (from_user) {
        const NTSTATUS status = kplat::copy_to_user(irp->UserBuffer, answer, sizeof answer);
        if (!NT_SUCCESS(status)) {
            return complete(irp, status, 0);
        }
    } else {
        core::copy_bytes(irp->UserBuffer, answer, sizeof answer);
    }
    return complete(irp, STATUS_SUCCESS, kDataRangesAnswerBytes);
}

NTSTATUS WaveRtMiniport::write_endpoint_device_format() {
    WCHAR instance_key[kMaxInstanceKey + 1];
    ULONG instance_length = 0;
    NTSTATUS status = instance_key_from_link(interface_link(), instance_key, &instance_length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HANDLE audio_key = nullptr;
    status = kplat::registry_open_key(
        &audio_key, nullptr,
        capture_ ? LUMADUCT_TEXT(
                       "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture")
                 : LUMADUCT_TEXT(
                       "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render"),
        KEY_ENUMERATE_SUB_KEYS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WCHAR name_needle[18] = {u'\\'};
    const ULONG name_length = wide_length(name_);
    for (ULONG i = 0; i < name_length; ++i) {
        name_needle[1 + i] = name_[i];
    }

    NTSTATUS result = STATUS_NOT_FOUND;
    for (ULONG index = 0;; ++index) {
        WCHAR subkey[300];
        status = kplat::registry_enumerate_subkey(audio_key, index, subkey, 280);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        if (!NT_SUCCESS(status)) {
            result = status;
            break;
        }
        const ULONG subkey_length = wide_length(subkey);
        const WCHAR suffix[] = LUMADUCT_TEXT("\\Properties");
        for (ULONG i = 0; i <= 11; ++i) {
            subkey[subkey_length + i] = suffix[i];
        }
        HANDLE properties = nullptr;
        // Reading alone would not let the format be written back.
        status = kplat::registry_open_key(&properties, audio_key, subkey, KEY_READ | KEY_SET_VALUE);
        if (!NT_SUCCESS(status)) {
            result = status;
            break;
        }
        alignas(4) unsigned char buffer[kPartialInfoHeader + kValueDataLimit];
        ULONG returned = 0;
        status = kplat::registry_query_value(properties, LUMADUCT_TEXT("{233164c8-1b2c-4c7d-bc68-b671687a2567},1"),
                                             buffer, sizeof buffer, &returned);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            kplat::registry_close_key(properties);
            continue;
        }
        if (!NT_SUCCESS(status)) {
            kplat::registry_close_key(properties);
            result = status;
            break;
        }
        const ULONG type = core::load_u32(buffer, 4);
        ULONG data_bytes = core::load_u32(buffer, 8);
        if (data_bytes > 512) {
            data_bytes = 512;
        }
        if (type == REG_SZ) {
            // The text ends at its first NUL or at the bytes actually read, whichever comes first.
            WCHAR text[257];
            ULONG text_length = 0;
            while (text_length < data_bytes / sizeof(WCHAR)) {
                const WCHAR c = static_cast<WCHAR>(core::load_u16(buffer, kPartialInfoHeader + 2 * text_length));
                if (c == 0) {
                    break;
                }
                text[text_length++] = lower(c);
            }
            text[text_length] = 0;
            const LONG key_at = find_text(text, text_length, instance_key, instance_length);
            const LONG name_at = find_text(text, text_length, name_needle, name_length + 1);
            if (key_at >= 0 && name_at >= 0 && name_at > key_at + 48) {
                core::WaveFormat format;
                unsigned char blob[48] = {};
                if (endpoint_current_format(endpoint_, true, format)) {
                    core::store_u16(blob, 0, 65);  // VT_BLOB
                    core::store_u16(blob, 2, 0);
                    core::store_u32(blob, 4, 40);
                    core::copy_bytes(blob + 8, &format, sizeof format);
                    status =
                        kplat::registry_set_value(properties, LUMADUCT_TEXT("{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0"),
                                                  REG_BINARY, blob, sizeof blob);
                    if (!NT_SUCCESS(status)) {
                        kplat::registry_close_key(properties);
                        result = status;
                        break;
                    }
                    result = STATUS_SUCCESS;
                }
            }
        }
        kplat::registry_close_key(properties);
    }
    kplat::registry_close_key(audio_key);
    return result;
}

// ---- formats of the endpoint -----------------------------------------------------------------

bool endpoint_current_format(const Endpoint& endpoint, bool force_extensible, core::WaveFormat& out) {
    return core::build_wave_format(__atomic_load_n(&endpoint.sample_rate, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.bits_per_sample, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.channels, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.container_bytes, __ATOMIC_ACQUIRE),
                                   __atomic_load_n(&endpoint.channel_mask, __ATOMIC_ACQUIRE), force_extensible, false,
                                   out);
}

NTSTATUS endpoint_matches_format(const Endpoint& endpoint, const core::WaveFormat& format) {
    if (!core::format_is_well_formed(format)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!core::format_is_pcm_or_float(format)) {
        return STATUS_NO_MATCH;
    }
    const ULONG valid_bits = core::format_is_extensible(format) ? format.valid_bits : format.format.bits_per_sample;
    if (format.format.samples_per_sec != endpoint.sample_rate || valid_bits != endpoint.bits_per_sample ||
        format.format.channels != endpoint.channels ||
        static_cast<ULONG>(format.format.bits_per_sample / 8) != endpoint.container_bytes) {
        return STATUS_NO_MATCH;
    }
    return STATUS_SUCCESS;
}

}  // namespace lumaduct::driver
