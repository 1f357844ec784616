/*
 * Turns the audio system's endpoint callbacks into DeviceChange messages and posts them to a
 * channel. Registration prepares COM, hands the platform a Client that owns the sending end, and
 * wraps the returned handle in an object whose destructor unregisters it. Each callback converts
 * the endpoint id to UTF-8, and what it reports is logged and then sent, with a failed send
 * ignored. Default-device changes are narrowed to capture endpoints and two roles; the other
 * events pass unfiltered.
 */
#include "devices/device_notifications.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::devices {

namespace {

// An id that cannot be converted becomes an empty string, so the event is still logged and sent,
// only without a usable id.
std::string id_text(std::u16string_view id) {
    auto text = base::utf16_to_utf8(id);
    return text ? std::move(*text) : std::string();
}

std::string_view role_name(DeviceRole role) { return role == DeviceRole::Console ? "Console" : "Communications"; }

class Client final : public platform::EndpointNotificationClient {
public:
    explicit Client(base::Sender<DeviceChange> changes) : changes_(std::move(changes)) {}

    void on_device_state_changed(std::u16string_view id, std::uint32_t state) override {
        std::string text = id_text(id);
        LOG_DEBUG(kLogTarget, fmt::format("Device state changed: {} -> state={}", text, state));
        // The text is moved out here, so the log line has to come first; the other callbacks keep
        // the same order.
        send(DeviceChange::StateChanged{std::move(text), state});
    }
    void on_device_added(std::u16string_view id) override {
        std::string text = id_text(id);
        LOG_DEBUG(kLogTarget, fmt::format("Device added: {}", text));
        send(DeviceChange::Added{std::move(text)});
    }
    void on_device_removed(std::u16string_view id) override {
        std::string text = id_text(id);
        LOG_DEBUG(kLogTarget, fmt::format("Device removed: {}", text));
        send(DeviceChange::Removed{std::move(text)});
    }
    void on_default_device_changed(platform::AudioFlow flow, platform::AudioRole role, std::u16string_view id) override {
        // Other flows have default devices too, but only a capture default matters for choosing a
        // microphone.
        if (flow != platform::AudioFlow::Capture) return;
        DeviceRole ours;
        if (role == platform::AudioRole::Console) {
            ours = DeviceRole::Console;
        } else if (role == platform::AudioRole::Communications) {
            ours = DeviceRole::Communications;
        } else {
            // A role other than these two has no DeviceRole counterpart, so the change is dropped
            // before anything is logged or sent.
            return;
        }
        std::string text = id_text(id);
        LOG_INFO(kLogTarget, fmt::format("Default capture device changed ({}): {}", role_name(ours), text));
        send(DeviceChange::DefaultChanged{std::move(text), ours});
    }

private:
    template <class T>
    void send(T change) {
        (void)changes_.try_send(DeviceChange{std::move(change)});  // the receiver may be gone
    }
    base::Sender<DeviceChange> changes_;
};

}  // namespace

std::string DeviceChange::debug() const {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // The branches cover the four alternatives of the variant; a new alternative needs its
            // own branch here, since nothing after them returns a string.
            if constexpr (std::is_same_v<T, Added>) return fmt::format("Added {{ id: {} }}", base::quote_text(c.id));
            if constexpr (std::is_same_v<T, Removed>) return fmt::format("Removed {{ id: {} }}", base::quote_text(c.id));
            if constexpr (std::is_same_v<T, StateChanged>) {
                return fmt::format("StateChanged {{ id: {}, state: {} }}", base::quote_text(c.id), c.state);
            }
            if constexpr (std::is_same_v<T, DefaultChanged>) {
                return fmt::format("DefaultChanged {{ id: {}, role: {} }}", base::quote_text(c.id), role_name(c.role));
            }
        },
        value);
}

DeviceNotificationRegistration::DeviceNotificationRegistration(
    std::unique_ptr<platform::EndpointNotificationRegistration> registration)
    : registration_(std::move(registration)) {}

DeviceNotificationRegistration::~DeviceNotificationRegistration() {
    // A moved-from object holds a null pointer, so handing a registration on does not unregister
    // it; that is left to the object that received it.
    if (!registration_) return;
    if (auto done = registration_->unregister(); !done) {
        LOG_WARN(kLogTarget,
                 fmt::format("Failed to unregister endpoint notification callback: {}", done.error().hresult_text()));
    } else {
        LOG_DEBUG(kLogTarget, "Unregistered endpoint notification callback");
    }
    registration_.reset();
}

base::Result<DeviceNotificationRegistration> register_device_notifications(platform::AudioDevices& devices,
                                                                           base::Sender<DeviceChange> changes) {
    if (auto com = devices.ensure_com_initialized(); !com) {
        return base::fail(fmt::format("CoInitializeEx returned HRESULT 0x{:08x}", com.error().code));
    }
    auto registered = devices.register_notifications(std::make_shared<Client>(std::move(changes)));
    if (!registered) return base::fail(registered.error().hresult_text());
    LOG_INFO(kLogTarget, "Registered for audio device change notifications");
    return DeviceNotificationRegistration(std::move(*registered));
}

// Taking the registration by value does the work: the parameter's destructor unregisters and logs.
// The caller's moved-from object then has nothing left to do.
void unregister_device_notifications(DeviceNotificationRegistration registration) { (void)registration; }

}  // namespace ostrelle::devices
