// The local monitor's control: the "virtual-mic-monitor" thread that alone owns the monitor's
// streams, the handle other threads reach it through, its reported state, and the switch that
// keeps a capture-demand token in step with it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio/engine_status.h"
#include "audio/monitor_streams.h"
#include "base/channel.h"
#include "base/json.h"
#include "platform/platform.h"

namespace ostrelle::audio {

inline constexpr float kInitialMonitorVolume = 0.65f;

struct MonitorState {
    bool enabled = false;
    float volume = kInitialMonitorVolume;
    std::optional<std::string> last_error;

    base::Json to_json() const;  // {"enabled", "volume", "lastError"}
    friend bool operator==(const MonitorState&, const MonitorState&) = default;
};

using MonitorReply = tl::expected<MonitorState, std::string>;

struct MonitorRequest {
    struct SetEnabled {
        bool enabled;
        base::OneshotSender<MonitorReply> reply;
    };
    struct SetVolume {
        float volume;
        base::OneshotSender<MonitorReply> reply;
    };
    struct GetState {
        base::OneshotSender<MonitorReply> reply;
    };
    struct Shutdown {};
    std::variant<SetEnabled, SetVolume, GetState, Shutdown> value;
};

struct MonitorCells {
    std::shared_ptr<std::atomic<float>> volume = std::make_shared<std::atomic<float>>(kInitialMonitorVolume);
    std::shared_ptr<std::atomic<bool>> enabled;
    std::shared_ptr<std::pair<std::mutex, std::optional<std::string>>> last_error =
        std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();

    MonitorState snapshot() const;
};

class VirtualMicMonitor {
public:
    VirtualMicMonitor(base::Sender<MonitorRequest> requests, MonitorCells cells);
    VirtualMicMonitor(VirtualMicMonitor&&) noexcept = default;
    VirtualMicMonitor& operator=(VirtualMicMonitor&&) noexcept = default;
    // Sends Shutdown and sets the enabled flag to false.
    ~VirtualMicMonitor();

    base::Sender<MonitorRequest>& requests() { return requests_; }
    const MonitorCells& cells() const { return cells_; }

private:
    base::Sender<MonitorRequest> requests_;
    MonitorCells cells_;
};

// How the monitor thread opens its streams (the platform's by default; tests replace it).
using OpenMonitorStreams = std::function<tl::expected<std::unique_ptr<MonitorStreams>, std::string>(
    std::shared_ptr<std::atomic<float>> volume)>;

// Starts "virtual-mic-monitor" (detached). Never fails: when the thread cannot start, the error is
// logged and every request on the handle fails.
VirtualMicMonitor spawn_virtual_mic_monitor(platform::Platform& platform, std::shared_ptr<std::atomic<bool>> enabled,
                                            OpenMonitorStreams open = {});

MonitorReply monitor_set_enabled(VirtualMicMonitor& monitor, bool enabled);
MonitorReply monitor_set_volume(VirtualMicMonitor& monitor, float volume);
MonitorReply monitor_get_state(VirtualMicMonitor& monitor);

// What the application state keeps for the monitor: the handle, the engine's demand counters and
// the slot of the monitor's one demand token.
struct MonitorControl {
    VirtualMicMonitor monitor;
    std::shared_ptr<CaptureDemand> demand;
    std::mutex slot_mutex;
    std::optional<DemandToken> token;
};

// Switches the monitor and keeps its demand token in step with the state it reports. A switch-off
// always gives the token back, also when the monitor thread cannot answer, so that a failed
// switch-off never leaves the microphone captured.
MonitorReply set_monitor_enabled_with_demand(MonitorControl& control, bool enabled);

}  // namespace ostrelle::audio
