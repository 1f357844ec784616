// The status menu over the application handle: its inputs come from the shared state and the
// platform in the shell's state store, its mute from mute control, its Open from whoever creates it.
#include <utility>

#include "logging/log.h"
#include "tray/app_mute.h"
#include "tray/status_menu.h"

namespace ostrelle::tray {

namespace {

using platform::shell::App;

struct Registered {
    std::shared_ptr<state::AppStateInner> inner;
    std::shared_ptr<platform::Platform> platform;
};

std::optional<Registered> registered(App& app) {
    Registered r{app.try_state<state::AppStateInner>(), app.try_state<platform::Platform>()};
    if (!r.inner || !r.platform) return std::nullopt;
    return r;
}

// The shared state lives in the store until the process ends, so references into it stay valid.
// Only the menu's own event handlers run Open: they keep the state the menu was created with.
StatusMenuState menu_state(App& app, const Registered& r, state::RestoreOperations open = {}) {
    StatusMenuState state{*r.platform, r.inner->mute.muted, *r.inner->mic_in_use, {}, std::move(open)};
    state.toggle_mute = [&app, r]() {
        AppMuteControl mute(app, *r.inner, *r.platform);
        return mute_control::apply_mute(mute.control(), mute_control::MuteAction::Toggle,
                                        mute_control::MuteSource::Tray, true);
    };
    return state;
}

}  // namespace

base::Status AppMuteShell::emit(std::string_view event, const base::Json& payload) {
    if (auto sent = app_.emit_all(event, payload); !sent) return base::fail(sent.error());
    return {};
}

void AppMuteShell::refresh_status_menu(bool muted) { tray::refresh_status_menu(app_, muted); }

bool ChannelMuteEngine::send_set_muted(bool muted) {
    return sender_.send(audio::EngineCommand{audio::EngineCommand::SetMuted{muted}}).has_value();
}

AppMuteControl::AppMuteControl(App& app, state::AppStateInner& state, platform::Platform& platform)
    : shell_(app),
      engine_(state.engine_commands),
      store_(platform.files),
      control_{state.mute, shell_, engine_, *state.endpoint_control, store_, state.app_data_dir, platform.sound} {}

platform::shell::ShellStatus create_status_menu(App& app, state::RestoreOperations open) {
    auto r = registered(app);
    if (!r) return tl::unexpected(std::string("application state is not registered"));
    return create_status_menu(app, menu_state(app, *r, std::move(open)));
}

void refresh_status_menu(App& app, bool muted) {
    auto r = registered(app);
    if (!r) {
        LOG_WARN(kLogTarget, "Status menu: could not find tray by id 'main-tray'");
        return;
    }
    refresh_status_menu(app, muted, menu_state(app, *r));
}

}  // namespace ostrelle::tray
