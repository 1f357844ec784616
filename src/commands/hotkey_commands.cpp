/*
 * Reads, checks and changes the mute shortcut, keeping three things in step: the running hotkey
 * backend, the settings file and the live mute state. Checks go to the platform's policy first and
 * to the backend after it. Applying new settings follows a fixed order: policy, backend, file,
 * then a mute or unmute that suits the new mode, with the backend put back if the file cannot be
 * saved. The adapters at the end read a call's arguments and, for set_hotkey, assemble the mute
 * routine from services on their own stack.
 */
#include "commands/hotkey_commands.h"

#include <fmt/format.h>

#include "commands/family_encoders.h"
#include "commands/settings_file.h"
#include "config/store.h"
#include "hotkey/policy/hotkey_policy.h"
#include "hotkey/runtime/hotkey_runtime.h"
#include "state/app_state.h"

namespace ostrelle::commands {

namespace {

// Returns a reference, so a policy set in the capabilities must outlive its use here. Without one,
// the Windows policy applies, which means that callers have no null case to handle.
const hotkey::HotkeyPolicy& policy_of(const state::AppStateInner& state) {
    const auto* policy = state.runtime_capabilities.hotkeys.policy;
    return policy ? *policy : hotkey::windows_hotkey_policy();
}

// True for the two modes in which holding the key changes the mute for a while. ToggleMute gives
// false.
bool push_mode(hotkey::HotkeyMode mode) {
    return mode == hotkey::HotkeyMode::PushToTalk || mode == hotkey::HotkeyMode::PushToMute;
}

}  // namespace

// Reads the file afresh on each call and hands out its hotkey part alone, so the reply shows what
// is saved, not what the backend is running.
CommandResult<hotkey::HotkeySettings> get_config(state::AppStateInner& state, platform::Platform& platform) {
    auto settings = config::load_config(state.app_data_dir, platform);
    if (!settings) return failure(fmt::format("Failed to load config: {}", settings.error().chain()));
    return settings->hotkey;
}

std::optional<std::string> validate_hotkey_binding(state::AppStateInner& state, const hotkey::HotkeyBinding& binding) {
    auto checked = hotkey::check_hotkey_policy(policy_of(state), binding);
    if (!checked) return checked.error().text();
    return std::nullopt;
}

CommandResult<hotkey::HotkeyConflict> check_hotkey_conflict(state::AppStateInner& state,
                                                            const hotkey::HotkeyBinding& binding) {
    auto checked = hotkey::check_hotkey_policy(policy_of(state), binding);
    // A binding that breaks the policy is answered as a conflict, not as a failure, and before the
    // backend is looked at. So this answer is given even when there is no backend.
    if (!checked) return hotkey::hotkey_error_to_conflict(checked.error());
    if (!state.hotkey_backend) return failure(std::string(hotkey::kRuntimeUnavailable));
    return state.hotkey_backend->check_availability(binding);
}

CommandResult<void> begin_hotkey_capture(state::AppStateInner& state) {
    // The backend can be absent, and its pointer must be tested before use; the page then gets the
    // runtime-unavailable text.
    if (!state.hotkey_backend) return failure(std::string(hotkey::kRuntimeUnavailable));
    if (auto begun = state.hotkey_backend->begin_capture(); !begun) return failure(begun.error().message());
    return {};
}

CommandResult<void> cancel_hotkey_capture(state::AppStateInner& state) {
    if (!state.hotkey_backend) return failure(std::string(hotkey::kRuntimeUnavailable));
    if (auto cancelled = state.hotkey_backend->cancel_capture(); !cancelled)
        return failure(cancelled.error().message());
    return {};
}

// The settings are taken by value because they may be changed before use. The backend and the file
// then both get the changed copy.
CommandResult<void> set_hotkey(state::AppStateInner& state, platform::Platform& platform,
                               hotkey::HotkeySettings settings, const ApplyMute& apply_mute) {
    const hotkey::HotkeyPolicy& policy = policy_of(state);
    // Forced before anything is applied or saved, so a page that asks for false on such a platform
    // still gets true in both places.
    if (policy.always_suppresses_input) settings.suppress_input = true;
    // The policy is asked just for a shortcut that will run. Settings that are disabled or have no
    // binding pass unchecked, so switching off works even with a binding the policy refuses.
    if (settings.enabled && settings.binding) {
        if (auto checked = hotkey::check_hotkey_policy(policy, *settings.binding); !checked) {
            return failure(checked.error().text());
        }
    }
    // Read first only to have settings to put back on the runtime; the file itself changes in one
    // read-modify-write below, so that a mute saved meanwhile is kept.
    auto before = config::load_config(state.app_data_dir, platform);
    if (!before) return failure(fmt::format("Failed to load config: {}", before.error().chain()));

    // From here on the backend is changed before the file. Returning earlier leaves both as they
    // were.
    if (!state.hotkey_backend) return failure(std::string(hotkey::kRuntimeUnavailable));
    if (auto applied = hotkey::apply_hotkey_settings(*state.hotkey_backend, settings); !applied) {
        return failure(applied.error().message());
    }
    // Starts from the first read so that a rollback has settings even if the update fails before
    // its callback runs. The callback replaces both values with what the file holds at that
    // moment.
    hotkey::HotkeySettings old = before->hotkey;
    bool saved_muted = before->muted;
    auto saved = update_settings(state, platform, [&](config::AppConfig& c) {
        old = c.hotkey;
        saved_muted = c.muted;
        // Entering ToggleMute saves the live mute state. With old mode PushToTalk, a saved false
        // and a live true, the file gets true. ToggleMute to ToggleMute leaves the saved value
        // alone.
        if (settings.mode == hotkey::HotkeyMode::ToggleMute && old.mode != hotkey::HotkeyMode::ToggleMute) {
            c.muted = state.mute.muted.load();
        }
        c.hotkey = settings;
    });
    if (!saved) {
        // The running hotkeys follow the file again.
        (void)hotkey::apply_hotkey_settings(*state.hotkey_backend, old);
        return failure(saved.error());
    }
    // Set after the save has succeeded, so a failed save leaves the live sound setting untouched.
    state.mute.hotkey_sound_feedback.store(settings.sound_feedback);

    // Stays empty when the mode change calls for no mute, for example when ToggleMute is chosen.
    std::optional<mute_control::MuteAction> action;
    // Push-to-talk rests muted and opens while the key is held; push-to-mute is the reverse. The
    // microphone is put in that resting state at once.
    if (settings.enabled && settings.mode == hotkey::HotkeyMode::PushToTalk) {
        action = mute_control::MuteAction::Mute;
    } else if (settings.enabled && settings.mode == hotkey::HotkeyMode::PushToMute) {
        action = mute_control::MuteAction::Unmute;
    } else if (old.enabled && push_mode(old.mode) && !settings.enabled && push_mode(settings.mode)) {
        // A push shortcut was switched off and the new mode is still a push mode, so the saved
        // mute returns: PushToTalk enabled to disabled with saved false gives Unmute.
        action = saved_muted ? mute_control::MuteAction::Mute : mute_control::MuteAction::Unmute;
    }
    if (action && apply_mute) {
        // The false means do not persist: a push mode's resting state must not replace the saved
        // mute, which is needed when the shortcut is switched off. A failure here comes after the
        // settings are already saved and running.
        if (auto muted = apply_mute(*action, mute_control::MuteSource::ModeChange, false); !muted) {
            return failure(muted.error());
        }
    }
    return {};
}

}  // namespace ostrelle::commands

// ---- adapters ----

namespace ostrelle::commands {

namespace {

// The engine side of a mode change's mute: the shared state's command channel.
class ChannelMuteEngine final : public mute_control::MuteEngine {
public:
    explicit ChannelMuteEngine(state::AppStateInner& state) : state_(state) {}
    // Reports whether the command was put on the channel, not whether the engine has acted on it.
    bool send_set_muted(bool muted) override {
        return state_.engine_commands.send(audio::EngineCommand{audio::EngineCommand::SetMuted{muted}}).has_value();
    }

private:
    state::AppStateInner& state_;
};

const CommandSpec kHotkeyCommands[] = {
    {"get_config", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         if (!args.ok()) return args.reject();
         finish(call, get_config(*state, *platform));
     }},
    {"validate_hotkey_binding", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto binding = args.hotkey_binding();
         if (!args.ok()) return args.reject();
         // Wrapped as a successful result on purpose: the refusal text is then the reply's value
         // and an empty optional is a pass.
         finish(call, CommandResult<std::optional<std::string>>(validate_hotkey_binding(*state, *binding)));
     }},
    {"check_hotkey_conflict", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto binding = args.hotkey_binding();
         if (!args.ok()) return args.reject();
         finish(call, check_hotkey_conflict(*state, *binding));
     }},
    {"begin_hotkey_capture", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, begin_hotkey_capture(*state));
     }},
    {"cancel_hotkey_capture", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, cancel_hotkey_capture(*state));
     }},
    {"set_hotkey", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto shell = args.injected<mute_control::MuteShell>("muteShell");
         auto settings = args.hotkey_settings();
         if (!args.ok()) return args.reject();
         // The engine, the store and the control live on this frame, and the lambda below captures
         // the control by reference. That holds because set_hotkey returns before they are
         // destroyed.
         ChannelMuteEngine engine(*state);
         config::ConfigStore store(platform->files);
         mute_control::MuteControl control{state->mute,         *shell,         engine, *state->endpoint_control, store,
                                           state->app_data_dir, platform->sound};
         const ApplyMute apply_mute = [&](mute_control::MuteAction action, mute_control::MuteSource source,
                                          bool persist) {
             return mute_control::apply_mute(control, action, source, persist);
         };
         finish(call, set_hotkey(*state, *platform, std::move(*settings), apply_mute));
     }},
};

}  // namespace

std::span<const CommandSpec> hotkey_commands() {
    return kHotkeyCommands;
}

}  // namespace ostrelle::commands
