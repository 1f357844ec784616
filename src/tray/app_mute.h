// Mute control over the application handle: its events go to every window through the shell and
// its tray refresh is the status menu's. The shell and the tray only post to the event-loop thread,
// so both are safe with the mute lock held.
#pragma once

#include "config/store.h"
#include "mute_control/mute_control.h"
#include "platform/platform.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"

namespace ostrelle::tray {

class AppMuteShell final : public mute_control::MuteShell {
public:
    explicit AppMuteShell(platform::shell::App& app) : app_(app) {}
    base::Status emit(std::string_view event, const base::Json& payload) override;
    void refresh_status_menu(bool muted) override;

private:
    platform::shell::App& app_;
};

class ChannelMuteEngine final : public mute_control::MuteEngine {
public:
    explicit ChannelMuteEngine(audio::EngineCommandSender& sender) : sender_(sender) {}
    bool send_set_muted(bool muted) override;

private:
    audio::EngineCommandSender& sender_;
};

// One mute change's bundle; build it, use it, drop it.
class AppMuteControl {
public:
    AppMuteControl(platform::shell::App& app, state::AppStateInner& state, platform::Platform& platform);
    AppMuteControl(const AppMuteControl&) = delete;
    AppMuteControl& operator=(const AppMuteControl&) = delete;

    mute_control::MuteControl& control() { return control_; }

private:
    AppMuteShell shell_;
    ChannelMuteEngine engine_;
    config::ConfigStore store_;
    mute_control::MuteControl control_;
};

}  // namespace ostrelle::tray
