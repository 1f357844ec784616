// The user-session roads: what runs around the elevated copy (the snapshot, the 6-second pause, the
// guard's attempts), the relaunch's request, and COM left balanced.
#include <gtest/gtest.h>

#include "corvane/core/audio_defaults.h"
#include "setup_machine.h"

namespace ostrelle::corvane {
namespace {

using testing::SetupMachine;
using testing::SimSetupFaults;
using Prompt = platform::sim::SimSession::Prompt;

// True when the session holds no COM count for any thread. Call it after the run or snapshot has
// returned, since a count may rightly be open while COM is in use.
bool com_balanced(SetupMachine& machine) {
    return machine.machine().session().with([](auto& data) { return data.com_counts.empty(); });
}

TEST(UserSession, TheRelaunchAsksForTheElevatedChildHiddenInItsOwnFolder) {
    SetupMachine machine;
    machine.set_user_elevated(true);  // a plain install relaunches all the same
    const auto run = machine.corvane({"install"});
    EXPECT_EQ(run.exit_code, 0u);
    const auto launches = machine.launches();
    ASSERT_EQ(launches.size(), 2u);  // the elevated copy, then the driver manager it ran
    EXPECT_EQ(launches[0].verb, u"runas");
    EXPECT_EQ(launches[0].image, corvane::sim::kCorvaneImage);
    // The image path is quoted because it contains spaces, and the user's own argument comes
    // before the added --elevated-child.
    EXPECT_EQ(launches[0].command_line, u"\"" + std::u16string(corvane::sim::kCorvaneImage) + u"\" install --elevated-child");
    EXPECT_EQ(launches[0].directory, u"C:\\Program Files\\Ostrelle\\drivers\\tools");
    EXPECT_EQ(launches[0].show, 0);
    EXPECT_TRUE(launches[0].elevated);
    // The manager is started without a verb, so it raises no second prompt; the child that
    // launches it is already elevated.
    EXPECT_EQ(launches[1].verb, u"");
    // Only the end of the command line is compared. The package path in it is fixed because a new
    // machine's first staging directory is number 1.
    EXPECT_TRUE(setup::narrow(launches[1].command_line)
                    .ends_with("\\vantrel\\x64\\vantrel.exe\" -q -h Root\\4dfc78f2-bf7c-4ec3-be50-aafc07b6e116\\"
                               "353e0825-c25e-4b27-9e46-58fabc109afe -i Ostrelle_353e0825-c25e-4b27-9e46-58fabc109afe "
                               "C:\\ProgramData\\OstrelleCorvane-00000000000000000000000000000001\\driver\\ostrelle_353e0825.inf"));
    EXPECT_TRUE(com_balanced(machine));
}

// child is the exit code the scripted child returns, and elapsed is the simulated time the whole
// run may take.
struct PauseCase {
    std::uint32_t child;
    bool defaults;  // the user has audio defaults
    std::chrono::milliseconds elapsed;
};

TEST(UserSession, PausesSixSecondsOnlyWhenItMustAndRestoresAfterwards) {
    // With defaults saved, the codes 0, 42 and 50 lead to the pause, while 30, 41 and 1223 don't.
    // The last row repeats code 0 for a user without defaults: there is nothing to restore, so the
    // wait is dropped as well.
    const std::vector<PauseCase> cases = {
        {0, true, std::chrono::seconds(6)},     {42, true, std::chrono::seconds(6)}, {50, true, std::chrono::seconds(6)},
        {30, true, std::chrono::seconds(0)},    {41, true, std::chrono::seconds(0)}, {1223, true, std::chrono::seconds(0)},
        {0, false, std::chrono::seconds(0)},
    };
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "child " << c.child << (c.defaults ? "" : ", no defaults"));
        SetupMachine machine({.audio_devices = c.defaults});
        // No effect is given, so the child changes no default. The guard then finds them retained
        // and makes no attempt, which is why the expected time is exactly six seconds, without a
        // 500 ms step.
        machine.script_elevated_child(c.child);
        const auto start = machine.clock().now();
        const auto run = machine.corvane({"install"});
        // The clock is simulated, so the time can be compared exactly and the test doesn't really
        // wait.
        EXPECT_EQ(machine.clock().now() - start, c.elapsed);
        EXPECT_NE(run.out.find("\"audioDefaultsRestored\":true"), std::string::npos) << run.out;
        EXPECT_TRUE(com_balanced(machine));
    }
}

TEST(UserSession, ADeclinedPromptNeitherPausesNorRestores) {
    SetupMachine machine;
    machine.set_prompt(Prompt::Decline);
    const auto start = machine.clock().now();
    const auto run = machine.corvane({"install"});
    EXPECT_EQ(run.exit_code, 30u);
    EXPECT_EQ(machine.clock().now(), start);
    // A declined prompt starts no process, so no launch is recorded, and the clock stands still
    // because no installation took place.
    EXPECT_TRUE(machine.launches().empty());
}

TEST(AudioDefaultsGuard, PutsBackWhatTheInstallationChanged) {
    SetupMachine machine;
    // The effect runs inside the child, after the user's copy has saved the defaults. It clears
    // one capture role and moves another to a new device, so both a missing and a changed default
    // have to be put back.
    machine.script_elevated_child(0, [](platform::sim::SimMachine& m) {
        m.audio().set_default(platform::AudioFlow::Capture, platform::AudioRole::Communications, "");
        const std::string other = m.audio().add_device(testing::audio_device("Headset", platform::AudioFlow::Capture));
        m.audio().set_default(platform::AudioFlow::Capture, platform::AudioRole::Console, other);
    });
    const auto start = machine.clock().now();
    machine.corvane({"install"});
    // 6 s, then one attempt and its 500 ms pause.
    EXPECT_EQ(machine.clock().now() - start, std::chrono::milliseconds(6500));
    const auto sets = machine.machine().session().with([](auto& data) { return data.policy_sets; });
    // Every saved default, in table order, render first.
    ASSERT_EQ(sets.size(), 6u);
    // The position is flow times three plus role, with render as 0 and capture as 1: the
    // microphone's communications role is 1 * 3 + 2 = 5. Six calls are expected although the child
    // touched two roles, because one difference makes the guard set the whole saved table again.
    EXPECT_EQ(sets[0], (std::pair<std::string, std::uint32_t>{machine.speakers, 0}));
    EXPECT_EQ(sets[3], (std::pair<std::string, std::uint32_t>{machine.microphone, 0}));
    EXPECT_EQ(sets[5], (std::pair<std::string, std::uint32_t>{machine.microphone, 2}));
    EXPECT_TRUE(com_balanced(machine));
}

// arrange breaks the restoring side of the machine before corvane runs, and text is the error
// expected after the last attempt.
struct GuardCase {
    std::string name;
    std::function<void(SetupMachine&)> arrange;
    std::string text;
};

TEST(AudioDefaultsGuard, FourAttemptsEachFollowedByAPauseThenTheLastError) {
    const std::vector<GuardCase> cases = {
        {"not retained", [](SetupMachine& m) { m.machine().session().with([](auto& d) { d.policy_ignores_sets = true; }); },
         "Windows did not retain the restored audio defaults"},
        {"no policy interface",
         [](SetupMachine& m) {
             m.machine().session().with([](auto& d) {
                 d.policy_first_interface = false;
                 d.policy_second_interface = false;
             });
         },
         "Windows did not expose a supported audio policy interface: No such interface supported (0x80004002)"},
        {"client not registered",
         [](SetupMachine& m) { m.machine().session().with([](auto& d) { d.policy_client_registered = false; }); },
         "failed to create the Windows audio policy client: Class not registered (0x80040154)"},
        {"set refused",
         [](SetupMachine& m) { m.faults().fail_always(SimSetupFaults::kSetDefault.on("render/console"), 0x80070005); },
         "failed to restore render/console to {0.0.0.00000000}.{render-2}: Access is denied. (0x80070005)"},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetupMachine machine;
        c.arrange(machine);
        const std::string saved = machine.speakers;
        // The child has to move a default. If nothing differed, the guard would be satisfied at
        // once and the arranged failure would never come up.
        machine.script_elevated_child(0, [](platform::sim::SimMachine& m) {
            const std::string other = m.audio().add_device(testing::audio_device("Speakers (HDMI)", platform::AudioFlow::Render));
            m.audio().set_default(platform::AudioFlow::Render, platform::AudioRole::Console, other);
        });
        const auto start = machine.clock().now();
        const auto run = machine.corvane({"install"});
        // The last attempt is followed by a pause too: 6000 + 4 * 500 = 8000 ms, where pauses only
        // between attempts would give 7500.
        EXPECT_EQ(machine.clock().now() - start, std::chrono::milliseconds(6000 + 4 * 500));
        std::string text = c.text;
        // The endpoint id in the table is a placeholder 27 characters long; the machine's actual
        // speakers id takes its place. Rows without it stay unchanged.
        if (auto at = text.find("{0.0.0.00000000}.{render-2}"); at != std::string::npos) text.replace(at, 27, saved);
        EXPECT_NE(run.out.find("failed to restore audio defaults: " + text), std::string::npos) << run.out;
        EXPECT_TRUE(com_balanced(machine));
    }
}

TEST(AudioDefaultsGuard, OnlySavedDefaultsAreCheckedAndSet) {
    AudioDefaultsSnapshot saved;
    saved.fields[3] = "{mic}";
    AudioDefaultsSnapshot current;
    current.fields[0] = "{new speakers}";
    current.fields[3] = "{mic}";
    // Field 0 was never saved, so the new speakers there don't matter; field 3 was saved and still
    // matches. The next two checks change only field 3: ids are compared with case, so "{MIC}"
    // counts as different, and a default that has disappeared counts as not retained.
    EXPECT_TRUE(audio_defaults_retained(saved, current));
    current.fields[3] = "{MIC}";
    EXPECT_FALSE(audio_defaults_retained(saved, current));
    current.fields[3].reset();
    EXPECT_FALSE(audio_defaults_retained(saved, current));
}

TEST(AudioDefaultsGuard, AnotherApartmentIsAcceptedAndNotUninitialised) {
    SetupMachine machine;
    // Puts this thread in a single-threaded apartment beforehand, so the snapshot's own COM
    // initialization meets a different mode. The snapshot must carry on and read the defaults.
    machine.machine().session().with([](auto& d) { d.single_threaded.insert(std::this_thread::get_id()); });
    machine.machine().audio().enter_single_threaded_apartment();
    setup::sim::SimProcess process;
    auto seams = machine.setup().seams_for(process);
    auto snapshot = snapshot_audio_defaults(seams->audio());
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(snapshot->fields[0], machine.speakers);
    EXPECT_EQ(snapshot->fields[5], machine.microphone);
    // COM requires an uninitialize only for an initialize that succeeded. One refused for a
    // different mode must not be matched, or it would undo the apartment the caller set up.
    EXPECT_TRUE(com_balanced(machine));

    // Any other initialization failure, here lack of memory, must end the snapshot with an error
    // instead of being accepted like the different mode.
    machine.faults().fail_next(SimSetupFaults::kCoInitialize, 0x8007000E);
    auto failed = snapshot_audio_defaults(seams->audio());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "failed to initialize COM for audio default preservation: Not enough memory resources are available to "
              "complete this operation. (0x8007000E)");
}

TEST(AudioDefaultsGuard, ARowWithoutADefaultIsAbsentAndOtherFailuresNameTheRow) {
    SetupMachine machine({.audio_devices = false});
    // The first render device becomes the default of the render roles without a set_default call.
    // That fills fields 0 to 2, while the capture fields from 3 on have no device and stay empty.
    const std::string speakers = machine.machine().audio().add_device(testing::audio_device("Speakers", platform::AudioFlow::Render));
    setup::sim::SimProcess process;
    auto seams = machine.setup().seams_for(process);
    auto snapshot = snapshot_audio_defaults(seams->audio());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->fields[2], speakers);
    EXPECT_FALSE(snapshot->fields[3]);
    // A single saved row is enough for holds_default, so missing capture devices don't stop the
    // render defaults from being guarded.
    EXPECT_TRUE(snapshot->holds_default());
    // Unlike a role with no default, an endpoint whose id can't be read fails the whole snapshot,
    // and the error names the flow and role.
    machine.faults().fail_next(SimSetupFaults::kEndpointId.on("render/multimedia"), 0x80004005);
    EXPECT_EQ(snapshot_audio_defaults(seams->audio()).error().text(),
              "failed to read the endpoint ID for render/multimedia: Unspecified error (0x80004005)");
    // Checked after the failed snapshot, so the error path must have released COM as well.
    EXPECT_TRUE(com_balanced(machine));
}

}  // namespace
}  // namespace ostrelle::corvane
