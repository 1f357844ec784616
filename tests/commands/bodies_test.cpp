// The command bodies over the simulated machine, called through the shell as a page calls them:
// the driver check, what reaches the engine, the shared state and config.toml and in which order
// failures leave them, the device transaction's rollback, the monitor's demand token, the
// visualization bits and the state snapshot.
#include <gtest/gtest.h>

#include <set>

#include "commands/command_fixture.h"
#include "commands/encoders.h"
#include "logging/log.h"
#include "platform/sim/sim_files.h"

namespace ostrelle::commands {
namespace {

using testing::Answer;
using testing::CommandFixture;
using testing::NoDriverFixture;
using platform::sim::SimFiles;

const Answer kNull{true, Json(nullptr)};
const Answer kDriverMissingAnswer{false, Json(std::string(kDriverMissing))};

// One argument object that every command can read: extra keys are ignored.
Json every_argument() {
    // The parse result is dereferenced without a check, so the literal has to stay valid JSON.
    // Required keys have to be here: a command that lacks one is refused while its arguments are
    // decoded, and that answer says nothing about the driver.
    return *base::parse_json(R"({
        "enabled": true, "threshold": 0.5, "releaseMs": 300, "deviceId": "", "muted": false,
        "percent": 50, "volume": 0.5, "consumer": "main-spectrum", "active": true,
        "binding": {"trigger": {"type": "keyboard", "code": "F9"},
                    "modifiers": {"ctrl": true, "shift": true, "alt": false, "meta": false}},
        "preference": "dark", "window": "main", "message": "m", "error": "e", "stack": null,
        "locked": false, "x": 0, "y": 0, "maxDurationMs": 1, "discardInitialMs": 0, "stopEarly": true,
        "durationMs": 1, "recordingWavBase64": "", "environment": "quiet", "kind": "install",
        "version": "9.9.9"})");
}

// Walks the whole command table, so a command added later is held to the same rule: it either
// belongs to the set below or must not give this answer.
TEST_F(NoDriverFixture, OnlySixCommandsOfTheWholeTableAnswerDriverMissing) {
    const std::set<std::string_view> driver_dependent = {
        "set_nc_enabled",           "set_vad_enabled",         "set_vad_gate", "set_virtual_mic_output_level",
        "set_virtual_mic_monitor_volume", "set_virtual_mic_monitor_enabled"};
    std::set<std::string_view> answered_missing;
    for (const auto& spec : command_table()) {
        const std::string before = file();
        // Called for its side effect. sent() hands over the engine commands collected so far and
        // forgets them, so the check below sees only those of this call.
        sent();
        const Answer answer = call(std::string(spec.name), every_argument());
        // A command that restarts or ends the program: the next ones get a program run again.
        if (!running()) start_shell();
        const bool coded = !answer.ok && answer.value.is_string() &&
                           answer.value.get<std::string>().starts_with("DriverMissing");
        if (!driver_dependent.contains(spec.name)) {
            EXPECT_FALSE(coded) << spec.name << ": " << answer;
            continue;
        }
        EXPECT_EQ(answer, kDriverMissingAnswer) << spec.name;
        answered_missing.insert(spec.name);
        // Refused before anything happened.
        EXPECT_TRUE(sent().empty()) << spec.name;
        EXPECT_EQ(file(), before) << spec.name;
    }
    // Catches the opposite error too: a name in the set that the table does not have would never
    // have been called.
    EXPECT_EQ(answered_missing, driver_dependent);
    EXPECT_TRUE(state->nc_enabled.load()) << "the cache kept its value";
    // The refused attempt to switch the monitor on must not leave a demand token behind.
    EXPECT_EQ(demand->counters[0].load(), 0U);
}

// ---- processing ----

struct FlagCommand {
    const char* name;
    // Pointers to members let one test body read both places a flag lives in: the atomic cached in
    // the shared state and the field of the saved configuration.
    std::atomic<bool> state::AppStateInner::*cached;
    bool config::AppConfig::*stored;
};
const FlagCommand kFlagCommands[] = {
    {"set_nc_enabled", &state::AppStateInner::nc_enabled, &config::AppConfig::nc_enabled},
    {"set_vad_enabled", &state::AppStateInner::vad_enabled, &config::AppConfig::vad_enabled},
};

// Yields a value only if exactly one command was sent and its type matches the command's name.
// Comparing the optional with a bool therefore fails on no command, on two, and on the wrong one.
std::optional<bool> flag_sent(const std::vector<audio::EngineCommand::Variant>& sent, std::string_view command) {
    if (sent.size() != 1) return std::nullopt;
    if (command == "set_nc_enabled")
        if (auto* c = std::get_if<audio::EngineCommand::SetNcEnabled>(&sent[0])) return c->enabled;
    if (command == "set_vad_enabled")
        if (auto* c = std::get_if<audio::EngineCommand::SetVadEnabled>(&sent[0])) return c->enabled;
    return std::nullopt;
}

TEST_F(CommandFixture, ProcessingFlagsReachTheEngineTheStateAndTheFileBothWays) {
    for (const auto& c : kFlagCommands) {
        // Three values cover a switch in each direction whatever the flag started as: from true
        // the first call changes nothing, then it goes off, then on.
        for (const bool value : {true, false, true}) {
            ASSERT_EQ(call(c.name, Json{{"enabled", value}}), kNull) << c.name;
            EXPECT_EQ(flag_sent(sent(), c.name), value) << c.name;
            // The outer parentheses are needed because .load() binds tighter than the .* operator.
            EXPECT_EQ(((*state).*c.cached).load(), value) << c.name;
            EXPECT_EQ(saved().*c.stored, value) << c.name;
        }
    }
}

TEST_F(CommandFixture, ProcessingFlagFailuresComeAfterTheEngineAndTheStateWereChanged) {
    struct Failure {
        platform::sim::FaultKey key;
        const char* prefix;
    };
    // Reading fails in the load step and replacing in the save step that follows it. Both come
    // after the engine and the cache have been changed, and neither change is taken back.
    const Failure failures[] = {{SimFiles::kRead, "Failed to load config: "},
                                {SimFiles::kReplace, "Failed to save config: "}};
    for (const auto& c : kFlagCommands) {
        for (const auto& f : failures) {
            // Asks for the opposite of the cached value, so that a change is visible. For a flag
            // cached as true, the first failure leaves false cached and the second true, while the
            // file keeps its bytes throughout.
            const bool value = !((*state).*c.cached).load();
            const std::string before = file();
            machine->faults().fail_always(f.key, 5);  // access denied
            const Answer answer = call(c.name, Json{{"enabled", value}});
            // The fault stays armed until it is cleared; left in place, it would also hit the next
            // round.
            machine->faults().clear(f.key);
            ASSERT_FALSE(answer.ok) << c.name;
            const auto text = answer.value.get<std::string>();
            EXPECT_TRUE(text.starts_with(f.prefix) && text.size() > std::string_view(f.prefix).size())
                << c.name << ": " << text;
            EXPECT_EQ(flag_sent(sent(), c.name), value) << c.name << " " << f.prefix;
            EXPECT_EQ(((*state).*c.cached).load(), value) << c.name << " " << f.prefix;
            EXPECT_EQ(file(), before) << c.name << " " << f.prefix;
        }
    }
}

TEST_F(CommandFixture, AnEndedEngineDoesNotFailTheProcessingCommands) {
    // Sending to the engine fails from here on. The processing commands still succeed and update
    // the cache and the file, so the setting is kept.
    close_engine();
    EXPECT_EQ(call("set_vad_enabled", Json{{"enabled", true}}), kNull);
    EXPECT_TRUE(state->vad_enabled.load());
    EXPECT_TRUE(saved().vad_enabled);
    EXPECT_EQ(call_text("set_vad_gate", R"({"enabled":false,"threshold":0.3,"releaseMs":100})"), kNull);
    EXPECT_FLOAT_EQ(saved().vad_gate_threshold, 0.3F);
    // Retrying is the one that must say the engine is gone.
    EXPECT_EQ(call("retry_audio_engine"),
              (Answer{false, Json("Failed to request an audio engine retry: sending on a disconnected channel")}));
}

TEST_F(CommandFixture, RetryReachesTheEngine) {
    EXPECT_EQ(call("retry_audio_engine"), kNull);
    auto commands = sent();
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<audio::EngineCommand::Retry>(commands[0]));
}

TEST_F(CommandFixture, VoiceGateIsClampedForTheEngineTheStateAndTheFile) {
    struct Case {
        double threshold;
        std::uint32_t release_ms;
        float want_threshold;
        std::uint32_t want_release;
    };
    // The threshold is held between 0.05 and 0.95 and the release time at 2000 ms or less. So 0.01
    // becomes 0.05, 3 becomes 0.95 and 60000 becomes 2000, while a release of 0 is allowed.
    // 4294967295 is the largest value that fits in 32 bits.
    const Case cases[] = {{0.01, 0, 0.05F, 0},          {0.5, 300, 0.5F, 300},     {3, 2000, 0.95F, 2000},
                          {0.95, 60000, 0.95F, 2000},   {-7, 4294967295U, 0.05F, 2000}};
    for (const auto& c : cases) {
        Json args{{"enabled", true}, {"threshold", c.threshold}, {"releaseMs", c.release_ms}};
        ASSERT_EQ(call("set_vad_gate", args), kNull) << c.threshold;
        const audio::noise::VadGateSettings want{true, c.want_threshold, c.want_release};
        auto commands = sent();
        ASSERT_EQ(commands.size(), 1U);
        auto* gate = std::get_if<audio::EngineCommand::SetVadGate>(&commands[0]);
        ASSERT_NE(gate, nullptr);
        EXPECT_EQ(gate->settings, want) << c.threshold << " " << c.release_ms;
        {
            // The settings are three fields that have to be read together, hence a mutex and not
            // an atomic as for the flags. The scope ends the lock before the next command is
            // called.
            std::lock_guard lock(state->vad_gate_mutex);
            EXPECT_EQ(state->vad_gate, want) << c.threshold;
        }
        const auto stored = saved();
        EXPECT_EQ(stored.vad_gate_threshold, c.want_threshold) << c.threshold;
        EXPECT_EQ(stored.vad_gate_release_ms, c.want_release) << c.release_ms;
        EXPECT_TRUE(stored.vad_gate_enabled);
    }
    // Refused by decoding: nothing reaches the engine or the file.
    const std::string before = file();
    // Neither a negative nor a fractional number fits the unsigned release time. The message names
    // the key as the page wrote it, releaseMs.
    for (const char* args : {R"({"enabled":true,"threshold":0.5,"releaseMs":-1})",
                             R"({"enabled":true,"threshold":0.5,"releaseMs":2.5})"}) {
        const Answer answer = call_text("set_vad_gate", args);
        EXPECT_FALSE(answer.ok) << args;
        EXPECT_TRUE(answer.value.get<std::string>().starts_with("invalid args `releaseMs` for command `set_vad_gate`: "))
            << answer;
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(file(), before);
}

// ---- the input device ----

class DeviceCommand : public CommandFixture {
protected:
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // for here before the machine is used.
    void SetUp() override {
        CommandFixture::SetUp();
        if (HasFatalFailure()) return;
        platform::sim::SimAudioDevice headset;
        headset.name = "Headset";
        machine->audio().add_device(headset);
    }
    std::vector<std::string> devices_sent() {
        std::vector<std::string> out;
        for (auto& c : sent())
            if (auto* d = std::get_if<audio::EngineCommand::SetDevice>(&c)) out.push_back(d->id);
        return out;
    }
};

// Each choice is saved and announced, but the engine is told only when the selection changes. An
// empty id means no input and is announced under its own marker text.
TEST_F(DeviceCommand, ChoosingAnnouncesTheIdAlsoWhenNothingChanged) {
    EXPECT_EQ(call_text("set_device", R"({"deviceId":"Headset"})"), (Answer{true, Json("Headset")}));
    EXPECT_EQ(devices_sent(), std::vector<std::string>{"Headset"});
    // Again: saved, the engine not told, still announced.
    EXPECT_EQ(call_text("set_device", R"({"deviceId":"Headset"})"), (Answer{true, Json("Headset")}));
    EXPECT_TRUE(devices_sent().empty());
    EXPECT_EQ(call_text("set_device", R"({"deviceId":""})"), (Answer{true, Json("__ostrelle_no_input__")}));
    EXPECT_EQ(events("input-device-changed"),
              (std::vector<Json>{Json("Headset"), Json("Headset"), Json("__ostrelle_no_input__")}));
    EXPECT_EQ(saved().selected_device, config::DeviceSelection::none());
}

TEST_F(DeviceCommand, FailuresLeaveTheFileByteIdenticalAndAnnounceNothing) {
    const std::string before = file();
    EXPECT_EQ(call_text("set_device", R"({"deviceId":"Gone mic"})"),
              (Answer{false, Json("Input device 'Gone mic' not found")}));
    EXPECT_EQ(file(), before);

    // This time the device exists, so the command gets as far as the engine. Its failure has to
    // leave the selection at default and the file untouched. Unlike the processing flags, a device
    // change does not succeed without the engine.
    close_engine();
    EXPECT_EQ(call_text("set_device", R"({"deviceId":"Headset"})"),
              (Answer{false, Json("Failed to update audio engine: sending on a disconnected channel")}));
    EXPECT_EQ(file(), before);
    {
        std::lock_guard lock(state->device_selection_mutex);
        EXPECT_EQ(state->device_selection.selected_id, "default");
    }
    EXPECT_TRUE(events("input-device-changed").empty());
}

// ---- mute ----

TEST_F(CommandFixture, ToggleMuteTwiceRepliesTrueThenFalseAndAnnouncesEach) {
    EXPECT_EQ(call("toggle_mute"), (Answer{true, Json(true)}));
    EXPECT_EQ(call("toggle_mute"), (Answer{true, Json(false)}));
    EXPECT_EQ(events("mute-changed").size(), 2U);
    EXPECT_FALSE(saved().muted);
    EXPECT_EQ(call("set_muted", Json{{"muted", true}}), kNull);
    EXPECT_TRUE(state->mute.muted.load());
    EXPECT_TRUE(saved().muted);
}

// ---- monitor and output level ----

TEST_F(CommandFixture, MonitorHoldsOneDemandTokenWhileItReportsItselfOn) {
    auto enabled = [&](bool on) { return call("set_virtual_mic_monitor_enabled", Json{{"enabled", on}}); };
    auto reply_text = [](const Answer& answer) { return (answer.ok ? "ok " : "err ") + base::dump_json(answer.value); };
    // Compared as text, so key order and number format count. A float of 0.65 widened to double
    // without rounding would print as 0.6499999761581421.
    const std::string on_state = R"(ok {"enabled":true,"volume":0.65,"lastError":null})";
    const std::string off_state = R"(ok {"enabled":false,"volume":0.65,"lastError":null})";

    // A request that fails leaves the demand as it was and is remembered as the last error.
    fail_monitor_open("No default output device found");
    EXPECT_EQ(enabled(true), (Answer{false, Json("No default output device found")}));
    EXPECT_EQ(demand->counters[0].load(), 0U);
    EXPECT_EQ(call("get_virtual_mic_monitor_state").value["lastError"], Json("No default output device found"));
    fail_monitor_open(std::nullopt);

    EXPECT_EQ(reply_text(enabled(true)), on_state);
    EXPECT_EQ(reply_text(enabled(true)), on_state);
    // Two requests hold one token, not two; otherwise the single release that follows would leave
    // the demand raised.
    EXPECT_EQ(demand->counters[0].load(), 1U);

    // Switching off needs no driver and gives the token back once.
    machine->driver().uninstall();
    EXPECT_EQ(reply_text(enabled(false)), off_state);
    // The second request must not release again, which would take the counter below zero.
    EXPECT_EQ(reply_text(enabled(false)), off_state);
    EXPECT_EQ(demand->counters[0].load(), 0U);
    // The driver is gone by now, so switching on is refused and no demand is raised.
    EXPECT_EQ(enabled(true), kDriverMissingAnswer);
    EXPECT_EQ(demand->counters[0].load(), 0U);
}

class NoMonitorThread : public CommandFixture {
protected:
    // Set in the constructor, which googletest runs before SetUp, so the flag is in place when the
    // base fixture's SetUp runs.
    NoMonitorThread() { monitor_thread_fails = true; }
};

TEST_F(NoMonitorThread, MonitorCommandsSayTheThreadIsNotRunningAndTheRestWorks) {
    const Answer not_running{false, Json("Virtual mic monitor thread is not running")};
    EXPECT_EQ(call("get_virtual_mic_monitor_state"), not_running);
    EXPECT_EQ(call("set_virtual_mic_monitor_volume", Json{{"volume", 0.5}}), not_running);
    EXPECT_EQ(call("set_virtual_mic_monitor_enabled", Json{{"enabled", true}}), not_running);
    // The failed request must not keep a demand token. The calls after it show that commands
    // outside the monitor work without its thread.
    EXPECT_EQ(demand->counters[0].load(), 0U);
    EXPECT_TRUE(call("get_state").ok);
    EXPECT_EQ(call("set_nc_enabled", Json{{"enabled", false}}), kNull);
}

TEST_F(CommandFixture, MonitorVolumeIsClampedByTheMonitor) {
    // The range is 0 to 1. The argument is a fraction, so 50 is held at 1 and not taken as a
    // percentage.
    const std::pair<double, double> cases[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.3, 0.3}, {50, 1.0}};
    for (const auto& [asked, kept] : cases) {
        const Answer answer = call("set_virtual_mic_monitor_volume", Json{{"volume", asked}});
        ASSERT_TRUE(answer.ok) << asked << " " << answer;
        EXPECT_FLOAT_EQ(answer.value["volume"].get<float>(), static_cast<float>(kept)) << asked;
        EXPECT_EQ(call("get_virtual_mic_monitor_state").value, answer.value);
    }
}

TEST_F(CommandFixture, OutputLevelIsReadBackAnnouncedAndInfinityRefused) {
    const Answer set = call("set_virtual_mic_output_level", Json{{"percent", 250}});
    ASSERT_TRUE(set.ok) << set;
    EXPECT_EQ(call("get_virtual_mic_output_level"), set);
    EXPECT_EQ(events("virtual-mic-output-level-changed"), std::vector<Json>{set.value});
    // The endpoint reports at most its top; 250 asks for no more than 200 percent.
    EXPECT_LE(set.value["percent"].get<float>(), 200.0F + 1e-3F);

    // 1e39 is a valid JSON number and a finite double, but it lies above the float maximum of
    // about 3.4e38 and turns infinite when narrowed. It passes decoding and is refused by the
    // command.
    const Answer infinite = call_text("set_virtual_mic_output_level", R"({"percent":1e39})");
    EXPECT_EQ(infinite, (Answer{false, Json("virtual microphone output level must be finite")}));
    EXPECT_EQ(call("get_virtual_mic_output_level"), set);
    // Still one: events() keeps what it has returned before, unlike sent(), so a second
    // announcement would show here.
    EXPECT_EQ(events("virtual-mic-output-level-changed").size(), 1U);
    // The endpoint keeps its own level: nothing is written for it.
    EXPECT_EQ(saved().software_output_level_percent, config::AppConfig{}.software_output_level_percent);

    // 0 is the bottom of the endpoint's range, read back as 0 percent.
    const Answer bottom = call("set_virtual_mic_output_level", Json{{"percent", 0}});
    ASSERT_TRUE(bottom.ok) << bottom;
    EXPECT_EQ(bottom.value["percent"], Json(0));
    EXPECT_EQ(call("get_virtual_mic_output_level"), bottom);
}

class SoftwareOutputLevel : public CommandFixture {
protected:
    SoftwareOutputLevel() { software_output_level = true; }
};

TEST_F(SoftwareOutputLevel, TheLevelReadBackIsSavedAndASaveFailureOnlyLogged) {
    const Answer set = call("set_virtual_mic_output_level", Json{{"percent", 50}});
    ASSERT_TRUE(set.ok) << set;
    // What is saved is the level read back, which need not equal the 50 asked for.
    EXPECT_EQ(Json(saved().software_output_level_percent), set.value["percent"]);

    logging::LogCapture log;
    const std::string before = file();
    // Only replacing the file fails, and the level is set all the same. The command therefore
    // succeeds and announces the new level, while the failed save shows up as one warning in the
    // log.
    machine->faults().fail_always(SimFiles::kReplace, 5);
    const Answer unsaved = call("set_virtual_mic_output_level", Json{{"percent", 80}});
    machine->faults().clear(SimFiles::kReplace);
    ASSERT_TRUE(unsaved.ok) << unsaved;
    EXPECT_EQ(file(), before);
    EXPECT_EQ(log.count(logging::Level::Warn, kLogTarget, "Failed to save the virtual microphone output level"), 1U);
    EXPECT_EQ(events("virtual-mic-output-level-changed"), (std::vector<Json>{set.value, unsaved.value}));
}

// ---- visualization ----

TEST_F(CommandFixture, VisualizationConsumersChangeOnlyTheirOwnBit) {
    auto consumer = [&](const char* name, bool active) {
        return call("set_visualization_consumer", Json{{"consumer", name}, {"active", active}});
    };
    // One foreign bit is set first, so that an overwrite of the whole mask instead of a change of
    // one bit would show.
    state->visualization_consumers->store(state::kGuideMonitor);
    EXPECT_EQ(consumer("mainSpectrum", true), kNull);
    EXPECT_EQ(state->visualization_consumers->load(), state::kMainSpectrum | state::kGuideMonitor);
    EXPECT_EQ(consumer("main-spectrum", false), kNull);
    EXPECT_EQ(state->visualization_consumers->load(), state::kGuideMonitor);
    EXPECT_EQ(consumer("main-spectrum", true), kNull);
    EXPECT_EQ(consumer("widgetLevel", true), kNull);

    // Names are matched exactly. The camel-case and hyphenated spellings are accepted above;
    // different capitals, an underscore, an empty name or a trailing space are refused, and the
    // error repeats the name as given.
    for (const char* refused : {"MainSpectrum", "widget_level", "", "guide-monitor "}) {
        EXPECT_EQ(consumer(refused, true),
                  (Answer{false, Json(std::string("Unknown visualization consumer: ") + refused)}));
    }
    EXPECT_EQ(state->visualization_consumers->load(),
              state::kMainSpectrum | state::kWidgetLevel | state::kGuideMonitor);

    // Active twice, inactive once: clear.
    EXPECT_EQ(consumer("widget-level", true), kNull);
    // Each consumer is a bit and not a count, so one inactive call undoes two active ones.
    EXPECT_EQ(consumer("widget-level", true), kNull);
    EXPECT_EQ(consumer("widget-level", false), kNull);
    EXPECT_EQ(consumer("guideMonitor", false), kNull);
    EXPECT_EQ(state->visualization_consumers->load(), state::kMainSpectrum);
}

// ---- queries ----

TEST_F(CommandFixture, StateSnapshotReadsEachSourceAndAsksForTheDriverAfresh) {
    EXPECT_EQ(base::dump_json(call("get_state").value),
              R"({"muted":false,"nc_enabled":true,"vad_enabled":false,"vad_gate_enabled":true,)"
              R"("vad_gate_threshold":0.5,"vad_gate_release_ms":300,"selected_device":"default",)"
              R"("driver_installed":true,"audio_engine_status":{"state":"starting"},"microphone_access":"granted"})");

    // Gives each source except the two processing flags a value other than its default, so a field
    // read from the wrong place would show.
    ASSERT_EQ(call_text("set_vad_gate", R"({"enabled":false,"threshold":0.1,"releaseMs":50})"), kNull);
    ASSERT_EQ(call_text("set_device", R"({"deviceId":""})").ok, true);
    ASSERT_EQ(call("toggle_mute").ok, true);
    state->engine_status->put(audio::AudioEngineStatus::legacy_conflict(2));
    // Unknown access is reported to the page as restricted.
    state->microphone_access->last = virtual_mic::MicrophoneAccess::Unknown;
    // The cached flag says installed; the snapshot asks the machine.
    state->driver_installed->store(true);
    machine->driver().uninstall();
    EXPECT_EQ(base::dump_json(call("get_state").value),
              R"({"muted":true,"nc_enabled":true,"vad_enabled":false,"vad_gate_enabled":false,)"
              R"("vad_gate_threshold":0.1,"vad_gate_release_ms":50,"selected_device":"__ostrelle_no_input__",)"
              R"("driver_installed":false,"audio_engine_status":{"state":"legacy_conflict","process_count":2},)"
              R"("microphone_access":"restricted"})");

    // Capabilities are the record start-up built, the same on every call.
    const Answer capabilities = call("get_runtime_capabilities");
    EXPECT_EQ(call("get_runtime_capabilities"), capabilities);
    EXPECT_EQ(capabilities.value, encode(control->capabilities));
    EXPECT_EQ(call("get_virtual_mic_update"), kNull);
}

TEST_F(CommandFixture, VirtualMicrophoneInfoNamesTheActiveEndpointOnly) {
    // The raw string uses the delimiter j because the endpoint name ends in a parenthesis followed
    // by a quote, which would close a plain raw string early.
    EXPECT_EQ(base::dump_json(call("get_virtual_microphone_info").value),
              R"j({"installed":true,"endpoint_name":"Microphone (Ostrelle)"})j");
    // A disabled endpoint is no longer named while the driver still counts as installed, so a null
    // name does not mean a missing driver.
    machine->audio().set_state(endpoint_id, platform::endpoint_state::disabled);
    EXPECT_EQ(base::dump_json(call("get_virtual_microphone_info").value), R"({"installed":true,"endpoint_name":null})");

    // A failed enumeration is an error and not a null name, so the page can tell it from having no
    // active endpoint.
    machine->faults().fail_always(platform::sim::SimAudio::kEnumerate, 5);
    const Answer failed = call("get_virtual_microphone_info");
    machine->faults().clear(platform::sim::SimAudio::kEnumerate);
    ASSERT_FALSE(failed.ok);
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("Failed to inspect the virtual microphone endpoint: "))
        << failed;
}

TEST_F(NoDriverFixture, VirtualMicrophoneInfoWithoutTheDriver) {
    // A missing driver is an ordinary answer here, not the driver-missing error.
    EXPECT_EQ(base::dump_json(call("get_virtual_microphone_info").value), R"({"installed":false,"endpoint_name":null})");
    EXPECT_EQ(call("get_state").value["driver_installed"], Json(false));
}

}  // namespace
}  // namespace ostrelle::commands
