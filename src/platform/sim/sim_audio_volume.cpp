// The simulated endpoints' volume controls: state kept per endpoint, every change heard by the
// endpoint's callbacks on the audio system's notification thread with the caller's event context.
#include <algorithm>
#include <cmath>

#include "platform/sim/sim_audio_internal.h"

namespace ostrelle::platform::sim {

namespace {

// Reads and changes one endpoint's volume. Mute, level and range live in the shared DeviceRecord,
// so controls made for the same record see each other's changes; only the list of callbacks
// registered here belongs to the object.
class SimEndpointVolume final : public EndpointVolume {
public:
    SimEndpointVolume(std::shared_ptr<SimAudio::Impl> audio, std::shared_ptr<DeviceRecord> device)
        : audio_(std::move(audio)), device_(std::move(device)) {}

    // Takes delivery_mutex before mutex, the same order as unregister_callback(); code that needs
    // both must keep it, or two threads can deadlock.
    ~SimEndpointVolume() override {
        std::lock_guard delivery(audio_->delivery_mutex);
        std::lock_guard lock(audio_->mutex);
        for (const auto& callback : registered_) std::erase(device_->volume_callbacks, callback);
    }

    SystemResult<bool> mute() override {
        // enter() locks the mutex itself and may sleep, so it has to finish before a method takes
        // the lock.
        if (auto failed = enter(SimAudio::kGetMute)) return *failed;
        std::lock_guard lock(audio_->mutex);
        return device_->muted;
    }

    SystemStatus set_mute(bool muted, const EventContext& context) override {
        if (auto failed = enter(SimAudio::kSetMute)) return *failed;
        std::lock_guard lock(audio_->mutex);
        // The system notifies only a change.
        if (device_->muted == muted) return {};
        device_->muted = muted;
        audio_->post_volume(device_, context);
        return {};
    }

    SystemResult<float> master_level_db() override {
        if (auto failed = enter(SimAudio::kGetLevel)) return *failed;
        std::lock_guard lock(audio_->mutex);
        return device_->level_db;
    }

    SystemStatus set_master_level_db(float level_db, const EventContext& context) override {
        if (auto failed = enter(SimAudio::kSetLevel)) return *failed;
        std::lock_guard lock(audio_->mutex);
        const VolumeRange range = device_->range;
        // Both bounds are allowed. The test is negated so that NaN, which fails both comparisons,
        // is refused: with a range of -60 to 0, 0 passes while 0.5 and NaN do not.
        if (!(level_db >= range.min_db && level_db <= range.max_db)) return audio_error_result(kInvalidArgument);
        device_->level_db = level_db;
        // Posted even when the level equals the old one, unlike in set_mute().
        audio_->post_volume(device_, context);
        return {};
    }

    SystemResult<VolumeRange> volume_range() override {
        if (auto failed = enter(SimAudio::kGetRange)) return *failed;
        std::lock_guard lock(audio_->mutex);
        return device_->range;
    }

    SystemStatus register_callback(std::shared_ptr<EndpointVolumeCallback> callback) override {
        if (!callback) return audio_error_result(kInvalidArgument);
        if (auto failed = enter(SimAudio::kRegisterVolume)) return *failed;
        std::lock_guard lock(audio_->mutex);
        // The device's list names the callbacks that belong to the endpoint; the control's own
        // list records which of them it must take out again.
        device_->volume_callbacks.push_back(callback);
        registered_.push_back(std::move(callback));
        return {};
    }

    SystemStatus unregister_callback(const std::shared_ptr<EndpointVolumeCallback>& callback) override {
        if (auto failed = enter(SimAudio::kUnregisterVolume)) return *failed;
        // Waits for a delivery in progress, so the callback is not called after this returns.
        std::lock_guard delivery(audio_->delivery_mutex);
        std::lock_guard lock(audio_->mutex);
        // Only a callback registered through this control can be removed here, so a second call
        // for the same one fails.
        if (std::find(registered_.begin(), registered_.end(), callback) == registered_.end()) {
            return audio_error_result(kInvalidArgument);
        }
        // Erases every equal entry: a callback registered twice is gone after one call.
        std::erase(registered_, callback);
        std::erase(device_->volume_callbacks, callback);
        return {};
    }

private:
    // What every call does first: COM, the scripted delay, a fault, a device that is gone.
    std::optional<tl::unexpected<SystemError>> enter(FaultKey key) {
        // Checked first, so a call without COM uses up neither the scripted delay nor a fault.
        if (!audio_->com_ready()) return audio_error_result(audio_error::com_not_initialized);
        base::Duration delay{0};
        {
            std::lock_guard lock(audio_->mutex);
            // Taking the delay and zeroing it in one step under the lock gives it to a single
            // call.
            delay = std::exchange(device_->next_volume_call_delay, base::Duration{0});
        }
        // Sleeps without the mutex, so the machine's side can act meanwhile. Presence is tested
        // after the sleep for that reason: a device that goes away during the delay makes this
        // call fail.
        if (delay.count() > 0) audio_->clock.sleep_for(delay);
        if (auto code = audio_->take_fault(key, device_.get())) return audio_error_result(*code);
        std::lock_guard lock(audio_->mutex);
        if (!device_->present) return audio_error_result(audio_error::device_invalidated);
        return std::nullopt;
    }

    std::shared_ptr<SimAudio::Impl> audio_;
    std::shared_ptr<DeviceRecord> device_;
    std::vector<std::shared_ptr<EndpointVolumeCallback>> registered_;  // guarded by audio_->mutex
};

}  // namespace

std::unique_ptr<EndpointVolume> make_sim_endpoint_volume(std::shared_ptr<SimAudio::Impl> audio,
                                                         std::shared_ptr<DeviceRecord> device) {
    return std::make_unique<SimEndpointVolume>(std::move(audio), std::move(device));
}

// ---- the machine's side ----

void SimAudio::set_endpoint_mute(std::string_view id, bool muted) {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    // An unknown id is ignored, and an unchanged value posts nothing.
    if (!device || device->muted == muted) return;
    device->muted = muted;
    impl_->post_volume(device, EventContext{});
}

void SimAudio::set_endpoint_level_db(std::string_view id, float level_db) {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    if (!device) return;
    // Stored as given, without the range check that the program's calls get.
    device->level_db = level_db;
    impl_->post_volume(device, EventContext{});
}

void SimAudio::set_volume_range(std::string_view id, VolumeRange range) {
    std::lock_guard lock(impl_->mutex);
    // Leaves the current level alone and posts nothing.
    if (const auto device = impl_->find(id)) device->range = range;
}

std::optional<bool> SimAudio::endpoint_mute(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    if (!device) return std::nullopt;
    return device->muted;
}

std::optional<float> SimAudio::endpoint_level_db(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    if (!device) return std::nullopt;
    return device->level_db;
}

std::size_t SimAudio::volume_callback_count(std::string_view id) const {
    std::lock_guard lock(impl_->mutex);
    const auto device = impl_->find(id);
    // Zero stands for an unknown id as well as for an endpoint without callbacks.
    return device ? device->volume_callbacks.size() : 0;
}

void SimAudio::delay_next_volume_call(std::string_view id, base::Duration delay) {
    std::lock_guard lock(impl_->mutex);
    // Replaces a delay still waiting: 200 ms followed by 50 ms leaves 50 ms.
    if (const auto device = impl_->find(id)) device->next_volume_call_delay = delay;
}

}  // namespace ostrelle::platform::sim
