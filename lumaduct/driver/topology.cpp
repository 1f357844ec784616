#include "driver/topology.h"

#include "core/bytes.h"
#include "driver/guids.h"
#include "driver/property.h"

namespace lumaduct::driver {

namespace {

constexpr ULONG kJackValueBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
static_assert(kJackValueBytes == 36);

NTSTATUS jack_description_handler(PPCPROPERTY_REQUEST request) {
    TopologyMiniport* miniport = TopologyMiniport::from_target(request->MajorTarget);
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, nullptr, kNoType);
    }
    const NTSTATUS sizes = check_property_sizes(request, sizeof(ULONG), kJackValueBytes);
    if (sizes != STATUS_SUCCESS) {
        return sizes;
    }
    const ULONG pin = core::load_u32(request->Instance, 0);
    if (pin > 1 || pin != miniport->bridge_pin()) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
        auto* bytes = static_cast<unsigned char*>(request->Value);
        const KSMULTIPLE_ITEM header{kJackValueBytes, 1};
        KSJACK_DESCRIPTION jack{};
        jack.ChannelMapping = 0;
        jack.Color = 0;
        jack.ConnectionType = 6;  // eConnTypeOtherDigital
        jack.GeoLocation = 14;    // eGeoLocNotApplicable
        jack.GenLocation = 2;     // eGenLocSeparate
        jack.PortConnection = 0;  // ePortConnJack
        jack.IsConnected = client_connected(miniport->endpoint()) ? 1 : 0;
        core::copy_bytes(bytes, &header, sizeof header);
        core::copy_bytes(bytes + sizeof header, &jack, sizeof jack);
        request->ValueSize = kJackValueBytes;
    }
    return STATUS_SUCCESS;
}

NTSTATUS jack_change_event_handler(PPCEVENT_REQUEST request) {
    TopologyMiniport* miniport = TopologyMiniport::from_target(request->MajorTarget);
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
    {&guids::KSPROPSETID_Jack, core::KSPROPERTY_JACK_DESCRIPTION,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, jack_description_handler},
};
const PCEVENT_ITEM kFilterEvents[] = {
    {&guids::KSEVENTSETID_PinCapsChange, guids::KSEVENT_PINCAPS_JACKINFOCHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, jack_change_event_handler},
};
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kFilterProperties, 0, 0, nullptr,
                                              sizeof(PCEVENT_ITEM),    1, kFilterEvents,     0};

const PCPROPERTY_ITEM kCpuResourcesProperty[] = {
    {&guids::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CPU_RESOURCES,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, get_cpu_resources},
};
const PCAUTOMATION_TABLE kCpuResourcesAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, kCpuResourcesProperty, 0, 0, nullptr, 0, 0, nullptr, 0};

const KSDATARANGE kAnalogRange = {{64, 0, 0, 0, guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_ANALOG,
                                   guids::KSDATAFORMAT_SPECIFIER_NONE}};
const KSDATARANGE* const kAnalogRanges[] = {&kAnalogRange};

constexpr PCPIN_DESCRIPTOR pin(KSPIN_DATAFLOW flow, const GUID* category) {
    return PCPIN_DESCRIPTOR{0, 0, 0, &kCpuResourcesAutomation,
                            KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, 1, kAnalogRanges, flow, KSPIN_COMMUNICATION_NONE,
                                             category, nullptr, 0, nullptr}};
}

const PCPIN_DESCRIPTOR kCapturePins[] = {pin(KSPIN_DATAFLOW_OUT, &guids::KSCATEGORY_AUDIO),
                                         pin(KSPIN_DATAFLOW_IN, &guids::KSNODETYPE_MICROPHONE)};
const PCPIN_DESCRIPTOR kRenderPins[] = {pin(KSPIN_DATAFLOW_OUT, &guids::KSNODETYPE_SPEAKER),
                                        pin(KSPIN_DATAFLOW_IN, &guids::KSCATEGORY_AUDIO)};
const PCNODE_DESCRIPTOR kNodes[] = {{0, &kCpuResourcesAutomation, &guids::TopologyNodeType, &guids::TopologyNodeName}};
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}};
const GUID kCategories[] = {guids::KSCATEGORY_AUDIO, guids::KSCATEGORY_TOPOLOGY};

const PCFILTER_DESCRIPTOR kCaptureFilter = {0,
                                            &kFilterAutomation,
                                            sizeof(PCPIN_DESCRIPTOR),
                                            2,
                                            kCapturePins,
                                            sizeof(PCNODE_DESCRIPTOR),
                                            1,
                                            kNodes,
                                            2,
                                            kConnections,
                                            2,
                                            kCategories};
const PCFILTER_DESCRIPTOR kRenderFilter = {0,
                                           &kFilterAutomation,
                                           sizeof(PCPIN_DESCRIPTOR),
                                           2,
                                           kRenderPins,
                                           sizeof(PCNODE_DESCRIPTOR),
                                           1,
                                           kNodes,
                                           2,
                                           kConnections,
                                           2,
                                           kCategories};

void format_name(WCHAR (&name)[16], const char* base, bool capture) {
    int i = 0;
    for (; base[i] != 0; ++i) {
        name[i] = static_cast<WCHAR>(base[i]);
    }
    name[i++] = u'_';
    name[i++] = capture ? u'c' : u'r';
    name[i] = 0;
}

}  // namespace

TopologyMiniport::TopologyMiniport(bool capture, Endpoint& endpoint) : endpoint_(endpoint), capture_(capture) {
    format_name(name_, "topo", capture);
}

TopologyMiniport::~TopologyMiniport() {
    if (port_events_ != nullptr) {
        port_events_->Release();
    }
    if (port_ != nullptr) {
        port_->Release();
    }
}

TopologyMiniport* TopologyMiniport::from_target(PUNKNOWN major_target) {
    return static_cast<TopologyMiniport*>(static_cast<IMiniportTopology*>(major_target));
}

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUIDAligned(iid, guids::IID_IUnknown) || IsEqualGUIDAligned(iid, guids::IID_IMiniport) ||
        IsEqualGUIDAligned(iid, guids::IID_IMiniportTopology)) {
        return give_interface(static_cast<IMiniportTopology*>(this), object);
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(capture_ ? &kCaptureFilter : &kRenderFilter);
    return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS TopologyMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) {
    port_ = port;
    port_->AddRef();
    void* events = nullptr;
    const NTSTATUS status = port->QueryInterface(guids::IID_IPortEvents, &events);
    port_events_ = NT_SUCCESS(status) ? static_cast<PPORTEVENTS>(events) : nullptr;
    return status;
}

void TopologyMiniport::raise_jack_change() {
    if (port_events_ == nullptr) {
        return;
    }
    GUID set = guids::KSEVENTSETID_PinCapsChange;
    port_events_->GenerateEventList(&set, guids::KSEVENT_PINCAPS_JACKINFOCHANGE, TRUE, bridge_pin(), FALSE,
                                    PCFILTER_NODE);
}

}  // namespace lumaduct::driver
