// Endpoint changes as they happen: a notification client turns each into a DeviceChange message
// on a channel that the event forwarder drains. Callbacks never wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "platform/audio_devices.h"

namespace ostrelle::devices {

enum class DeviceRole { Console, Communications };

struct DeviceChange {
    struct Added {
        std::string id;
    };
    struct Removed {
        std::string id;
    };
    struct StateChanged {
        std::string id;
        std::uint32_t state = 0;
    };
    struct DefaultChanged {
        std::string id;
        DeviceRole role = DeviceRole::Console;
    };
    std::variant<Added, Removed, StateChanged, DefaultChanged> value;

    // Added { id: "..." }, StateChanged { id: "...", state: 8 }, ...
    std::string debug() const;
};

// Unregisters when dropped.
class DeviceNotificationRegistration {
public:
    explicit DeviceNotificationRegistration(std::unique_ptr<platform::EndpointNotificationRegistration> registration);
    DeviceNotificationRegistration(DeviceNotificationRegistration&&) noexcept = default;
    DeviceNotificationRegistration& operator=(DeviceNotificationRegistration&&) noexcept = default;
    ~DeviceNotificationRegistration();

private:
    friend void unregister_device_notifications(DeviceNotificationRegistration registration);
    std::unique_ptr<platform::EndpointNotificationRegistration> registration_;
};

base::Result<DeviceNotificationRegistration> register_device_notifications(platform::AudioDevices& devices,
                                                                           base::Sender<DeviceChange> changes);
// Failures are logged.
void unregister_device_notifications(DeviceNotificationRegistration registration);

}  // namespace ostrelle::devices
