/*
 * Runs an EventForwarder one pass at a time on the test's own thread, with real channels and
 * shared state feeding it and recorders behind it. A test sends on a channel or stores into the
 * state, calls pass(), and then compares the port calls with ports->take() and the emitted events
 * with emitted(). Both readers empty their record, so what they return belongs to the passes since
 * the last read. Every pass gets the same fixed time, which lets returned deadlines be compared
 * exactly. build() wires the parts together and may be called again to replace them all.
 */
#include "app/event_forwarder.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "state/state_fixture.h"

namespace ostrelle::app {
namespace {

using testing::Emitted;
using state::testing::StateFixture;
using mute_control::MuteAction;
using mute_control::MuteSource;

// One port call with its arguments flattened to text, so whole sequences compare with == and the
// stream operator makes a mismatch readable in the test's output.
struct Call {
    std::string what;
    std::string detail;
    friend bool operator==(const Call&, const Call&) = default;
};
std::ostream& operator<<(std::ostream& os, const Call& c) { return os << c.what << "(" << c.detail << ")"; }

// Stands in for the system side of the forwarder: it records what was asked and answers from the
// public fields a test sets. The call list has no lock, so the ports have to be called on the
// thread that reads it.
class RecordingPorts final : public ForwarderPorts {
public:
    mute_control::MuteResult apply_mute(MuteAction action, MuteSource source, bool persist) override {
        // The detail is action number, source name and persist flag: a push-to-talk mute reads "1
        // hotkey_push_to_talk false", a toggle "2 hotkey_toggle true". It is recorded before the
        // failure check, so a refused call still shows as attempted.
        calls.push_back({"apply_mute", fmt::format("{} {} {}", static_cast<int>(action),
                                                   mute_control::wire_name(source), persist)});
        if (mute_fails) return tl::unexpected(std::string("endpoint gone"));
        return true;
    }
    mute_control::MuteResult sync_external_endpoint_mute(bool muted) override {
        calls.push_back({"sync", muted ? "true" : "false"});
        if (sync_fails) return tl::unexpected(std::string("sync failed"));
        return muted;
    }
    // Leaves no entry in calls; a successful read shows up through the 50.0 and -6.0 in the
    // emitted payload instead.
    tl::expected<virtual_mic::VirtualMicOutputLevel, std::string> read_output_level() override {
        if (level_fails) return tl::unexpected(std::string("no level"));
        return virtual_mic::VirtualMicOutputLevel{50.0f, -6.0f};
    }
    tl::expected<void, std::string> request_endpoint_reconnect() override {
        calls.push_back({"reconnect", ""});
        return {};
    }
    bool default_input_is_usable() override { return default_usable; }
    std::optional<std::string> pick_fallback_input() override { return fallback; }
    bool device_is_selectable(std::string_view id) override {
        return std::find(present.begin(), present.end(), id) != present.end();
    }
    // Besides recording the device, it writes the decision into the shared selection, so the next
    // pass starts from the choice this one made. Only the device goes into the call text; the
    // remembered id is found in the state.
    bool apply_automatic_input_selection(const state::AutomaticInputDecision& decision,
                                         const state::DeviceSelection&) override {
        calls.push_back({"select", decision.device});
        // std::mutex is not recursive: the forwarder has to release the selection before it calls
        // this port, or the pass would block here.
        std::lock_guard<std::mutex> g(state->device_selection_mutex);
        state->device_selection.selected_id = decision.device;
        state->device_selection.remembered_id = decision.remembered;
        return true;
    }
    void refresh_status_menu(bool muted) override { calls.push_back({"tray", muted ? "muted" : "live"}); }
    void widget_stream_started() override { calls.push_back({"widget", "started"}); }
    void widget_stream_stopped() override { calls.push_back({"widget", "stopped"}); }
    // Ticks are counted rather than put in calls, because one comes with each pass and would
    // otherwise appear in every expected call list.
    std::optional<base::TimePoint> widget_tick() override {
        ++ticks;
        return hide_due;
    }

    // Clears the whole record, including calls the filter left out. After take("apply_mute"), a
    // take("sync") finds nothing even if the same pass synchronized, so a test that needs both
    // kinds takes everything at once.
    std::vector<Call> take(std::string_view what = {}) {
        std::vector<Call> out;
        for (auto& c : calls) {
            if (what.empty() || c.what == what) out.push_back(c);
        }
        calls.clear();
        return out;
    }

    // Set by build() before the forwarder exists; apply_automatic_input_selection dereferences it.
    std::shared_ptr<state::AppStateInner> state;
    std::vector<Call> calls;
    bool mute_fails = false, sync_fails = false, level_fails = false, default_usable = true;
    std::optional<std::string> fallback;
    std::vector<std::string> present;
    int ticks = 0;
    // The answer to every widget_tick() until a test changes it; empty means no hide is pending.
    std::optional<base::TimePoint> hide_due;
};

class ForwarderTest : public StateFixture {
protected:
    void SetUp() override {
        StateFixture::SetUp();
        build(true);
    }
    // Makes new ports and channels and a forwarder over the fixture's existing state. The
    // receiving ends move into the forwarder while the senders stay here, so a test can feed a
    // source or close it. Settings made on the previous ports are lost, so call this before
    // changing them.
    void build(bool widget_supported) {
        ports = std::make_shared<RecordingPorts>();
        ports->state = state;
        auto [htx, hrx] = base::unbounded<hotkey::HotkeyAction>();
        auto [mtx, mrx] = base::unbounded<bool>();
        auto [dtx, drx] = base::unbounded<devices::DeviceChange>();
        hotkeys.emplace(std::move(htx));
        external.emplace(std::move(mtx));
        changes.emplace(std::move(dtx));
        // A copy, so that moving it into the context leaves the state's own sender in place.
        auto tx = state->engine_commands;
        forwarder.reset();
        // The presence watch starts from the flag as it stands now. A test that stores
        // driver_installed after this point therefore presents the next pass with a change, not
        // with a starting condition.
        forwarder.emplace(EventForwarderContext{app, std::move(tx), std::move(hrx), std::move(mrx), std::move(drx),
                                                state->driver_installed, state,
                                                virtual_mic::DriverPresenceWatch(state->driver_installed->load()),
                                                widget_supported, wake},
                          ports);
    }
    // One pass at kNow; when the next is due without a ring.
    base::TimePoint pass() { return forwarder->pass(kNow); }
    // Hands over the events since the last call and leaves none behind.
    std::vector<Emitted> emitted() { return app->take_emitted(); }
    // Shortens events to "target:event", with "*" as the target of those sent to every window;
    // payloads have to be checked separately.
    static std::vector<std::string> names(const std::vector<Emitted>& e) {
        std::vector<std::string> out;
        for (auto& x : e) out.push_back(x.target + ":" + x.event);
        return out;
    }

    std::shared_ptr<RecordingPorts> ports;
    // The senders are optional so that a test can reset one, which destroys it and closes that
    // source.
    std::optional<base::Sender<hotkey::HotkeyAction>> hotkeys;
    std::optional<base::Sender<bool>> external;
    std::optional<base::Sender<devices::DeviceChange>> changes;
    std::optional<EventForwarder> forwarder;
    // Belongs to the fixture rather than to build(), so a rebuilt forwarder shares the same bell.
    std::shared_ptr<platform::Doorbell> wake = std::make_shared<platform::Doorbell>();
    // Deadlines are checked as offsets from this, such as kNow plus 10 ms for a queued device
    // change.
    static constexpr base::TimePoint kNow = base::TimePoint{} + std::chrono::hours(1);
};

// Ten hotkey actions and one device change are waiting when the single pass begins. Calls 0 to 9
// must be the actions in the order sent, and call 10 the reconnect, so a device change cannot
// delay a mute.
TEST_F(ForwarderTest, HotkeyBurstIsAppliedBeforeTheFirstDeviceChange) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::set_muted(true, hotkey::HotkeyMode::PushToTalk)));
        ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::toggle_muted()));
    }
    ASSERT_TRUE(changes->send({devices::DeviceChange::Added{"Mic A"}}));
    pass();
    auto calls = ports->take();
    // Guards the indexing below, which reads up to calls[10]; later calls, such as the tray
    // refresh, are allowed.
    ASSERT_GE(calls.size(), 11u);
    for (int i = 0; i < 10; i += 2) {
        // The held key's transition is passed with persist false, the toggle with persist true.
        EXPECT_EQ(calls[i], (Call{"apply_mute", "1 hotkey_push_to_talk false"}));
        EXPECT_EQ(calls[i + 1], (Call{"apply_mute", "2 hotkey_toggle true"}));
    }
    EXPECT_EQ(calls[10], (Call{"reconnect", ""}));
}

// A failing mute must not stop the drain: both mute actions are tried, each logs its own warning,
// and the two capture results behind them still go out to all windows in the same pass.
TEST_F(ForwarderTest, HotkeyFailuresAndCaptures) {
    logging::LogCapture log;
    ports->mute_fails = true;
    ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::set_muted(false, hotkey::HotkeyMode::PushToMute)));
    ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::toggle_muted()));
    ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::captured(hotkey::suggested_hotkey_binding())));
    ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::capture_cancelled()));
    pass();
    EXPECT_EQ(ports->take("apply_mute"), (std::vector<Call>{{"apply_mute", "0 hotkey_push_to_mute false"},
                                                            {"apply_mute", "2 hotkey_toggle true"}}));
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", "Hotkey mute transition failed"), 1u);
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", "Hotkey mute toggle failed"), 1u);
    auto e = emitted();
    ASSERT_EQ(names(e), (std::vector<std::string>{"*:hotkey-captured", "*:hotkey-capture-cancelled"}));
    EXPECT_EQ(e[0].payload, hotkey::to_json(hotkey::suggested_hotkey_binding()));
}

// Unlike device changes, both queued values are handled in one pass. Each sync fails, yet each is
// followed by a level read and an event, because the level may have changed along with the mute.
TEST_F(ForwarderTest, ExternalMuteIsDrainedAndTheLevelReadEvenWhenSyncFails) {
    logging::LogCapture log;
    ports->sync_fails = true;
    ASSERT_TRUE(external->send(true));
    ASSERT_TRUE(external->send(false));
    pass();
    EXPECT_EQ(ports->take("sync"), (std::vector<Call>{{"sync", "true"}, {"sync", "false"}}));
    auto e = emitted();
    ASSERT_EQ(names(e), (std::vector<std::string>{"*:virtual-mic-output-level-changed",
                                                  "*:virtual-mic-output-level-changed"}));
    EXPECT_EQ(e[0].payload.dump(), R"({"percent":50.0,"decibels":-6.0})");
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", "Failed to synchronize external system mute change"), 2u);

    // sync_fails is still set, so here both steps fail. The missing level must then suppress the
    // event altogether instead of sending an empty one.
    ports->level_fails = true;
    ASSERT_TRUE(external->send(true));
    pass();
    EXPECT_TRUE(emitted().empty());
    EXPECT_EQ(log.count(logging::Level::Debug, "ostrelle", "Failed to read external virtual microphone output-level change"),
              1u);
}

// Three changes are queued at once and need three passes, in order. Each is announced to main and
// guide and refreshes the tray; the removal and the state change also ask for a reconnect.
TEST_F(ForwarderTest, OneDeviceChangePerPassEachAnnouncedAndRefreshingTheTray) {
    logging::LogCapture log;
    ASSERT_TRUE(changes->send({devices::DeviceChange::Removed{"Mic A"}}));
    ASSERT_TRUE(changes->send({devices::DeviceChange::DefaultChanged{"Mic B", devices::DeviceRole::Communications}}));
    ASSERT_TRUE(changes->send({devices::DeviceChange::StateChanged{"Mic C", 8}}));
    const std::vector<std::string> per_pass{"main:devices-changed", "guide:devices-changed"};
    const std::vector<std::vector<Call>> expected{
        {{"reconnect", ""}, {"tray", "live"}},
        {{"tray", "live"}},  // a default change reconnects nothing
        {{"reconnect", ""}, {"tray", "live"}},
    };
    for (const auto& calls : expected) {
        pass();
        EXPECT_EQ(names(emitted()), per_pass);
        EXPECT_EQ(ports->take(), calls);
        // Counted afresh in each round: the engine must hear of the list exactly once per change,
        // even for the default change that reconnects nothing.
        std::size_t list_changed = 0;
        for (auto& c : sent()) list_changed += std::holds_alternative<audio::EngineCommand::DeviceListChanged>(c);
        EXPECT_EQ(list_changed, 1u);
    }
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle", "Device removed: Mic A"), 1u);
    EXPECT_EQ(log.count(logging::Level::Info, "ostrelle", "Default device changed (Communications) to: Mic B"), 1u);
    // With the queue empty, a fourth pass must not repeat the last announcement.
    pass();
    EXPECT_TRUE(emitted().empty());
}

// Follows the selection through three default states on one forwarder: to the fallback, back to
// "default", then to no input. Each stage relies on the selection the recorder stored in the one
// before.
TEST_F(ForwarderTest, FallbackAwayFromAnUnusableDefaultIsAnnouncedAndTheReturnIsNot) {
    ports->default_usable = false;
    ports->fallback = "Headset";
    ports->present = {"Headset"};
    ASSERT_TRUE(changes->send({devices::DeviceChange::DefaultChanged{"Microphone (Ostrelle)", devices::DeviceRole::Console}}));
    pass();
    EXPECT_EQ(ports->take("select"), (std::vector<Call>{{"select", "Headset"}}));
    // The fallback notice has to come first, ahead of the general device events, and its payload
    // is the bare device name.
    auto e = emitted();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].target + ":" + e[0].event, "main:input-fallback-active");
    EXPECT_EQ(e[0].payload, base::Json("Headset"));

    // The shared selection now holds "Headset". With a usable default again the pass selects
    // "default", and the exact event list proves that no second fallback notice goes out.
    ports->default_usable = true;
    ASSERT_TRUE(changes->send({devices::DeviceChange::DefaultChanged{"Desk mic", devices::DeviceRole::Console}}));
    pass();
    EXPECT_EQ(ports->take("select"), (std::vector<Call>{{"select", "default"}}));
    EXPECT_EQ(names(emitted()), (std::vector<std::string>{"main:devices-changed", "guide:devices-changed"}));

    // No usable default and no communications device: no input at all.
    ports->default_usable = false;
    ports->fallback.reset();
    ASSERT_TRUE(changes->send({devices::DeviceChange::Removed{"Desk mic"}}));
    pass();
    EXPECT_EQ(ports->take("select"), (std::vector<Call>{{"select", "__ostrelle_no_input__"}}));
}

// Announcements depend on the whole status, not just its code: a conflict count going from 2 to 3
// is news, a second 3 is not. The first Starting is silent too, so a new forwarder treats it as
// already known.
TEST_F(ForwarderTest, EngineStatusIsAnnouncedOncePerChange) {
    using Code = audio::AudioEngineStatus::Code;
    struct Step {
        audio::AudioEngineStatus status;
        bool announced;
    };
    const Step steps[] = {
        {audio::AudioEngineStatus::of(Code::Starting), false},
        {audio::AudioEngineStatus::of(Code::Ready), true},
        {audio::AudioEngineStatus::of(Code::Ready), false},
        {audio::AudioEngineStatus::legacy_conflict(2), true},
        {audio::AudioEngineStatus::legacy_conflict(3), true},
        {audio::AudioEngineStatus::legacy_conflict(3), false},
        {audio::AudioEngineStatus::of(Code::DriverMissing), true},
    };
    for (const auto& s : steps) {
        state->engine_status->put(s.status);
        pass();
        auto e = emitted();
        if (!s.announced) {
            EXPECT_TRUE(e.empty()) << s.status.name();
            continue;
        }
        ASSERT_EQ(e.size(), 1u) << s.status.name();
        EXPECT_EQ(e[0].event, "audio-engine-status-changed");
        EXPECT_EQ(e[0].payload, s.status.to_json());
    }
}

// The widget and tray react when in-use changes, not while it holds: true, true, false, false
// gives one start and one stop.
TEST_F(ForwarderTest, WidgetFollowsEdgesOfInUseWithTheDriverAndTicksEveryPass) {
    state->driver_installed->store(true);  // adopted on the first pass (see the next test)
    pass();
    ports->take();
    struct Step {
        bool in_use;
        std::vector<Call> calls;
    };
    const Step steps[] = {
        {true, {{"tray", "live"}, {"widget", "started"}}},
        {true, {}},
        {false, {{"tray", "live"}, {"widget", "stopped"}}},
        {false, {}},
    };
    for (const auto& s : steps) {
        state->mic_in_use->store(s.in_use);
        pass();
        EXPECT_EQ(ports->take(), s.calls);
    }
    // One pass to adopt the driver plus four steps makes five ticks, including those of the passes
    // that called nothing else.
    EXPECT_EQ(ports->ticks, 5);
}

// An installation made from the program stores the flag; the forwarder follows it without
// announcing it a second time.
TEST_F(ForwarderTest, StoredDriverInstalledIsAdoptedWithoutASecondAnnouncement) {
    // In-use rises while the driver is absent, so only the tray reacts. When the flag is stored
    // later, the microphone is still in use and that alone must start the widget; waiting for
    // another in-use edge would miss it.
    state->mic_in_use->store(true);
    pass();
    EXPECT_EQ(ports->take(), (std::vector<Call>{{"tray", "live"}}));  // in use, but no driver: no widget

    state->driver_installed->store(true);
    pass();
    EXPECT_EQ(ports->take(), (std::vector<Call>{{"tray", "live"}, {"widget", "started"}}));
    EXPECT_TRUE(emitted().empty());
    pass();
    EXPECT_TRUE(ports->take().empty());
}

TEST_F(ForwarderTest, WithoutWidgetSupportTheWidgetIsNeverAsked) {
    // Replaces the forwarder SetUp made with support on. The driver and in-use flags are stored
    // afterwards, the very combination that starts the widget in the tests above.
    build(false);
    state->driver_installed->store(true);
    state->mic_in_use->store(true);
    pass();
    EXPECT_TRUE(ports->take("widget").empty());
}

// A change queued before its sender is dropped must still be delivered. The second pass then meets
// three closed channels and a closed engine, and must neither fail nor announce the change again.
TEST_F(ForwarderTest, ClosedSourcesAndAClosedEngineAreQuiet) {
    hotkeys.reset();
    external.reset();
    ASSERT_TRUE(changes->send({devices::DeviceChange::Added{"Mic"}}));
    changes.reset();
    close_engine();
    pass();
    pass();
    EXPECT_EQ(names(emitted()), (std::vector<std::string>{"main:devices-changed", "guide:devices-changed"}));
}

// At rest nothing is due: the thread waits on its wake alone, with no deadline, however long the
// rest lasts. Each channel rings the wake when a value arrives; a pending widget hide and further
// queued device changes (one a period) are the only deadlines.
TEST_F(ForwarderTest, AtRestNothingIsDueUntilASourceRings) {
    state->driver_installed->store(true);
    pass();
    (void)wake->try_take();
    // TimePoint::max() stands for no deadline. The earlier pass adopted the driver flag and the
    // bell was emptied after it, so this pass begins with nothing outstanding.
    EXPECT_EQ(pass(), base::TimePoint::max());
    EXPECT_FALSE(wake->try_take()) << "nothing rang at rest";

    ASSERT_TRUE(hotkeys->send(hotkey::HotkeyAction::toggle_muted()));
    EXPECT_TRUE(wake->try_take()) << "a hotkey action";
    ASSERT_TRUE(external->send(true));
    EXPECT_TRUE(wake->try_take()) << "an external mute change";
    ASSERT_TRUE(changes->send({devices::DeviceChange::Added{"Mic A"}}));
    ASSERT_TRUE(changes->send({devices::DeviceChange::Added{"Mic B"}}));
    // Two sends are covered by this one take: rings merge, so the thread cannot count values by
    // them and has to look at the queues.
    EXPECT_TRUE(wake->try_take()) << "device changes";
    // The pass handled Mic A and left Mic B queued. No further ring will come for it, so the
    // returned time has to bring the thread back, 10 ms later.
    EXPECT_EQ(pass(), kNow + std::chrono::milliseconds(10)) << "one more change queued";
    EXPECT_EQ(ports->take("apply_mute").size(), 1u);
    // Zero because the take above already discarded the recorded sync; the level event counted
    // below shows that the external change was handled.
    EXPECT_EQ(ports->take("sync").size(), 0u);
    EXPECT_EQ(pass(), base::TimePoint::max());
    // One level event plus two device changes to two windows each: 1 + 2 x 2 = 5.
    EXPECT_EQ(names(emitted()).size(), 5u) << "the level, and each change to main and guide";

    state->mic_in_use->store(true);
    pass();
    EXPECT_EQ(ports->take("widget"), (std::vector<Call>{{"widget", "started"}}));
    state->mic_in_use->store(false);
    ports->hide_due = kNow + std::chrono::seconds(3);
    // The tick's time is passed through as the next deadline, since no channel rings when a hide
    // falls due.
    EXPECT_EQ(pass(), kNow + std::chrono::seconds(3)) << "the widget's hide falls due";
    ports->hide_due.reset();
    EXPECT_EQ(pass(), base::TimePoint::max());
    EXPECT_FALSE(wake->try_take());
}

}  // namespace
}  // namespace ostrelle::app
