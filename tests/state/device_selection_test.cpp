/*
 * Checks how the selected input device changes, first as a bare decision and then with its
 * effects. A table drives normalize_device_selection, which turns the current selection, a
 * candidate and two availability flags into an optional decision. The fixture tests then hand a
 * user's choice or such a decision to the functions that act on it, and look in three places: the
 * engine channel, the settings file read back from disk, and the selection held in the state.
 * Looking at the channel empties it, so each look covers just what was sent since the one before.
 */
#include "state/device_selection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "devices/input_devices.h"
#include "logging/log.h"
#include "state/state_fixture.h"

namespace ostrelle::state {
namespace {

using testing::StateFixture;
// The id for no input at all; an empty id chosen by the user comes back as this one.
const std::string kNone = "__ostrelle_no_input__";

TEST(NormalizeDeviceSelection, Table) {
    struct Case {
        const char* name;
        // Selected id first, remembered id second: {"Headset", "default"} is Headset in use with
        // the default to go back to.
        DeviceSelection current;
        // Empty leaves the default in place, while kNone says that the default is unusable and
        // nothing can replace it.
        std::optional<std::string> candidate;
        bool selected_available;
        bool remembered_available;
        // Empty means there is nothing to do. The decision's last field is true in the two rows
        // where a remembered named device returns; the apply test below shows such a decision
        // reaching the settings file.
        std::optional<AutomaticInputDecision> decision;
    };
    // In the USB mic row the remembered id stays "default" and does not become "Headset", so
    // moving from one fallback device to another keeps the way back.
    const Case cases[] = {
        {"default usable stays", {"default", {}}, {}, true, false, {}},
        {"default unusable moves to candidate", {"default", {}}, "Headset", true, false,
         AutomaticInputDecision{"Headset", "default", false}},
        {"default unusable, no device", {"default", {}}, kNone, true, false,
         AutomaticInputDecision{kNone, "default", false}},
        {"fallback returns to default", {"Headset", "default"}, {}, true, false,
         AutomaticInputDecision{"default", {}, false}},
        {"new candidate while in fallback", {"Headset", "default"}, "USB mic", true, false,
         AutomaticInputDecision{"USB mic", "default", false}},
        {"same candidate again", {"Headset", "default"}, "Headset", true, false, {}},
        {"named device disappears", {"Desk mic", {}}, {}, false, false, AutomaticInputDecision{kNone, "Desk mic", false}},
        {"named device present", {"Desk mic", {}}, {}, true, false, {}},
        {"remembered device comes back", {kNone, "Desk mic"}, {}, true, true,
         AutomaticInputDecision{"Desk mic", {}, true}},
        {"remembered device still away", {kNone, "Desk mic"}, {}, true, false, {}},
        {"no input and nothing remembered", {kNone, {}}, {}, true, false, {}},
        {"empty selection restores", {"", "Desk mic"}, {}, true, true, AutomaticInputDecision{"Desk mic", {}, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_device_selection(c.current, c.candidate, c.selected_available, c.remembered_available),
                  c.decision)
            << c.name;
    }
}

class DeviceSelectionTest : public StateFixture {
protected:
    // The base has to run first, as it creates the machine and data_dir used here.
    void SetUp() override {
        StateFixture::SetUp();
        for (const char* name : {"Desk mic", "Headset"}) {
            platform::sim::SimAudioDevice device;
            device.name = name;
            machine->audio().add_device(device);
        }
        // A missing file would read as an empty string in file(), and the before-and-after
        // comparisons could then pass without proving anything.
        ASSERT_TRUE(config::load_config(data_dir, platform()));  // writes the defaults
    }
    // Binary mode, so that no newline translation hides a difference.
    std::string file() {
        std::ifstream in(data_dir / "config.toml", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Loads from disk anew, so it shows what was persisted and not what the state holds.
    config::DeviceSelection saved() { return config::load_config(data_dir, platform())->selected_device; }
    std::vector<std::string> set_devices() {
        std::vector<std::string> out;
        for (auto& c : sent()) {
            if (auto* d = std::get_if<audio::EngineCommand::SetDevice>(&c)) out.push_back(d->id);
        }
        return out;
    }
    // A copy taken under the state's mutex: callers compare it without holding the lock, or use it
    // as the basis of a decision.
    DeviceSelection cell() {
        std::lock_guard<std::mutex> g(state->device_selection_mutex);
        return state->device_selection;
    }
};

TEST_F(DeviceSelectionTest, UserChoiceSavesTellsTheEngineAndEndsAFallback) {
    // Starts inside a fallback, so that the cleared remembered id below shows that the choice
    // ended it.
    state->device_selection = {"Headset", "default"};
    auto chosen = update_config_and_engine(*state, platform(), "Desk mic");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, "Desk mic");
    // Also empties the channel, which the emptiness check after the second choice relies on.
    EXPECT_EQ(set_devices(), std::vector<std::string>{"Desk mic"});
    EXPECT_EQ(saved(), devices::selection_from_id("Desk mic"));
    EXPECT_EQ(cell().selected_id, "Desk mic");
    EXPECT_FALSE(cell().remembered_id);

    // The same id again: saved, nothing sent, the remembered id still cleared.
    state->device_selection.remembered_id = "default";
    ASSERT_TRUE(update_config_and_engine(*state, platform(), "Desk mic"));
    EXPECT_TRUE(set_devices().empty());
    EXPECT_FALSE(cell().remembered_id);

    // Empty means no input, saved as None.
    ASSERT_EQ(update_config_and_engine(*state, platform(), ""), kNone);
    EXPECT_EQ(saved(), config::DeviceSelection::none());
    EXPECT_EQ(set_devices(), std::vector<std::string>{kNone});
}

TEST_F(DeviceSelectionTest, RefusedIdChangesNothing) {
    // The whole text is compared, so a change to any other setting would show as well.
    const std::string before = file();
    auto chosen = update_config_and_engine(*state, platform(), "Gone mic");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "Input device 'Gone mic' not found");
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(set_devices().empty());
}

TEST_F(DeviceSelectionTest, ClosedEngineLeavesTheSettingsFileAsItWas) {
    const std::string before = file();
    // With the receiver gone the send fails. Headset differs from the current default, so this
    // choice has to reach the engine; choosing the same id again would send nothing.
    close_engine();
    auto chosen = update_config_and_engine(*state, platform(), "Headset");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "Failed to update audio engine: sending on a disconnected channel");
    EXPECT_EQ(file(), before);
    EXPECT_EQ(cell().selected_id, "default");
}

TEST_F(DeviceSelectionTest, AutomaticSelectionAppliesSavesOnlyRestoresAndRefusesStaleDecisions) {
    logging::LogCapture log;
    // Moving away from the default is not written to the file.
    const DeviceSelection basis = cell();
    // basis still equals the cell here, so the decision goes through.
    EXPECT_TRUE(apply_automatic_input_selection(*state, platform(), {"Headset", "default", false}, basis));
    EXPECT_EQ(set_devices(), std::vector<std::string>{"Headset"});
    EXPECT_EQ(saved(), config::DeviceSelection::default_input());
    EXPECT_EQ(cell().remembered_id, "default");

    // A decision made on an older copy is stale.
    EXPECT_FALSE(apply_automatic_input_selection(*state, platform(), {"default", {}, false}, basis));
    // basis says default with nothing remembered, but the cell now holds Headset with the default
    // remembered; the mismatch stops the decision before anything is sent.
    EXPECT_TRUE(set_devices().empty());
    EXPECT_EQ(log.count(logging::Level::Debug, "ostrelle", "Skipping stale automatic input selection"), 1u);

    // A remembered device coming back is written.
    state->device_selection = {kNone, "Desk mic"};
    // Needs a fresh copy as its basis, since the selection was just set by hand.
    EXPECT_TRUE(apply_automatic_input_selection(*state, platform(), {"Desk mic", {}, true}, cell()));
    EXPECT_EQ(saved(), devices::selection_from_id("Desk mic"));
    EXPECT_FALSE(cell().remembered_id);

    // A failed send gives false and a warning, and the selection stays on Desk mic.
    close_engine();
    EXPECT_FALSE(apply_automatic_input_selection(*state, platform(), {"Headset", {}, false}, cell()));
    EXPECT_EQ(cell().selected_id, "Desk mic");
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", "Failed to apply automatic input selection"), 1u);
}

}  // namespace
}  // namespace ostrelle::state
