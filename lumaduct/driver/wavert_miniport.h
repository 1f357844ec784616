// The WaveRT miniport of an endpoint: offers exactly the endpoint's current format, creates the
// endpoint's one stream, answers the filter's pin properties and format-change events, records
// the format in the system's endpoint store, and answers the data-ranges query of tracked
// filter handles.
#pragma once

#include "core/wave_format.h"
#include "driver/driver.h"

namespace lumaduct::driver {

class WaveRtMiniport final : public KObject, public IMiniportWaveRT, public IPowerNotify {
public:
    WaveRtMiniport(bool capture, Endpoint& endpoint);

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override { return NonDelegatingQueryInterface(iid, object); }
    ULONG AddRef() override { return NonDelegatingAddRef(); }
    ULONG Release() override { return NonDelegatingRelease(); }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pin_id, PKSDATARANGE data_range, PKSDATARANGE matching_range,
                                   ULONG output_buffer_length, PVOID resultant_format,
                                   PULONG resultant_format_length) override;
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) override;
    NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN capture,
                       PKSDATAFORMAT data_format) override;
    NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION description) override;
    void PowerChangeNotify(POWER_STATE) override {}

    void raise_format_change();
    NTSTATUS write_endpoint_device_format();
    // kNotHandled, or the status of the request it completed.
    NTSTATUS answer_pin_dataranges(PIRP irp);

    const WCHAR* name() const { return name_; }
    bool capture() const { return capture_; }
    Endpoint& endpoint() const { return endpoint_; }
    PPORTEVENTS port_events() const { return port_events_; }
    WaveRtStream* current_stream() const { return __atomic_load_n(&current_stream_, __ATOMIC_ACQUIRE); }
    void set_current_stream(WaveRtStream* stream) { __atomic_store_n(&current_stream_, stream, __ATOMIC_RELEASE); }
    // With the endpoint lock held.
    void release_current_stream();

    static WaveRtMiniport* from_target(PUNKNOWN major_target);

private:
    ~WaveRtMiniport() override;

    Endpoint& endpoint_;
    bool capture_;
    WCHAR name_[16];
    PPORT port_ = nullptr;
    PPORTEVENTS port_events_ = nullptr;
    WaveRtStream* current_stream_ = nullptr;
};

// STATUS_SUCCESS, STATUS_INVALID_PARAMETER for a malformed format or STATUS_NO_MATCH.
NTSTATUS endpoint_matches_format(const Endpoint& endpoint, const core::WaveFormat& format);
// The endpoint's current format as the miniport offers it.
bool endpoint_current_format(const Endpoint& endpoint, bool force_extensible, core::WaveFormat& out);

}  // namespace lumaduct::driver
