// The topology miniport of an endpoint: its bridge pin gives the endpoint its form factor, and its
// jack reads as connected exactly while a client holds the endpoint's channel.
#pragma once

#include "driver/miniport.h"

namespace lumaduct::driver {

class TopologyMiniport final : public Miniport<TopologyMiniport, IMiniportTopology> {
public:
    core::NtStatus non_delegating_query_interface(const Guid& iid, void** object) override;

    NTSTATUS LUMADUCT_STDCALL GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS LUMADUCT_STDCALL DataRangeIntersection(ULONG pin_id, PKSDATARANGE data_range, PKSDATARANGE matching_range,
                                                    ULONG output_buffer_length, PVOID resultant_format,
                                                    PULONG resultant_format_length) override;
    NTSTATUS LUMADUCT_STDCALL Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) override;

    void raise_jack_change();
    ULONG bridge_pin() const { return capture_ ? 1 : 0; }

private:
    friend class Miniport<TopologyMiniport, IMiniportTopology>;
    TopologyMiniport(bool capture, Endpoint& endpoint) : Miniport(capture, endpoint, u"topo") {}
    ~TopologyMiniport() override = default;
};

}  // namespace lumaduct::driver
