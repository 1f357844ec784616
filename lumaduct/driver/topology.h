// The topology miniport of an endpoint: its bridge pin gives the endpoint its form factor, and its
// jack reads as connected exactly while a client holds the endpoint's channel.
#pragma once

#include "driver/driver.h"

namespace lumaduct::driver {

class TopologyMiniport final : public KObject, public IMiniportTopology {
public:
    TopologyMiniport(bool capture, Endpoint& endpoint);

    LUMADUCT_FORWARD_UNKNOWN
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pin_id, PKSDATARANGE data_range, PKSDATARANGE matching_range,
                                   ULONG output_buffer_length, PVOID resultant_format,
                                   PULONG resultant_format_length) override;
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) override;

    void raise_jack_change();
    const WCHAR* name() const { return name_; }
    bool capture() const { return capture_; }
    ULONG bridge_pin() const { return capture_ ? 1 : 0; }
    Endpoint& endpoint() const { return endpoint_; }
    PPORTEVENTS port_events() const { return port_events_; }

    static TopologyMiniport* from_target(PUNKNOWN major_target);

private:
    ~TopologyMiniport() override;

    Endpoint& endpoint_;
    bool capture_;
    WCHAR name_[16];
    PPORT port_ = nullptr;
    PPORTEVENTS port_events_ = nullptr;
};

}  // namespace lumaduct::driver
