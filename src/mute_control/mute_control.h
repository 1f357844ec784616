// The one road by which the microphone's mute state changes: the engine, the virtual microphone
// endpoint and the program's own record kept in step, then saved, confirmed and announced.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"
#include "base/json.h"
#include "config/store.h"
#include "platform/sound.h"
#include "virtual_mic/windows/control_error.h"

namespace ostrelle::mute_control {

inline constexpr std::string_view kLogTarget = "ostrelle::mute_control";

inline constexpr std::string_view kMuteChangedEvent = "mute-changed";
inline constexpr std::string_view kMuteTransitionEvent = "mute-transition";

enum class MuteSource : std::uint8_t {
    MainUi = 0,
    Tray = 1,
    HotkeyToggle = 2,
    HotkeyPushToTalk = 3,
    HotkeyPushToMute = 4,
    SystemEndpoint = 5,
    ModeChange = 6,
    SafetyReset = 7,
};

// "main_ui", "tray", ... (events)
std::string_view wire_name(MuteSource source);
// "MainUi", "Tray", ... (log lines)
std::string_view variant_name(MuteSource source);
// A hotkey set-mute action's source: hotkey_toggle plus the mode (toggle_mute 0, push_to_talk 1,
// push_to_mute 2).
MuteSource hotkey_set_mute_source(std::uint8_t hotkey_mode);

enum class MuteAction : std::uint8_t { Unmute = 0, Mute = 1, Toggle = 2 };

struct MuteTransition {
    bool previous = false;
    bool current = false;
    MuteSource source = MuteSource::MainUi;
    // {"previous":..,"current":..,"source":"<wire name>"}
    base::Json to_json() const;
};

// The mute fields of the application state. `mute_lock` serialises every change and is held
// across the whole of it; `muted` is written only under it, and read by others without it.
struct MuteState {
    explicit MuteState(bool initial_muted = false, bool sound_feedback = false)
        : muted(initial_muted), hotkey_sound_feedback(sound_feedback) {}

    std::mutex mute_lock;
    // An endpoint call failed, so the endpoint may not show `muted`. Guarded by mute_lock.
    bool mute_out_of_sync = false;
    std::atomic<bool> muted;
    std::atomic<bool> hotkey_sound_feedback;
};

// What mute control asks of the shell. Both calls only post to the shell's thread and return: that
// thread itself takes mute_lock (tray item, commands), so waiting for it here could deadlock.
class MuteShell {
public:
    virtual ~MuteShell() = default;
    // To every window; the error says why the event could not be sent.
    virtual base::Status emit(std::string_view event, const base::Json& payload) = 0;
    virtual void refresh_status_menu(bool muted) = 0;
};

// The engine's mute command. False when the engine has ended and its command channel is closed.
class MuteEngine {
public:
    virtual ~MuteEngine() = default;
    virtual bool send_set_muted(bool muted) = 0;
};

struct MuteControl {
    MuteState& state;
    MuteShell& shell;
    MuteEngine& engine;
    virtual_mic::EndpointMute& endpoint;
    const config::ConfigStore& store;
    std::filesystem::path data_dir;
    platform::Sound& sound;
};

using MuteResult = tl::expected<bool, std::string>;

// Runs on the caller's thread; may block up to the endpoint's 2 s wait plus the settings' load
// and save. Returns the new state, or an error text (the state may have changed even then when
// only saving failed).
MuteResult apply_mute(MuteControl& control, MuteAction action, MuteSource source, bool persist);

// A mute state the endpoint reported after someone else changed it. The endpoint's present state
// is read again under mute_lock; the reported one stands only when it cannot be read.
MuteResult sync_external_endpoint_mute(MuteControl& control, bool reported_muted);

}  // namespace ostrelle::mute_control
