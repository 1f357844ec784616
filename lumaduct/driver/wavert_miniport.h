// The WaveRT miniport of an endpoint: offers exactly the endpoint's current format, creates the
// endpoint's one stream, answers the filter's pin properties and format-change events, and
// answers the data-ranges query of tracked filter handles. The format it records in the system's
// endpoint store is endpoint_store.cpp's.
#pragma once

#include "core/wave_format.h"
#include "driver/miniport.h"

namespace lumaduct::driver {

class WaveRtStream;

class WaveRtMiniport final : public Miniport<WaveRtMiniport, IMiniportWaveRT, IPowerNotify> {
public:
    core::NtStatus non_delegating_query_interface(const Guid& iid, void** object) override;

    NTSTATUS LUMADUCT_STDCALL GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS LUMADUCT_STDCALL DataRangeIntersection(ULONG pin_id, PKSDATARANGE data_range, PKSDATARANGE matching_range,
                                                    ULONG output_buffer_length, PVOID resultant_format,
                                                    PULONG resultant_format_length) override;
    NTSTATUS LUMADUCT_STDCALL Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) override;
    NTSTATUS LUMADUCT_STDCALL NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM port_stream, ULONG pin,
                                        BOOLEAN capture, PKSDATAFORMAT data_format) override;
    NTSTATUS LUMADUCT_STDCALL GetDeviceDescription(PDEVICE_DESCRIPTION description) override;
    void LUMADUCT_STDCALL PowerChangeNotify(POWER_STATE) override {}

    void raise_format_change();
    // kNotHandled, or the status of the request it completed.
    NTSTATUS answer_pin_dataranges(PIRP irp);

    WaveRtStream* current_stream() const { return __atomic_load_n(&current_stream_, __ATOMIC_ACQUIRE); }
    void set_current_stream(WaveRtStream* stream) { __atomic_store_n(&current_stream_, stream, __ATOMIC_RELEASE); }
    // With the endpoint lock held.
    void release_current_stream();

private:
    friend class Miniport<WaveRtMiniport, IMiniportWaveRT, IPowerNotify>;
    WaveRtMiniport(bool capture, Endpoint& endpoint) : Miniport(capture, endpoint, u"wave") {}
    ~WaveRtMiniport() override = default;

    WaveRtStream* current_stream_ = nullptr;
};

}  // namespace lumaduct::driver
