/*
 * Describes the endpoint's topology filter to the port class library through static tables and
 * answers its jack description property. GetDescription picks the capture or render descriptor;
 * the shared automation table behind both routes jack requests to jack_description_handler, which
 * finds its miniport from the request's target. raise_jack_change announces a change on the same
 * pin the handler answers for, through the binding that Init ties to the port.
 */
#include "driver/topology.h"

#include "core/bytes.h"
#include "driver/property.h"

namespace lumaduct::driver {

namespace {

// 8 bytes of KSMULTIPLE_ITEM and 28 of KSJACK_DESCRIPTION, seven 32-bit fields.
constexpr ULONG kJackValueBytes = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);
static_assert(kJackValueBytes == 36);

// The node of both topology filters, by the driver's own identifiers.
constexpr Guid kNodeType = {0xA085651E, 0x5F0D, 0x4B36, {0xA8, 0x69, 0xD1, 0x95, 0xD6, 0xAB, 0x4B, 0x9E}};
constexpr Guid kNodeName = {0x57E24340, 0xFC5B, 0x4612, {0xA5, 0x62, 0x72, 0xB1, 0x1A, 0x29, 0xDF, 0xAE}};

NTSTATUS LUMADUCT_STDCALL jack_description_handler(PPCPROPERTY_REQUEST request) {
    TopologyMiniport* miniport = TopologyMiniport::from_target(request->MajorTarget);
    // Basic support is answered before the size checks, so it needs no pin in the instance.
    if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, nullptr, kNoTypeId);
    }
    const NTSTATUS sizes = check_property_sizes(request, sizeof(ULONG), kJackValueBytes);
    if (sizes != STATUS_SUCCESS) {
        return sizes;
    }
    // The size check above asked for four instance bytes, which is what this load reads.
    const ULONG pin = core::load_u32(request->Instance, 0);
    // Only the bridge pin has a jack: pin 1 on the capture filter, pin 0 on the render filter. The
    // other pin gets an error, not an empty answer.
    if (pin > 1 || pin != miniport->bridge_pin()) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((request->Verb & KSPROPERTY_TYPE_GET) != 0) {
        auto* bytes = static_cast<unsigned char*>(request->Value);
        const KSMULTIPLE_ITEM header{kJackValueBytes, 1};
        KSJACK_DESCRIPTION jack{};
        jack.channel_mapping = 0;
        jack.color = 0;
        jack.connection_type = 6;  // eConnTypeOtherDigital
        jack.geo_location = 14;    // eGeoLocNotApplicable
        jack.gen_location = 2;     // eGenLocSeparate
        jack.port_connection = 0;  // ePortConnJack
        jack.is_connected = client_connected(miniport->endpoint()) ? 1 : 0;
        core::copy_bytes(bytes, &header, sizeof header);
        core::copy_bytes(bytes + sizeof header, &jack, sizeof jack);
        request->ValueSize = kJackValueBytes;
    }
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM kFilterProperties[] = {
    kCpuResourcesProperty,
    {&core::KSPROPSETID_Jack, core::KSPROPERTY_JACK_DESCRIPTION,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, jack_description_handler},
};
const PCEVENT_ITEM kFilterEvents[] = {
    {&core::KSEVENTSETID_PinCapsChange, core::KSEVENT_PINCAPS_JACKINFOCHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, TopologyMiniport::pin_caps_event},
};
// The counts 2 and 1 are written by hand and must follow the lengths of the two arrays above.
const PCAUTOMATION_TABLE kFilterAutomation = {sizeof(PCPROPERTY_ITEM), 2, kFilterProperties, 0, 0, nullptr,
                                              sizeof(PCEVENT_ITEM),    1, kFilterEvents,     0};

// The three zero instance counts mean that no client can open a pin of this filter; the pins only
// describe the path.
constexpr PCPIN_DESCRIPTOR pin(KSPIN_DATAFLOW flow, const Guid* category) {
    return PCPIN_DESCRIPTOR{0, 0, 0, &kCpuResourcesAutomation,
                            KSPIN_DESCRIPTOR{0, nullptr, 0, nullptr, 1, kAnalogRanges, flow, KSPIN_COMMUNICATION_NONE,
                                             category, nullptr, 0, nullptr}};
}

// The array index is the pin id. The microphone must stay at index 1 and the speaker below at
// index 0, because bridge_pin() returns those numbers.
const PCPIN_DESCRIPTOR kCapturePins[] = {pin(KSPIN_DATAFLOW_OUT, &core::KSCATEGORY_AUDIO),
                                         pin(KSPIN_DATAFLOW_IN, &core::KSNODETYPE_MICROPHONE)};
const PCPIN_DESCRIPTOR kRenderPins[] = {pin(KSPIN_DATAFLOW_OUT, &core::KSNODETYPE_SPEAKER),
                                        pin(KSPIN_DATAFLOW_IN, &core::KSCATEGORY_AUDIO)};
const PCNODE_DESCRIPTOR kNodes[] = {{0, &kCpuResourcesAutomation, &kNodeType, &kNodeName}};
// Data enters filter pin 1, reaches node 0 at its pin 1, leaves by node pin 0 and goes out at
// filter pin 0. Both filters have their input at pin 1, so one table serves both.
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 1, 0, 1}, {0, 0, PCFILTER_NODE, 0}};
const Guid kCategories[] = {core::KSCATEGORY_AUDIO, core::KSCATEGORY_TOPOLOGY};

constexpr PCFILTER_DESCRIPTOR filter(const PCPIN_DESCRIPTOR* pins) {
    return PCFILTER_DESCRIPTOR{
        0, &kFilterAutomation, sizeof(PCPIN_DESCRIPTOR), 2, pins, sizeof(PCNODE_DESCRIPTOR), 1, kNodes, 2, kConnections,
        2, kCategories};
}
const PCFILTER_DESCRIPTOR kCaptureFilter = filter(kCapturePins);
const PCFILTER_DESCRIPTOR kRenderFilter = filter(kRenderPins);

}  // namespace

core::NtStatus TopologyMiniport::non_delegating_query_interface(const Guid& iid, void** object) {
    return answer(iid, object, {{primary(), {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology}}});
}

NTSTATUS LUMADUCT_STDCALL TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = const_cast<PPCFILTER_DESCRIPTOR>(capture_ ? &kCaptureFilter : &kRenderFilter);
    return STATUS_SUCCESS;
}

NTSTATUS LUMADUCT_STDCALL TopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                                  PULONG) {
    // This status leaves the intersection to the port driver's default handling.
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS LUMADUCT_STDCALL TopologyMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) {
    return binding_.bind(port);
}

void TopologyMiniport::raise_jack_change() {
    binding_.generate_pin_event(core::KSEVENT_PINCAPS_JACKINFOCHANGE, bridge_pin());
}

}  // namespace lumaduct::driver
