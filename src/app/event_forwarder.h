// "event-forwarder": where hotkey actions, external mute changes, device notifications, the driver
// watch, the microphone-in-use flag and the engine status meet the pages, the tray and the widget.
// The thread is a loop over EventForwarder::pass() and a wait on its wake, which every source rings
// when it has something new: the three channels on each arrival, the engine when its status, the
// in-use flag or the driver's presence changes. Only a pending widget hide or further queued
// device changes give the wait a deadline, so at rest the thread sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "audio/engine_status.h"
#include "base/channel.h"
#include "base/clock.h"
#include "devices/device_notifications.h"
#include "hotkey/machine/messages.h"
#include "mute_control/mute_control.h"
#include "platform/doorbell.h"
#include "platform/shell/shell.h"
#include "state/app_state.h"
#include "state/device_selection.h"
#include "virtual_mic/windows/platform_runtime.h"

namespace ostrelle::app {

// What the forwarder asks of the rest of the program besides the shell's emits: the mute road,
// the endpoint control, the device queries, the tray and the widget controller. The program's
// implementation is AppForwarderPorts; tests record the calls.
class ForwarderPorts {
public:
    virtual ~ForwarderPorts() = default;
    virtual mute_control::MuteResult apply_mute(mute_control::MuteAction action, mute_control::MuteSource source,
                                                bool persist) = 0;
    virtual mute_control::MuteResult sync_external_endpoint_mute(bool endpoint_muted) = 0;
    virtual tl::expected<virtual_mic::VirtualMicOutputLevel, std::string> read_output_level() = 0;
    virtual tl::expected<void, std::string> request_endpoint_reconnect() = 0;
    virtual bool default_input_is_usable() = 0;
    virtual std::optional<std::string> pick_fallback_input() = 0;
    virtual bool device_is_selectable(std::string_view id) = 0;
    virtual bool apply_automatic_input_selection(const state::AutomaticInputDecision& decision,
                                                 const state::DeviceSelection& basis) = 0;
    virtual void refresh_status_menu(bool muted) = 0;
    // Each runs with the widget controller's lock held.
    virtual void widget_stream_started() = 0;
    virtual void widget_stream_stopped() = 0;
    // Hides the widget when its hide delay has passed; answers when a hide still pending falls due.
    virtual std::optional<base::TimePoint> widget_tick() = 0;
};

struct EventForwarderContext {
    platform::shell::AppHandle app;
    audio::EngineCommandSender engine;
    base::Receiver<hotkey::HotkeyAction> hotkey_actions;
    base::Receiver<bool> external_mute;
    base::Receiver<devices::DeviceChange> device_changes;
    std::shared_ptr<std::atomic<bool>> driver_installed;
    std::shared_ptr<state::AppStateInner> state;
    virtual_mic::DriverPresenceWatch driver_presence{false};
    bool widget_supported = false;
    // Rung by every source; the engine holds it too.
    std::shared_ptr<platform::Doorbell> wake = std::make_shared<platform::Doorbell>();
};

class EventForwarder {
public:
    EventForwarder(EventForwarderContext context, std::shared_ptr<ForwarderPorts> ports);

    // One pass over every source in the fixed order; never waits on a source. Answers when the
    // next pass is due without a ring of the wake: never (TimePoint::max()), when the widget's hide
    // falls due, or one period on while device changes are still queued.
    base::TimePoint pass(base::TimePoint now);

private:
    void handle_hotkey_action(const hotkey::HotkeyAction& action);
    void drain_external_mute();
    void handle_device_change(const devices::DeviceChange& change);
    void select_input_automatically();
    void watch_driver();
    void follow_widget(bool in_use);
    void announce_engine_status();
    void refresh_tray();

    EventForwarderContext context_;
    std::shared_ptr<ForwarderPorts> ports_;
    bool last_driver_installed_;
    bool last_in_use_ = false;
    bool last_widget_wanted_ = false;
    audio::AudioEngineStatus last_status_{};
    std::optional<devices::DeviceChange> next_change_;  // taken to see whether more are queued
};

// The thread's body: never returns.
[[noreturn]] void app_event_dispatcher(EventForwarderContext context, std::shared_ptr<ForwarderPorts> ports,
                                       base::Clock& clock);

}  // namespace ostrelle::app
