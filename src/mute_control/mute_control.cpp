/*
 * Keeps three views of the microphone mute in step: the program's own flag, the audio engine and
 * the virtual microphone endpoint. apply_mute carries a request outwards to engine and endpoint,
 * while sync_external_endpoint_mute handles a change reported by the endpoint. Both hold mute_lock
 * throughout and pass accepted changes to commit_mute_change, which saves and announces them.
 * mute_out_of_sync records that the endpoint may differ because of an earlier failure here, and so
 * decides which side wins at the next mismatch.
 */
#include "mute_control/mute_control.h"

#include <array>

#include <fmt/format.h>

#include "logging/log.h"
#include "sound_feedback/feedback_sound.h"

namespace ostrelle::mute_control {

namespace {

struct SourceNames {
    std::string_view wire;
    std::string_view variant;
};

// Indexed by the numeric value of MuteSource, so the rows must keep the order of the enumerators.
// A value past the last row makes at() throw.
constexpr std::array<SourceNames, 8> kSourceNames = {{
    {"main_ui", "MainUi"},
    {"tray", "Tray"},
    {"hotkey_toggle", "HotkeyToggle"},
    {"hotkey_push_to_talk", "HotkeyPushToTalk"},
    {"hotkey_push_to_mute", "HotkeyPushToMute"},
    {"system_endpoint", "SystemEndpoint"},
    {"mode_change", "ModeChange"},
    {"safety_reset", "SafetyReset"},
}};

bool is_hotkey(MuteSource source) {
    return source == MuteSource::HotkeyToggle || source == MuteSource::HotkeyPushToTalk ||
           source == MuteSource::HotkeyPushToMute;
}

// Under mute_lock.
void apply_engine_mute(MuteControl& control, bool muted) {
    if (!control.engine.send_set_muted(muted)) {
        LOG_WARN(kLogTarget, "Audio engine unavailable while applying microphone mute", logging::field("muted", muted));
    }
    // Stored even when the engine did not take the message, so the flag follows the decision and
    // not the engine's answer.
    control.state.muted.store(muted);
}

// Under mute_lock.
MuteResult commit_mute_change(MuteControl& control, bool previous, bool current, MuteSource source, bool persist) {
    // A config error is held back until the end: the mute has already taken effect, so the sound,
    // events and menu must still follow it. The caller can therefore receive an error for a change
    // that did happen.
    std::string remembered;
    if (persist) {
        const auto saved = control.store.update_if_changed(control.data_dir, [current](config::AppConfig& config) {
            if (config.muted == current) return false;
            config.muted = current;
            return true;
        });
        if (!saved) {
            const bool load = saved.error().step == config::ConfigStore::Step::Load;
            remembered = (load ? "failed to load config: " : "failed to save config: ") + saved.error().error.message();
        }
    }
    // A request that changes nothing is not announced, yet the config step above has still run, so
    // a stored value that disagrees is corrected.
    if (previous != current) {
        if (is_hotkey(source) && control.state.hotkey_sound_feedback.load()) {
            sound_feedback::play_mute_feedback_sound(control.sound, current);
        }
        if (auto sent = control.shell.emit(kMuteChangedEvent, base::Json(current)); !sent) {
            LOG_WARN(kLogTarget, "Failed to emit mute state change", logging::field("error", sent.error().message()));
        }
        const MuteTransition transition{previous, current, source};
        if (auto sent = control.shell.emit(kMuteTransitionEvent, transition.to_json()); !sent) {
            LOG_WARN(kLogTarget, "Failed to emit mute transition", logging::field("error", sent.error().message()));
        }
        control.shell.refresh_status_menu(current);
        LOG_INFO(kLogTarget, "Microphone mute state changed", logging::field("previous", previous),
                 logging::field("current", current), logging::field("source", variant_name(source)),
                 logging::field("persist", persist));
    }
    if (!remembered.empty()) return tl::unexpected(std::move(remembered));
    return current;
}

}  // namespace

std::string_view wire_name(MuteSource source) {
    return kSourceNames.at(static_cast<std::size_t>(source)).wire;
}

std::string_view variant_name(MuteSource source) {
    return kSourceNames.at(static_cast<std::size_t>(source)).variant;
}

// Counts on the three hotkey sources being consecutive, in the order of the modes: 0 gives
// HotkeyToggle and 2 gives HotkeyPushToMute. hotkey_mode must stay within 0 to 2, as larger values
// run into the sources after them.
MuteSource hotkey_set_mute_source(std::uint8_t hotkey_mode) {
    return static_cast<MuteSource>(static_cast<std::uint8_t>(MuteSource::HotkeyToggle) + hotkey_mode);
}

base::Json MuteTransition::to_json() const {
    base::Json json = base::Json::object();
    json["previous"] = previous;
    json["current"] = current;
    json["source"] = std::string(wire_name(source));
    return json;
}

MuteResult apply_mute(MuteControl& control, MuteAction action, MuteSource source, bool persist) {
    MuteState& state = control.state;
    // Held through the endpoint call and the commit. A toggle reads its starting value under the
    // lock, so two simultaneous toggles cancel out instead of both choosing the same target.
    std::lock_guard<std::mutex> lock(state.mute_lock);
    const bool previous = state.muted.load();
    const bool target = action == MuteAction::Unmute ? false : action == MuteAction::Mute ? true : !previous;

    if (target == previous) {
        // Nothing to change, but an endpoint left behind by an earlier failure gets another try.
        if (state.mute_out_of_sync && control.endpoint.set_endpoint_mute(target)) state.mute_out_of_sync = false;
    } else if (target) {
        // When muting, the engine goes first, so the output is asked to go silent before the
        // endpoint call that may fail. Such a failure does not undo the mute.
        apply_engine_mute(control, true);
        if (const auto set = control.endpoint.set_endpoint_mute(true); set) {
            state.mute_out_of_sync = false;
        } else {
            LOG_WARN(kLogTarget, "Virtual microphone endpoint mute failed; Ostrelle output remains muted",
                     logging::field("error", set.error().display_text()));
            state.mute_out_of_sync = true;
        }
    } else {
        // When unmuting, the endpoint goes first: if it refuses, the engine and the flag have not
        // been touched and the microphone stays muted.
        const auto set = control.endpoint.set_endpoint_mute(false);
        if (set) {
            apply_engine_mute(control, false);
            state.mute_out_of_sync = false;
        } else if (set.error().kind() == virtual_mic::VirtualMicControlError::Kind::EndpointUnavailable) {
            // A missing endpoint does not block the unmute. The mark makes a later request or
            // notification bring the endpoint into line.
            apply_engine_mute(control, false);
            state.mute_out_of_sync = true;
        } else {
            LOG_WARN(kLogTarget, "Virtual microphone endpoint unmute failed; keeping the microphone muted",
                     logging::field("error", set.error().display_text()));
            // A late runtime still unmutes the endpoint and drops the notification as our own, so
            // the next request or notification must put the endpoint back.
            if (set.error().no_response_in_time()) state.mute_out_of_sync = true;
            return tl::unexpected(fmt::format("Could not unmute the virtual microphone: {}", set.error().display_text()));
        }
    }
    // Also reached when target equals previous, for the sake of the config step.
    return commit_mute_change(control, previous, target, source, persist);
}

MuteResult sync_external_endpoint_mute(MuteControl& control, bool reported_muted) {
    MuteState& state = control.state;
    std::lock_guard<std::mutex> lock(state.mute_lock);
    const bool program_muted = state.muted.load();
    // The notification may be older than a change made since (a hotkey action applied before it):
    // what the endpoint shows now is what there is to sync. Without an answer, the report stands.
    const auto current = control.endpoint.read_endpoint_mute();
    const bool endpoint_muted = current ? *current : reported_muted;
    // Agreement settles any earlier failure, whichever side moved.
    if (endpoint_muted == program_muted) {
        state.mute_out_of_sync = false;
        return program_muted;
    }
    // With no failure pending, the difference came from outside, so the program adopts the
    // endpoint's state and saves it.
    if (!state.mute_out_of_sync) {
        apply_engine_mute(control, endpoint_muted);
        return commit_mute_change(control, program_muted, endpoint_muted, MuteSource::SystemEndpoint, true);
    }
    // With a failure pending, the program's state wins. If muting the endpoint failed earlier, a
    // report of "unmuted" is only that leftover, and adopting it would open a microphone that was
    // meant to be muted.
    if (const auto set = control.endpoint.set_endpoint_mute(program_muted); set) {
        state.mute_out_of_sync = false;
        LOG_INFO(kLogTarget, "Restored virtual microphone endpoint mute", logging::field("muted", program_muted));
    } else {
        LOG_WARN(kLogTarget, "Virtual microphone endpoint mute is still out of sync",
                 logging::field("error", set.error().display_text()), logging::field("muted", program_muted));
    }
    // The program's state has not changed, so it is returned even if the restore failed; the mark
    // then stays set for another try.
    return program_muted;
}

}  // namespace ostrelle::mute_control
