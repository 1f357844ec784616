/*
 * Answers requests about the virtual microphone's level, the local monitor and the live views on
 * screen. Changes to the level or the volume, and switching the monitor on, first need the driver
 * to be present; reads and switching off do not. A new level goes to the endpoint first, and what
 * the endpoint reports is then saved where needed, announced to the windows and returned. The live
 * views share one atomic set of bits, one bit per consumer, which the level emitter waits on.
 */
#include "commands/output_commands.h"

#include "audio/driver.h"
#include "config/store.h"
#include "logging/log.h"
#include "state/app_state.h"

namespace ostrelle::commands {

namespace {

// The event name that pages listen for; changing it here alone would cut them off.
constexpr std::string_view kOutputLevelChanged = "virtual-mic-output-level-changed";

}  // namespace

// Reads through the endpoint control on each call and keeps no copy, so the reply follows changes
// made elsewhere. A failed read becomes its display text.
CommandResult<virtual_mic::VirtualMicOutputLevel> get_virtual_mic_output_level(state::AppStateInner& state) {
    auto level = state.endpoint_control->read_output_level();
    if (!level) return tl::unexpected(level.error().display_text());
    return *level;
}

CommandResult<virtual_mic::VirtualMicOutputLevel> set_virtual_mic_output_level(App& app, platform::Platform& platform,
                                                                               state::AppStateInner& state,
                                                                               float percent) {
    // Checked before the endpoint is touched, so a missing driver gives its own text instead of an
    // endpoint error.
    if (!audio::virtual_mic_driver_installed(platform.device_io)) return tl::unexpected(std::string(kDriverMissing));
    // From here on the returned level counts, not the requested percent. If a request of 130 came
    // back as 100, then 100 would be saved, announced and returned.
    auto level = state.endpoint_control->set_output_level(percent);
    if (!level) return tl::unexpected(level.error().display_text());
    // Only a software level needs remembering; an endpoint keeps its own.
    if (state.runtime_capabilities.virtual_microphone.output_level == virtual_mic::OutputLevelControl::Software) {
        auto saved = config::update_config(
            state.app_data_dir, [&](config::AppConfig& c) { c.software_output_level_percent = level->percent; },
            platform);
        // A failed save is logged and not returned: the level is already in force, and the page
        // still has to be told of it.
        if (!saved)
            LOG_WARN(kLogTarget, "Failed to save the virtual microphone output level",
                     logging::field("error", saved.error().chain()));
    }
    (void)app.emit_all(kOutputLevelChanged, level->to_json());
    return *level;
}

// Needs no driver check, because it just reports the state that the monitor keeps.
CommandResult<audio::MonitorState> get_virtual_mic_monitor_state(state::AppStateInner& state) {
    return audio::monitor_get_state(state.monitor.monitor);
}

CommandResult<audio::MonitorState> set_virtual_mic_monitor_volume(platform::Platform& platform,
                                                                  state::AppStateInner& state, float volume) {
    if (!audio::virtual_mic_driver_installed(platform.device_io)) return tl::unexpected(std::string(kDriverMissing));
    // The volume is passed on as it came; limits, if wanted, are the monitor code's affair. The
    // reply is the state after the change.
    return audio::monitor_set_volume(state.monitor.monitor, volume);
}

CommandResult<audio::MonitorState> set_virtual_mic_monitor_enabled(platform::Platform& platform,
                                                                   state::AppStateInner& state, bool enabled) {
    // Switching off never needs the driver, so a monitor can always be stopped.
    if (enabled && !audio::virtual_mic_driver_installed(platform.device_io))
        return tl::unexpected(std::string(kDriverMissing));
    // Takes the whole monitor part of the state, not just the inner monitor as the read and volume
    // calls do, because demand is handled along with the switch.
    return audio::set_monitor_enabled_with_demand(state.monitor, enabled);
}

// Compares exact bytes with no trimming or case folding, so "widget-level" and "widgetLevel" match
// but "Widget-Level" gives 0. Zero is free to mean unknown because a real consumer needs a set
// bit.
std::uint32_t visualization_consumer_bit(std::string_view consumer) {
    if (consumer == "main-spectrum" || consumer == "mainSpectrum") return state::kMainSpectrum;
    if (consumer == "widget-level" || consumer == "widgetLevel") return state::kWidgetLevel;
    if (consumer == "guide-monitor" || consumer == "guideMonitor") return state::kGuideMonitor;
    return 0;
}

CommandStatus set_visualization_consumer(state::AppStateInner& state, std::string_view consumer, bool active) {
    const std::uint32_t bit = visualization_consumer_bit(consumer);
    // Without this test an unknown name would change no bit and still report success, hiding a
    // misspelling in the page.
    if (bit == 0) return tl::unexpected(fmt::format("Unknown visualization consumer: {}", consumer));
    // One read-modify-write: the widget and window code change their own bits concurrently.
    if (active) {
        // The bit must be set before the notify. A waiter that woke first would see the old value
        // and go back to sleep.
        state.visualization_consumers->fetch_or(bit);
        // The level emitter sleeps while nobody wants data.
        state.visualization_consumers->notify_all();
    } else {
        // Clears one bit and keeps the others: with flags 5 and bit 4, 5 & ~4 leaves 1. Nobody is
        // woken, since less demand gives a sleeper nothing to do.
        state.visualization_consumers->fetch_and(~bit);
    }
    // Setting a bit twice or clearing one that is not set succeeds too. The bits do not count
    // users, so one clear ends it for that consumer.
    return {};
}

namespace {

// Maps the page's command names to handlers, which run in Sync mode. Argument names such as
// "percent" must match what the page sends.
const CommandSpec kOutputCommands[] = {
    {"get_virtual_mic_output_level", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, get_virtual_mic_output_level(*state));
     }},
    {"set_virtual_mic_output_level", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto percent = args.f32("percent");
         // Must pass before the arguments are dereferenced; after a rejection the handler returns
         // without touching the level.
         if (!args.ok()) return args.reject();
         finish(call, set_virtual_mic_output_level(app, *platform, *state, *percent));
     }},
    {"set_virtual_mic_monitor_volume", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto volume = args.f32("volume");
         if (!args.ok()) return args.reject();
         finish(call, set_virtual_mic_monitor_volume(*platform, *state, *volume));
     }},
    {"set_virtual_mic_monitor_enabled", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto enabled = args.boolean("enabled");
         if (!args.ok()) return args.reject();
         finish(call, set_virtual_mic_monitor_enabled(*platform, *state, *enabled));
     }},
    {"get_virtual_mic_monitor_state", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         finish(call, get_virtual_mic_monitor_state(*state));
     }},
    {"set_visualization_consumer", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto consumer = args.text("consumer");
         auto active = args.boolean("active");
         if (!args.ok()) return args.reject();
         finish(call, set_visualization_consumer(*state, *consumer, *active));
     }},
};

}  // namespace

// Gives a view of the static table, valid for as long as the program runs.
std::span<const CommandSpec> output_commands() { return kOutputCommands; }

}  // namespace ostrelle::commands
