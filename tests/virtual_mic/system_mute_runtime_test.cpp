// The system mute runtime on the simulated machine, on a ManualClock: start-up with and without
// the endpoint, the program's own changes and others', the output level, slow and failing calls,
// reconnects and an endpoint that goes and comes back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"
#include "virtual_mic/windows/system_mute_runtime.h"

namespace ostrelle::virtual_mic {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using platform::VolumeRange;
using platform::sim::SimAudio;
using platform::sim::SimAudioDevice;
using platform::sim::SimMachine;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
const std::string kTarget(kControlLogTarget);

TEST(OutputLevelMaths, PercentToDecibelsAndBack) {
    const VolumeRange usual{-96.0F, 0.0F, 0.5F};
    // The 10 dB of headroom lets levels above 100 percent through, which the usual range cuts off
    // at 0 dB.
    const VolumeRange loud{-60.0F, 10.0F, 0.5F};
    struct Case {
        float percent;
        VolumeRange range;
        float decibels;
    };
    // The level is 20 * log10(percent / 100), so 50 gives -6.0206 dB and 200 gives +6.0206.
    // Percent is capped at 200 first: 300 would be 9.54 dB and fit the loud range, yet yields
    // 6.0206. The result is then clamped to the range: 0.001 percent is -100 dB and becomes -96.
    // Zero and below go straight to the minimum.
    const std::vector<Case> cases = {
        {100.0F, usual, 0.0F},        {50.0F, usual, -6.0206F}, {0.0F, usual, -96.0F}, {-5.0F, usual, -96.0F},
        {300.0F, usual, 0.0F},        {300.0F, loud, 6.0206F},  {200.0F, loud, 6.0206F}, {0.001F, usual, -96.0F},
        {100.0F, {-96.0F, -10.0F, 1.0F}, -10.0F},  // clamped to a maximum below 0 dB
    };
    for (const auto& c : cases) {
        const auto level = output_level_db(c.percent, c.range);
        ASSERT_TRUE(level) << c.percent;
        EXPECT_NEAR(*level, c.decibels, 1e-3) << c.percent;
    }
    // A bound that is not a number, or a minimum above the maximum, is refused because clamping to
    // it would have no meaning.
    for (const VolumeRange odd : {VolumeRange{kNaN, 0.0F, 1.0F}, VolumeRange{-96.0F, kNaN, 1.0F}, VolumeRange{5.0F, -5.0F, 1.0F}}) {
        const auto level = output_level_db(50.0F, odd);
        ASSERT_FALSE(level);
        EXPECT_EQ(level.error().display_text(), "virtual microphone volume range is invalid");
    }

    // The minimum is mapped to exactly 0 so that silence reads back as silence; one decibel above
    // it the formula applies again.
    EXPECT_EQ(output_level_percent(-96.0F, usual), 0.0F);  // not the formula's 0.0016
    EXPECT_GT(output_level_percent(-95.0F, usual), 0.0F);
    EXPECT_NEAR(output_level_percent(0.0F, usual), 100.0F, 1e-4);
    EXPECT_NEAR(output_level_percent(6.0206F, loud), 200.0F, 1e-2);  // no upper bound
    // Reading back has no error to return, so an invalid range gives 0, where -20 dB would
    // otherwise be 10 percent.
    EXPECT_EQ(output_level_percent(-20.0F, {kNaN, 0.0F, 1.0F}), 0.0F);
}

TEST(ControlValues, NamesAndForms) {
    const ControlCapabilities capabilities;
    EXPECT_EQ(capabilities.debug_text(), "ControlCapabilities { output_level: SystemEndpoint, mute_sync: ExternalEndpoint }");
    EXPECT_EQ(wire_name(capabilities.output_level), "system_endpoint");
    EXPECT_EQ(wire_name(capabilities.mute_sync), "external_endpoint");
    EXPECT_EQ(wire_name(OutputLevelControl::Unsupported), "unsupported");
    EXPECT_EQ(wire_name(VirtualMicControlKind::ApplicationOnly), "application_only");
    // Both numbers are exact in binary, so the text has no rounding digits. They are written as
    // they stand and not derived from each other: 50.5 percent would be about -5.93 dB.
    EXPECT_EQ(base::dump_json(VirtualMicOutputLevel{50.5F, -6.25F}.to_json()), R"({"percent":50.5,"decibels":-6.25})");
}

// Calling add_microphone before start gives a runtime that finds its endpoint at once; calling it
// afterwards plays a driver installed later. Tests act as the program through control() and as the
// rest of the system through machine_->audio(), then use external() to see which changes were
// reported back.
class RuntimeTest : public ::testing::Test {
protected:
    // This is not done in a constructor because ASSERT_TRUE needs a function that returns void.
    void SetUp() override {
        auto made = SimMachine::create(clock_);
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
    }

    // The returned id addresses this one device, so a microphone added again after a removal needs
    // the id from its own call.
    std::string add_microphone() {
        SimAudioDevice device;
        device.name = std::string(SimAudio::kDriverMicrophone);
        device.flow = platform::AudioFlow::Capture;
        return machine_->audio().add_device(device);
    }

    void start(bool initial_muted = false) {
        auto started = start_system_mute_runtime(machine_->platform(), initial_muted);
        ASSERT_TRUE(started) << started.error().chain();
        start_ = std::move(*started);
    }
    SystemEndpointControl& control() { return *start_.control; }

    // What arrived on the external-mute channel once every notification has been delivered.
    std::vector<bool> external() {
        // Without the flush a notification could still be on its way, and a check for an empty
        // list would pass too early.
        machine_->audio().flush_notifications();
        std::vector<bool> values;
        while (auto value = start_.external_mute.try_recv()) values.push_back(*value);
        // Reading drains the channel, so each call returns only what has arrived since the last
        // one.
        return values;
    }

    base::ManualClock clock_;
    std::unique_ptr<SimMachine> machine_;
    // Declared last so that it is destroyed first, while the machine and the clock that the
    // runtime works on still exist.
    VirtualMicControlStart start_;
};

TEST_F(RuntimeTest, TheEndpointsStateWinsAtStartAndOnlyOthersChangesComeBack) {
    const auto id = add_microphone();
    logging::LogCapture logs;
    start(/*initial_muted=*/true);
    EXPECT_FALSE(start_.initial_muted);  // the endpoint is unmuted: never set at start
    EXPECT_EQ(machine_->audio().endpoint_mute(id), false);
    EXPECT_EQ(logs.count(Level::Info, kTarget, "System mute runtime connected"), 1u);

    ASSERT_TRUE(control().set_endpoint_mute(true));
    EXPECT_EQ(machine_->audio().endpoint_mute(id), true);
    EXPECT_TRUE(external().empty());  // our own change

    machine_->audio().set_endpoint_mute(id, false);        // the sound settings
    // A volume notification carries the mute state along with the level, so this change also sends
    // a value: false, the state it was already in.
    machine_->audio().set_endpoint_level_db(id, -20.0F);   // the volume slider: the mute as it is
    EXPECT_EQ(external(), (std::vector<bool>{false, false}));
}

TEST_F(RuntimeTest, OutputLevels) {
    const auto id = add_microphone();
    machine_->audio().set_volume_range(id, {-60.0F, 10.0F, 0.5F});
    start();
    struct Case {
        float percent;
        float decibels;
        float read_percent;
    };
    // Percentages outside the limits are brought inside them, and the returned level tells what
    // was really set: 300 comes back as 200 percent, -5 as 0.
    const std::vector<Case> cases = {
        {100.0F, 0.0F, 100.0F}, {0.0F, -60.0F, 0.0F}, {-5.0F, -60.0F, 0.0F}, {300.0F, 6.0206F, 200.0F},
    };
    for (const auto& c : cases) {
        const auto level = control().set_output_level(c.percent);
        ASSERT_TRUE(level) << c.percent << ": " << level.error().display_text();
        EXPECT_NEAR(level->decibels, c.decibels, 1e-3) << c.percent;
        EXPECT_NEAR(level->percent, c.read_percent, 1e-2) << c.percent;
        EXPECT_NEAR(*machine_->audio().endpoint_level_db(id), c.decibels, 1e-3) << c.percent;
    }
    // Infinity is refused and not capped like 300, since only finite values are brought into
    // range.
    for (const float odd : {kInfinity, -kInfinity, kNaN}) {
        const auto level = control().set_output_level(odd);
        ASSERT_FALSE(level);
        EXPECT_EQ(level.error().display_text(), "virtual microphone output level must be finite");
    }
    EXPECT_TRUE(external().empty());  // our own changes

    // By the formula -60 dB would be 0.1 percent, but it is this range's minimum and reads as
    // exactly 0.
    machine_->audio().set_endpoint_level_db(id, -60.0F);
    const auto read = control().read_output_level();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->percent, 0.0F);

    // A range the endpoint reports wrongly: nothing is set.
    for (const VolumeRange odd : {VolumeRange{kNaN, 0.0F, 1.0F}, VolumeRange{0.0F, -10.0F, 1.0F}}) {
        machine_->audio().set_volume_range(id, odd);
        const auto level = control().set_output_level(50.0F);
        ASSERT_FALSE(level);
        EXPECT_EQ(level.error().display_text(), "virtual microphone volume range is invalid");
        // Half level would have moved the endpoint to about -6 dB. It still stands at -60, so the
        // range is checked before anything is set.
        EXPECT_EQ(machine_->audio().endpoint_level_db(id), -60.0F);
    }
}

TEST_F(RuntimeTest, WithoutTheEndpointAtStartTheNextRequestFindsIt) {
    logging::LogCapture logs;
    // A missing endpoint does not make the start fail; the requested state is kept as the initial
    // one.
    start(/*initial_muted=*/true);
    EXPECT_TRUE(start_.initial_muted);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, "Virtual microphone endpoint mute is unavailable at startup"), 1u);
    EXPECT_EQ(control().set_endpoint_mute(false), tl::unexpected(VirtualMicControlError::endpoint_unavailable()));
    const auto level = control().read_output_level();
    ASSERT_FALSE(level);
    // The level calls give the missing endpoint as a failure with this text, while the mute call
    // above returns endpoint_unavailable.
    EXPECT_EQ(level.error(), VirtualMicControlError::failed("virtual microphone endpoint is unavailable"));

    const auto id = add_microphone();  // the driver installed while the program runs
    // No reconnect was asked for: the request itself looks for the endpoint again and then carries
    // out the change.
    ASSERT_TRUE(control().set_endpoint_mute(true));
    EXPECT_EQ(machine_->audio().endpoint_mute(id), true);
    EXPECT_TRUE(external().empty());  // making the registration sends nothing
    // A change from outside arrives only if the late connection also registered for notifications.
    machine_->audio().set_endpoint_mute(id, false);
    EXPECT_EQ(external(), std::vector<bool>{false});
}

TEST_F(RuntimeTest, FailingEndpointCalls) {
    const auto id = add_microphone();
    start();
    constexpr std::uint32_t kFail = 0x80004005;  // E_FAIL
    struct Case {
        platform::sim::FaultKey key;
        std::string prefix;
        bool level;
    };
    // Setting a level reads the volume range before it sets anything, so two of these faults are
    // reached through the same call and are told apart by their prefix.
    const std::vector<Case> cases = {
        {SimAudio::kSetMute, "failed to set virtual microphone mute: ", false},
        {SimAudio::kGetLevel, "failed to read virtual microphone output level: ", true},
        {SimAudio::kGetRange, "failed to read virtual microphone volume range: ", true},
        {SimAudio::kSetLevel, "failed to set virtual microphone output level: ", true},
    };
    // Each fault is used up by one call, so every case starts from a working endpoint.
    for (const auto& c : cases) {
        machine_->faults().fail_next(c.key, kFail);
        std::string text;
        if (c.level) {
            const auto level = c.key == SimAudio::kGetLevel ? control().read_output_level() : control().set_output_level(50.0F);
            ASSERT_FALSE(level) << c.prefix;
            text = level.error().display_text();
        } else {
            const auto set = control().set_endpoint_mute(true);
            ASSERT_FALSE(set) << c.prefix;
            text = set.error().display_text();
        }
        EXPECT_TRUE(text.starts_with(c.prefix)) << text;
        EXPECT_NE(text.find("0x80004005"), std::string::npos) << text;
    }
    // A failed call keeps the registration.
    EXPECT_EQ(machine_->audio().volume_callback_count(id), 1u);
    EXPECT_TRUE(control().set_endpoint_mute(true));
}

TEST_F(RuntimeTest, ACallOverTwoSecondsIsNotAnsweredAndTheNextIsServed) {
    const auto id = add_microphone();
    start();
    machine_->audio().delay_next_volume_call(id, 2500ms);
    VirtualMicControlStatus late;
    // The call blocks until the manual clock moves, and this thread has to move it, so the call
    // needs a thread of its own.
    std::thread caller([&] { late = control().set_endpoint_mute(true); });
    // Advancing before both are waiting would not count towards their deadlines, and the join
    // below could then block for good.
    clock_.await_waiters(2);  // the caller's wait and the slow call
    // This reaches the caller's limit of two seconds but leaves the slow call 500 ms short of its
    // end.
    clock_.advance(2s);
    caller.join();
    EXPECT_EQ(late, tl::unexpected(VirtualMicControlError::no_response()));
    EXPECT_EQ(late.error().display_text(), "system endpoint runtime did not respond");

    clock_.advance(500ms);  // the slow call ends; its reply is dropped
    // The opposite state is asked for, so the check below can tell this request from the late one,
    // and its answer must not be the old reply.
    ASSERT_TRUE(control().set_endpoint_mute(false));
    EXPECT_EQ(machine_->audio().endpoint_mute(id), false);
}

// A reconnect puts the program's state on the endpoint it finds: a re-created endpoint comes back
// unmuted, and taking that from it would unmute the program.
TEST_F(RuntimeTest, ReconnectsAndAnEndpointThatGoesAndComesBack) {
    auto id = add_microphone();
    start();
    logging::LogCapture logs;
    // This returns once the request is handed over, not when the reconnect is done. The argument
    // is the mute state the program wants on the endpoint.
    ASSERT_TRUE(control().request_endpoint_reconnect(false));
    ASSERT_TRUE(control().request_endpoint_reconnect(false));
    ASSERT_TRUE(control().set_endpoint_mute(true));  // served after both
    EXPECT_TRUE(external().empty());
    EXPECT_EQ(logs.count(Level::Info, kTarget, "Reconnected system mute runtime"), 2u);
    // Each reconnect has to give up the old registration; otherwise three would remain and every
    // outside change would arrive several times.
    EXPECT_EQ(machine_->audio().volume_callback_count(id), 1u);
    EXPECT_EQ(control().read_endpoint_mute(), true);

    machine_->audio().remove_device(id);
    // The runtime still holds the removed endpoint, so the call itself fails. Only after the
    // reconnect finds nothing does the answer become endpoint_unavailable.
    const auto gone = control().set_endpoint_mute(false);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().display_text().starts_with("failed to set virtual microphone mute: "));
    ASSERT_TRUE(control().request_endpoint_reconnect(true));
    EXPECT_EQ(control().set_endpoint_mute(false), tl::unexpected(VirtualMicControlError::endpoint_unavailable()));
    EXPECT_EQ(control().read_endpoint_mute(), tl::unexpected(VirtualMicControlError::endpoint_unavailable()));
    EXPECT_EQ(logs.count(Level::Debug, kTarget, "Virtual microphone endpoint is not available for mute control"), 1u);

    id = add_microphone();
    ASSERT_EQ(machine_->audio().endpoint_mute(id), false);
    ASSERT_TRUE(control().request_endpoint_reconnect(true));
    // Requests are served in order, so this answer already includes the reconnect.
    EXPECT_EQ(control().read_endpoint_mute(), true);  // served after the reconnect
    EXPECT_EQ(machine_->audio().endpoint_mute(id), true);
    EXPECT_TRUE(external().empty()) << "the program's own change";
    machine_->audio().set_endpoint_mute(id, false);
    EXPECT_EQ(external(), std::vector<bool>{false});
}

TEST_F(RuntimeTest, WithoutComTheRuntimeEndsAndEveryRequestFails) {
    // The endpoint is present, so what fails below is down to COM alone.
    add_microphone();
    machine_->faults().fail_next(SimAudio::kComInitialize, 0x80004005u);
    logging::LogCapture logs;
    start(/*initial_muted=*/true);
    EXPECT_TRUE(start_.initial_muted);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, "Failed to initialize COM for system mute runtime"), 1u);
    const auto records = logs.records();
    EXPECT_EQ(records.at(0).find("error")->value, "CoInitializeEx returned HRESULT 0x80004005");
    // The thread drops its end once it has reported; requests then fail on this side.
    const auto unavailable = tl::unexpected(VirtualMicControlError::runtime_unavailable());
    VirtualMicControlStatus set = control().set_endpoint_mute(false);
    // The start has already returned while the thread may still be ending, so the first calls can
    // get another answer. The loop retries for at least a second of real time before the check
    // decides.
    for (int i = 0; i < 1000 && set != unavailable; ++i) {
        std::this_thread::sleep_for(1ms);
        set = control().set_endpoint_mute(false);
    }
    EXPECT_EQ(set, unavailable);
    EXPECT_EQ(control().request_endpoint_reconnect(false), unavailable);
}

TEST_F(RuntimeTest, AStartThatCannotMakeItsThreadFails) {
    // The fault is tied to the runtime's thread name, so no other thread of the machine can use it
    // up. Unlike the COM failure, this makes the start itself return an error.
    machine_->faults().fail_next(platform::sim::SimThreads::kSpawn.on(kRuntimeThreadName), 8);
    const auto started = start_system_mute_runtime(machine_->platform(), false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "failed to spawn system mute runtime");
}

}  // namespace
}  // namespace ostrelle::virtual_mic
