/*
 * Lets other threads switch the live monitor while one thread does the work. Each caller packs a
 * one-shot reply sender into its request and blocks in ask until the monitor thread answers with a
 * snapshot or an error text. The volume, the enabled flag and the last error live in shared cells
 * that the thread and the handle both hold. set_monitor_enabled_with_demand sits on top and
 * updates the demand token from the answer, under its own lock.
 */
#include "audio/monitor.h"

#include <algorithm>

#include "logging/log.h"

namespace ostrelle::audio {

namespace {

constexpr std::string_view kNotRunning = "Virtual mic monitor thread is not running";
constexpr std::string_view kStoppedBeforeReplying = "Virtual mic monitor thread stopped before replying";

void monitor_thread(base::Receiver<MonitorRequest> requests, const MonitorCells& cells, const OpenMonitorStreams& open) {
    std::unique_ptr<MonitorStreams> streams;
    auto set_error = [&](std::optional<std::string> text) {
        std::lock_guard<std::mutex> g(cells.last_error->first);
        cells.last_error->second = std::move(text);
    };
    for (;;) {
        auto request = requests.recv();
        if (!request || std::holds_alternative<MonitorRequest::Shutdown>(request->value)) break;
        if (auto* set = std::get_if<MonitorRequest::SetEnabled>(&request->value)) {
            if (!set->enabled) {
                // Releasing the streams comes first, so the answer goes out after they are
                // destroyed. Switching off when already off also clears an earlier error.
                streams.reset();
                cells.enabled->store(false);
                set_error(std::nullopt);
                LOG_INFO(kMonitorLogTarget, "Virtual mic monitor stopped");
                (void)std::move(set->reply).send(cells.snapshot());
            } else if (streams) {
                // Already running: the open streams are kept and no second pair is opened.
                cells.enabled->store(true);
                (void)std::move(set->reply).send(cells.snapshot());
            } else {
                // The opener gets the volume cell itself, not its value, so the running streams
                // can follow a later SetVolume without being reopened.
                auto opened = open(cells.volume);
                if (opened) {
                    streams = std::move(*opened);
                    set_error(std::nullopt);
                    cells.enabled->store(true);
                    (void)std::move(set->reply).send(cells.snapshot());
                } else {
                    // The text stays in the cell and shows up in later snapshots until streams
                    // open successfully or the monitor is switched off.
                    set_error(opened.error());
                    cells.enabled->store(false);
                    (void)std::move(set->reply).send(tl::unexpected(opened.error()));
                }
            }
        } else if (auto* volume = std::get_if<MonitorRequest::SetVolume>(&request->value)) {
            const float v = volume->volume < 0.0f ? 0.0f : (volume->volume > 1.0f ? 1.0f : volume->volume);
            cells.volume->store(v);
            (void)std::move(volume->reply).send(cells.snapshot());
        } else if (auto* get = std::get_if<MonitorRequest::GetState>(&request->value)) {
            (void)std::move(get->reply).send(cells.snapshot());
        }
    }
    streams.reset();
    cells.enabled->store(false);
}

template <class Request>
MonitorReply ask(VirtualMicMonitor& monitor, Request make) {
    auto [reply, answer] = base::oneshot<MonitorReply>();
    if (!monitor.requests().send(MonitorRequest{make(std::move(reply))})) {
        return tl::unexpected(std::string(kNotRunning));
    }
    auto got = answer.recv();
    // No answer means the reply sender was dropped unused, as when the thread ends with this
    // request still queued.
    if (!got) return tl::unexpected(std::string(kStoppedBeforeReplying));
    return std::move(*got);
}

}  // namespace

base::Json MonitorState::to_json() const {
    base::Json json = base::Json::object();
    json["enabled"] = enabled;
    json["volume"] = volume;
    json["lastError"] = last_error ? base::Json(*last_error) : base::Json(nullptr);
    return json;
}

MonitorState MonitorCells::snapshot() const {
    MonitorState state;
    state.enabled = enabled->load();
    state.volume = std::clamp(volume->load(), 0.0f, 1.0f);
    std::lock_guard<std::mutex> g(last_error->first);
    state.last_error = last_error->second;
    return state;
}

VirtualMicMonitor::VirtualMicMonitor(base::Sender<MonitorRequest> requests, MonitorCells cells)
    : requests_(std::move(requests)), cells_(std::move(cells)) {}

VirtualMicMonitor::~VirtualMicMonitor() {
    // The defaulted move leaves the source's shared pointer null, and the store below must not go
    // through it.
    if (!cells_.enabled) return;  // moved from
    (void)requests_.send(MonitorRequest{MonitorRequest::Shutdown{}});
    cells_.enabled->store(false);
}

VirtualMicMonitor spawn_virtual_mic_monitor(platform::Platform& platform, std::shared_ptr<std::atomic<bool>> enabled,
                                            OpenMonitorStreams open) {
    if (!open) {
        // Holds the platform by reference, and the thread is detached, so the platform must
        // outlive the thread.
        open = [&platform](std::shared_ptr<std::atomic<float>> volume) {
            return open_monitor_streams(platform, std::move(volume));
        };
    }
    MonitorCells cells;
    cells.enabled = std::move(enabled);
    auto [sender, receiver] = base::unbounded<MonitorRequest>();
    // The lambda isn't mutable, yet the receiver can be moved out because the captured shared_ptr
    // points to a non-const object; the body is therefore good for one run. The copied cells point
    // to the same values as the handle's.
    auto started = platform.threads.spawn("virtual-mic-monitor",
                         [receiver = std::make_shared<base::Receiver<MonitorRequest>>(std::move(receiver)), cells,
                          open = std::move(open)] { monitor_thread(std::move(*receiver), cells, open); });
    if (!started) {
        LOG_ERROR(kMonitorLogTarget, "Failed to spawn virtual mic monitor thread",
                  logging::field("error", started.error().text()));
    }
    // The thread is detached: nobody joins it.
    return VirtualMicMonitor(std::move(sender), std::move(cells));
}

MonitorReply monitor_set_enabled(VirtualMicMonitor& monitor, bool enabled) {
    return ask(monitor, [&](base::OneshotSender<MonitorReply> reply) {
        return MonitorRequest::SetEnabled{enabled, std::move(reply)};
    });
}

MonitorReply monitor_set_volume(VirtualMicMonitor& monitor, float volume) {
    return ask(monitor,
               [&](base::OneshotSender<MonitorReply> reply) { return MonitorRequest::SetVolume{volume, std::move(reply)}; });
}

MonitorReply monitor_get_state(VirtualMicMonitor& monitor) {
    return ask(monitor, [](base::OneshotSender<MonitorReply> reply) { return MonitorRequest::GetState{std::move(reply)}; });
}

MonitorReply set_monitor_enabled_with_demand(MonitorControl& control, bool enabled) {
    // Held across the request and the token update, so two switches at once can't leave the token
    // matching the older answer.
    std::lock_guard<std::mutex> g(control.slot_mutex);
    MonitorReply result = monitor_set_enabled(control.monitor, enabled);
    if (!result) {
        if (!enabled) control.token.reset();
        return result;
    }
    // Follows the reported state, not the argument. A second switch-on finds the token already
    // there and adds no further demand.
    if (result->enabled) {
        if (!control.token) control.token.emplace(control.demand, 0);
    } else {
        control.token.reset();
    }
    return result;
}

}  // namespace ostrelle::audio
