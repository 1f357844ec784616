/*
 * Carries events and state changes from several sources to the pages, the tray, the widget and the
 * audio engine, all on the one thread that calls pass(). Hotkey actions and external mute changes
 * are drained completely, while device changes are taken one per pass. The driver flag, the in-use
 * flag and the engine status are compared with the values last acted on, so an unchanged value
 * causes no output. app_event_dispatcher repeats passes and sleeps in between until the wake rings
 * or the deadline returned by pass() arrives.
 */
#include "app/event_forwarder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/log_target.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::app {
namespace {

// The gap between two queued device changes, each of which costs a reconnect request, a selection
// check and a tray refresh.
constexpr auto kPassPeriod = std::chrono::milliseconds(10);

// Merges several lambdas into one visitor. std::visit needs a handler for each alternative, so
// adding an alternative without handling it here stops the build.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view role_name(devices::DeviceRole role) {
    return role == devices::DeviceRole::Console ? "Console" : "Communications";
}

}  // namespace

// The driver flag is read through context_, not the parameter, which has been moved from by then;
// this relies on context_ being declared before last_driver_installed_. Starting from the current
// flag keeps the first pass from treating it as a change.
EventForwarder::EventForwarder(EventForwarderContext context, std::shared_ptr<ForwarderPorts> ports)
    : context_(std::move(context)),
      ports_(std::move(ports)),
      last_driver_installed_(context_.driver_installed->load(std::memory_order_acquire)) {
    // The lambda holds its own share of the doorbell, so ringing does not depend on this object's
    // lifetime or address.
    const auto ring = [wake = context_.wake] { wake->ring(); };
    context_.hotkey_actions.on_arrival(ring);
    context_.external_mute.on_arrival(ring);
    context_.device_changes.on_arrival(ring);
}

base::TimePoint EventForwarder::pass(base::TimePoint now) {
    // A burst of hotkey actions (a push-to-talk press and release) is applied in full first.
    while (auto action = context_.hotkey_actions.try_recv()) handle_hotkey_action(*action);
    drain_external_mute();
    // The change taken ahead by the previous pass is older than anything in the channel, so it
    // goes first and arrival order is kept.
    std::optional<devices::DeviceChange> change = std::move(next_change_);
    next_change_.reset();
    if (!change) {
        if (auto received = context_.device_changes.try_recv()) change = std::move(*received);
    }
    if (change) {
        handle_device_change(*change);
        // Taking one more change is how the pass learns that work remains; it is kept for the next
        // pass, and its presence sets the short deadline below.
        if (auto queued = context_.device_changes.try_recv()) next_change_ = std::move(*queued);
    }
    // Must run before follow_widget, which reads the last_driver_installed_ value updated here.
    watch_driver();

    // Read once, so the tray comparison and the widget decision in this pass rest on the same
    // value.
    const bool in_use = context_.state->mic_in_use->load(std::memory_order_acquire);
    if (in_use != last_in_use_) {
        refresh_tray();
        last_in_use_ = in_use;
    }
    follow_widget(in_use);
    announce_engine_status();
    base::TimePoint next = ports_->widget_tick().value_or(base::TimePoint::max());
    // Device changes keep their pace of one a period.
    if (next_change_) next = std::min(next, now + kPassPeriod);
    return next;
}

void EventForwarder::handle_hotkey_action(const hotkey::HotkeyAction& action) {
    auto& app = *context_.app;
    std::visit(Overloaded{
                   [&](const hotkey::HotkeyAction::SetMuted& set) {
                       const auto source =
                           mute_control::hotkey_set_mute_source(static_cast<std::uint8_t>(set.mode));
                       const auto verb = set.muted ? mute_control::MuteAction::Mute : mute_control::MuteAction::Unmute;
                       if (auto done = ports_->apply_mute(verb, source, false); !done) {
                           LOG_WARN(kAppLogTarget, "Hotkey mute transition failed",
                                    logging::field("error", done.error()));
                       }
                   },
                   [&](const hotkey::HotkeyAction::ToggleMuted&) {
                       // A toggle passes true for persist, whereas the set action above passes
                       // false.
                       if (auto done = ports_->apply_mute(mute_control::MuteAction::Toggle,
                                                          mute_control::MuteSource::HotkeyToggle, true);
                           !done) {
                           LOG_WARN(kAppLogTarget, "Hotkey mute toggle failed", logging::field("error", done.error()));
                       }
                   },
                   [&](const hotkey::HotkeyAction::Captured& captured) {
                       (void)app.emit_all("hotkey-captured", hotkey::to_json(captured.binding));
                   },
                   [&](const hotkey::HotkeyAction::CaptureCancelled&) {
                       (void)app.emit_all("hotkey-capture-cancelled", base::Json());
                   },
               },
               action.value);
}

void EventForwarder::drain_external_mute() {
    while (auto muted = context_.external_mute.try_recv()) {
        if (auto synced = ports_->sync_external_endpoint_mute(*muted); !synced) {
            LOG_WARN(kAppLogTarget, "Failed to synchronize external system mute change",
                     logging::field("error", synced.error()));
        }
        // The level is read whatever became of the sync: another program may have moved both.
        if (auto level = ports_->read_output_level()) {
            (void)context_.app->emit_all("virtual-mic-output-level-changed", level->to_json());
        } else {
            LOG_DEBUG(kAppLogTarget, "Failed to read external virtual microphone output-level change",
                      logging::field("error", level.error()));
        }
    }
}

void EventForwarder::handle_device_change(const devices::DeviceChange& change) {
    LOG_INFO(kAppLogTarget, fmt::format("Device event: {}", change.debug()));
    (void)context_.engine.send(audio::EngineCommand{audio::EngineCommand::DeviceListChanged{}});

    // Used for added, changed and removed devices; a moved default is only logged. A failed
    // request is logged too, and the remaining steps still run.
    auto reconnect = [&] {
        if (auto done = ports_->request_endpoint_reconnect(); !done) {
            LOG_WARN(kAppLogTarget, "Failed to rebind virtual microphone control",
                     logging::field("error", done.error()));
        }
    };
    std::visit(Overloaded{
                   [&](const devices::DeviceChange::Added&) { reconnect(); },
                   [&](const devices::DeviceChange::StateChanged&) { reconnect(); },
                   [&](const devices::DeviceChange::Removed& removed) {
                       reconnect();
                       LOG_WARN(kAppLogTarget, fmt::format("Device removed: {}", removed.id));
                   },
                   [&](const devices::DeviceChange::DefaultChanged& moved) {
                       LOG_INFO(kAppLogTarget,
                                fmt::format("Default device changed ({}) to: {}", role_name(moved.role), moved.id));
                   },
               },
               change.value);

    // Runs for each kind of change and ahead of the events, so an automatic switch has been
    // attempted before the pages hear that devices changed.
    select_input_automatically();
    (void)context_.app->emit_to("main", "devices-changed", base::Json());
    (void)context_.app->emit_to("guide", "devices-changed", base::Json());
    refresh_tray();
}

// Takes a snapshot of the selection, gathers what the ports know about the devices, and lets
// normalize_device_selection decide. No decision means the selection stays as it is.
void EventForwarder::select_input_automatically() {
    state::DeviceSelection basis;
    {
        // The lock covers only the copy, so the port calls below run without it. The same snapshot
        // is later handed over with the decision, showing which selection the decision was based
        // on.
        std::lock_guard<std::mutex> lock(context_.state->device_selection_mutex);
        basis = context_.state->device_selection;
    }
    // The default also counts as followed when it is merely remembered, as when a fallback device
    // is selected in its place.
    const bool follows_default = basis.selected_id == devices::kDefaultId ||
                                 (basis.remembered_id && *basis.remembered_id == devices::kDefaultId);
    std::optional<std::string> candidate;
    if (follows_default && !ports_->default_input_is_usable()) {
        candidate = ports_->pick_fallback_input();
        // With the default unusable and no fallback found, the candidate is the explicit no-input
        // id; an empty candidate means that no replacement was looked for.
        if (!candidate) candidate = std::string(devices::kNoInputId);
    }
    const std::string& selected = basis.selected_id;
    // An empty id, the default and no-input are not looked up as devices; they count as available
    // without asking the port.
    const bool selected_available = selected.empty() || selected == devices::kDefaultId ||
                                    selected == devices::kNoInputId || ports_->device_is_selectable(selected);
    const bool remembered_available = basis.remembered_id && ports_->device_is_selectable(*basis.remembered_id);

    auto decision = state::normalize_device_selection(basis, candidate, selected_available, remembered_available);
    if (!decision) return;
    std::optional<std::string> fallback;
    // The page is told of a fallback only when it stands in for the remembered default, and only
    // if the port reports the selection as applied.
    if (decision->remembered && *decision->remembered == devices::kDefaultId) fallback = decision->device;
    if (ports_->apply_automatic_input_selection(*decision, basis) && fallback) {
        (void)context_.app->emit_to("main", "input-fallback-active", base::Json(*fallback));
    }
}

void EventForwarder::watch_driver() {
    while (auto installed = context_.driver_presence.poll_change()) {
        // Repeats are skipped, but real flips are each announced: from false, the queue true,
        // true, false gives two events.
        if (*installed == last_driver_installed_) continue;
        // Stored before the event goes out, so whoever reads the flag in response finds the new
        // value.
        context_.driver_installed->store(*installed, std::memory_order_release);
        (void)context_.app->emit_all("driver-installed", base::Json(*installed));
        refresh_tray();
        last_driver_installed_ = *installed;
    }
    // An installation made from the program stores the flag itself and has announced it already;
    // the tray and the widget still have to follow it.
    const bool stored = context_.driver_installed->load(std::memory_order_acquire);
    // After the loop the two differ only if the flag was stored from elsewhere. Updating the
    // remembered value also lets follow_widget react in this same pass.
    if (stored != last_driver_installed_) {
        last_driver_installed_ = stored;
        refresh_tray();
    }
}

void EventForwarder::follow_widget(bool in_use) {
    const bool wanted = context_.widget_supported && last_driver_installed_ && in_use;
    // Start and stop are sent only on a transition, so repeated passes with the same inputs do not
    // restart the widget's stream.
    if (wanted == last_widget_wanted_) return;
    if (wanted) {
        ports_->widget_stream_started();
    } else {
        ports_->widget_stream_stopped();
    }
    last_widget_wanted_ = wanted;
}

void EventForwarder::announce_engine_status() {
    const audio::AudioEngineStatus status = context_.state->engine_status->get();
    // The process count matters only during a legacy conflict: going from 1 to 2 processes is
    // announced then, but ignored under any other code.
    const bool changed =
        status.code != last_status_.code ||
        (status.code == audio::AudioEngineStatus::Code::LegacyConflict && status.process_count != last_status_.process_count);
    if (!changed) return;
    LOG_INFO(kAppLogTarget, "Audio engine status changed", logging::field("status", status.name()));
    (void)context_.app->emit_all("audio-engine-status-changed", status.to_json());
    last_status_ = status;
}

void EventForwarder::refresh_tray() {
    ports_->refresh_status_menu(context_.state->mute.muted.load(std::memory_order_acquire));
}

void app_event_dispatcher(EventForwarderContext context, std::shared_ptr<ForwarderPorts> ports, base::Clock& clock) {
    // Copied before the context is moved into the forwarder, because the loop still needs the
    // doorbell afterwards.
    const std::shared_ptr<platform::Doorbell> wake = context.wake;
    EventForwarder forwarder(std::move(context), std::move(ports));
    for (;;) {
        const base::TimePoint next = forwarder.pass(clock.now());
        (void)wake->wait_until(clock, next);
    }
}

}  // namespace ostrelle::app
