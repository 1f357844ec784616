/*
 * Checks that startup switches on the processing which the saved settings ask for and the
 * in-memory record lacks. Each test saves a settings file, puts the record in a known starting
 * state, calls apply_startup_processing_defaults once, and then inspects results such as engine
 * commands, emitted events, log lines or the record itself. The record is set after the file and
 * before the call, because the call compares the two.
 */
#include "app/startup_defaults.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "state/state_fixture.h"

namespace ostrelle::app {
namespace {

class StartupDefaultsTest : public state::testing::StateFixture {
protected:
    // The flag is set first so that it already holds while StateFixture::SetUp runs.
    void SetUp() override {
        driver_installed_at_start = true;
        StateFixture::SetUp();
    }
    // ASSERT_TRUE in a helper leaves only the helper: if the save fails, the test is marked failed
    // but its body goes on.
    void write_settings(bool nc, bool vad, bool gate, float threshold = 0.5f, std::uint32_t release = 300) {
        config::AppConfig c;
        c.nc_enabled = nc;
        c.vad_enabled = vad;
        c.vad_gate_enabled = gate;
        c.vad_gate_threshold = threshold;
        c.vad_gate_release_ms = release;
        ASSERT_TRUE(config::save_config(c, data_dir, platform()));
    }
    // Writes the record directly, so no command or event results. Only the gate's enabled flag is
    // touched; its threshold and release keep the fixture's values.
    void record(bool nc, bool vad, bool gate) {
        state->nc_enabled = nc;
        state->vad_enabled = vad;
        state->vad_gate.enabled = gate;
    }
    // Flattens each event to target:event=payload, for example *:nc-enabled-changed=true, so that
    // one comparison covers content and order.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (auto& e : app->take_emitted()) out.push_back(e.target + ":" + e.event + "=" + e.payload.dump());
        return out;
    }
};

// VAD is off in the file but on in the record, the one difference here, and it must produce
// neither a command nor an event.
TEST_F(StartupDefaultsTest, InLineSendsNothing) {
    write_settings(true, false, true);
    record(true, true, true);  // the record may be ahead: nothing is switched off
    apply_startup_processing_defaults(*app, *state, platform());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(StartupDefaultsTest, SwitchesOnWhatTheFileHasOnInOrder) {
    write_settings(true, true, true, 0.7f, 500);
    record(false, false, false);
    apply_startup_processing_defaults(*app, *state, platform());
    auto commands = sent();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(std::get<audio::EngineCommand::SetNcEnabled>(commands[0]).enabled);
    EXPECT_TRUE(std::get<audio::EngineCommand::SetVadEnabled>(commands[1]).enabled);
    // 0.7 and 500 differ from the defaults of write_settings, so a match shows that the gate's
    // values came from the file along with its flag.
    const audio::VadGateSettings expected{true, 0.7f, 500};
    EXPECT_EQ(std::get<audio::EngineCommand::SetVadGate>(commands[2]).settings, expected);
    EXPECT_TRUE(state->nc_enabled && state->vad_enabled);
    EXPECT_EQ(state->vad_gate, expected);
    EXPECT_EQ(events(), (std::vector<std::string>{"*:nc-enabled-changed=true", "*:vad-enabled-changed=true",
                                                  "*:vad-gate-enabled-changed=true"}));
}

// Each of the three steps warns once, so a failed send does not stop the later ones. The record
// stays off because nothing reached the engine.
TEST_F(StartupDefaultsTest, ClosedEngineWarnsAndChangesNothing) {
    logging::LogCapture log;
    write_settings(true, true, true);
    record(false, false, false);
    close_engine();
    apply_startup_processing_defaults(*app, *state, platform());
    EXPECT_FALSE(state->nc_enabled || state->vad_enabled || state->vad_gate.enabled);
    EXPECT_TRUE(events().empty());
    for (const char* line : {"Failed to auto-enable configured startup NC", "Failed to auto-enable configured startup VAD",
                             "Failed to auto-enable configured voice gate"}) {
        EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", line), 1u) << line;
    }
}

class StartupDefaultsWithoutDriverTest : public StartupDefaultsTest {
protected:
    void SetUp() override {
        // Calls the grandparent's SetUp directly, which skips the line in StartupDefaultsTest that
        // marks the driver as installed.
        StateFixture::SetUp();  // the driver is not installed
    }
};

// File and record are those of the closed-engine test, where three switches were due; only the
// missing driver holds them back here.
TEST_F(StartupDefaultsWithoutDriverTest, NothingIsSentWhileTheDriverIsMissing) {
    write_settings(true, true, true);
    record(false, false, false);
    apply_startup_processing_defaults(*app, *state, platform());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace ostrelle::app
