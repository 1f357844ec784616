// What the topology and the WaveRT miniport of an endpoint have in common, written once: the
// endpoint and direction, the subdevice name, the port they are bound to with its event
// interface, the pin-capability event handler, and the descriptor parts both filters carry (the
// CPU-resources property and the analogue bridge-pin range).
#pragma once

#include "core/text.h"
#include "driver/endpoint.h"
#include "driver/klock.h"
#include "driver/kobject.h"
#include "driver/property.h"

namespace lumaduct::driver {

// The port a miniport is bound to and its IPortEvents. A restart binds the same miniport to the
// port of the new start, while other threads may be raising events: the pair changes under a
// spin lock and is used through references taken under it.
class PortBinding {
public:
    bool construct();
    // Releases the port and its events and the lock.
    void destroy();
    // Keeps `port` (a reference) and its IPortEvents in place of any earlier port. The status of
    // the IPortEvents query; without it no events are generated.
    NTSTATUS bind(PPORT port);
    // Generates the pin event `event_id` of KSEVENTSETID_PinCapsChange on `pin` through the bound
    // port; nothing before a port is bound.
    void generate_pin_event(ULONG event_id, ULONG pin);
    // ADD puts the entry on the port's event list, REMOVE and SUPPORT succeed.
    NTSTATUS handle_event(PPCEVENT_REQUEST request);

private:
    PPORTEVENTS events();  // with a reference, or null
    SpinLock lock_;
    PPORT port_ = nullptr;
    PPORTEVENTS events_ = nullptr;
};

// The CPU-resources property that every filter, pin and node of both miniports carries.
inline constexpr PCPROPERTY_ITEM kCpuResourcesProperty = {
    &core::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CPU_RESOURCES,
    PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, get_cpu_resources};
inline constexpr PCAUTOMATION_TABLE kCpuResourcesAutomation = {
    sizeof(PCPROPERTY_ITEM), 1, &kCpuResourcesProperty, 0, 0, nullptr, 0, 0, nullptr, 0};
// The analogue range of the bridge pins.
inline constexpr KSDATARANGE kAnalogRange = {
    64, 0, 0, 0, core::KSDATAFORMAT_TYPE_AUDIO, core::KSDATAFORMAT_SUBTYPE_ANALOG, core::KSDATAFORMAT_SPECIFIER_NONE};
inline constexpr const KSDATARANGE* kAnalogRanges[1] = {&kAnalogRange};

// `Self` is the miniport class, `Primary` its miniport interface.
template <class Self, class Primary, class... Others>
class Miniport : public ComObject<Primary, Others...> {
public:
    // The miniport with one reference, or null without memory.
    static Self* create(bool capture, Endpoint& endpoint) {
        auto* miniport = new Self(capture, endpoint);
        if (miniport == nullptr) {
            return nullptr;
        }
        miniport->AddRef();
        if (!miniport->binding_.construct()) {
            miniport->Release();
            return nullptr;
        }
        return miniport;
    }
    // The miniport a property or event request names as its major target.
    static Self* from_target(PUNKNOWN target) {
        return ComObject<Primary, Others...>::template from_primary<Self>(target);
    }
    static NTSTATUS LUMADUCT_STDCALL pin_caps_event(PPCEVENT_REQUEST request) {
        return from_target(request->MajorTarget)->binding_.handle_event(request);
    }

    const char16_t* name() const { return name_; }
    bool capture() const { return capture_; }
    Endpoint& endpoint() const { return endpoint_; }

protected:
    // `base` "topo" or "wave": the name is the base followed by "_c" or "_r".
    Miniport(bool capture, Endpoint& endpoint, const char16_t* base) : endpoint_(endpoint), capture_(capture) {
        core::format_text(name_, 16, u"%s%s", base, capture ? u"_c" : u"_r");
    }
    ~Miniport() override { binding_.destroy(); }

    Endpoint& endpoint_;
    bool capture_;
    char16_t name_[16];
    PortBinding binding_;
};

}  // namespace lumaduct::driver
