// Core Audio and WASAPI shared-mode streams.
#pragma once

#include "platform/audio_devices.h"

namespace ostrelle::platform::win32 {

// Windows implementation of the AudioDevices interface. It declares no data members, so an
// instance keeps no state of its own between calls; endpoint collections and notification
// registrations come back as unique_ptr, which leaves the caller to own them.
class Win32AudioDevices final : public AudioDevices {
public:
    SystemStatus ensure_com_initialized() override;
    tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> endpoints(AudioFlow flow,
                                                                                   std::uint32_t state_mask) override;
    SystemResult<AudioEndpointRef> default_endpoint(AudioFlow flow, AudioRole role) override;
    SystemResult<std::unique_ptr<EndpointNotificationRegistration>> register_notifications(
        std::shared_ptr<EndpointNotificationClient> client) override;
};

}  // namespace ostrelle::platform::win32
