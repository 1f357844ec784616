// An endpoint's volume control (IAudioEndpointVolume): mute, master level in decibels, the level's
// range, and change notifications. Every change carries the caller's event context (a GUID) and
// reaches every registered callback with it, so that a caller can tell its own changes from
// others'. Implemented in sim/sim_audio.cpp (per simulated endpoint) and
// win32/win32_audio_devices.cpp. Calls need COM on the calling thread, as the endpoint's do.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/system_error.h"

namespace ostrelle::platform {

// A GUID as its 16 bytes in memory order.
using EventContext = std::array<std::uint8_t, 16>;

struct VolumeRange {
    float min_db = 0.0F;
    float max_db = 0.0F;
    float step_db = 0.0F;
};

// AUDIO_VOLUME_NOTIFICATION_DATA, as much as callers use.
struct VolumeNotification {
    EventContext event_context{};
    bool muted = false;
    float master_level_scalar = 0.0F;
};

// Called on a thread of the audio system; must return quickly. `data` may be null, as the system
// does not promise it.
class EndpointVolumeCallback {
public:
    virtual ~EndpointVolumeCallback() = default;
    virtual void on_notify(const VolumeNotification* data) noexcept = 0;
};

// The activated interface. Errors are SystemError with the HRESULT as the code.
class EndpointVolume {
public:
    virtual ~EndpointVolume() = default;
    virtual SystemResult<bool> mute() = 0;
    virtual SystemStatus set_mute(bool muted, const EventContext& context) = 0;
    virtual SystemResult<float> master_level_db() = 0;
    virtual SystemStatus set_master_level_db(float level_db, const EventContext& context) = 0;
    virtual SystemResult<VolumeRange> volume_range() = 0;
    // The callback is held until unregistered (or until this object ends).
    virtual SystemStatus register_callback(std::shared_ptr<EndpointVolumeCallback> callback) = 0;
    virtual SystemStatus unregister_callback(const std::shared_ptr<EndpointVolumeCallback>& callback) = 0;
};

}  // namespace ostrelle::platform
