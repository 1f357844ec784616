// Every road of a mute change: the order of engine and endpoint, the out-of-sync flag, saving,
// the feedback sound and the events, and changes that arrive from the endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/log.h"
#include "mute_fakes.h"
#include "platform/sim/win_errors.h"
#include "sound_feedback/feedback_clips.h"

namespace ostrelle::mute_control {
namespace {

using namespace testing;
using logging::Level;
using platform::sim::SimFiles;
using platform::sim::SimMachine;
namespace errors = platform::sim::errors;

using Events = std::vector<std::pair<std::string, std::string>>;

// The log tests count records by exact text, so these copies must match the messages that the mute
// code writes, punctuation included.
const std::string kMuteWarn = "Virtual microphone endpoint mute failed; Ostrelle output remains muted";
const std::string kUnmuteWarn = "Virtual microphone endpoint unmute failed; keeping the microphone muted";
const std::string kTarget(kLogTarget);

// Builds the two events that one completed change emits, in order: the bare new value, then an
// object with both values and the source. For (false, true, "main_ui") that is "true" for
// mute-changed and {"previous":false,"current":true,"source":"main_ui"} for mute-transition. The
// doubled braces in the format string are fmt's escape for literal ones.
Events change_events(bool previous, bool current, std::string_view source) {
    const std::string to = current ? "true" : "false";
    return {{"mute-changed", to},
            {"mute-transition", fmt::format(R"({{"previous":{},"current":{},"source":"{}"}})", previous ? "true" : "false",
                                            to, source)}};
}

// Fixture that runs the mute code against fakes for shell, engine and endpoint and a simulated
// machine for files and sound. Each apply() or external() builds a new MuteControl, so whatever
// carries over from one call to the next, such as the muted value and the out-of-sync flag, lives
// in the members here.
class MuteControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = SimMachine::create(clock_);
        ASSERT_TRUE(made) << made.error().chain();
        machine_ = std::move(*made);
        // The store can only be built once the machine's file system exists, hence the optional.
        // Emplacing again replaces a store that was built over an earlier machine.
        store_.emplace(machine_->platform().files);
        data_dir_ = machine_->root() / "data";
        std::filesystem::create_directories(data_dir_);
        // Puts a config file in place that says unmuted, so saved() has something to load even
        // when a test never saves.
        set_saved(false);
    }

    MuteControl control() {
        return MuteControl{state_, shell_, engine_, endpoint_, *store_, data_dir_, machine_->platform().sound};
    }
    // The result holds the mute state that stands after the call, or an error text. Comparing it
    // with true or false checks that state, while EXPECT_TRUE or EXPECT_FALSE on the bare result
    // only checks success or failure: a successful unmute passes EXPECT_TRUE although its value is
    // false.
    MuteResult apply(MuteAction action, MuteSource source, bool persist = true) {
        auto made = control();
        return apply_mute(made, action, source, persist);
    }
    // Plays the part of a notification from the endpoint; the argument is the value reported,
    // which need not be what the endpoint shows by now.
    MuteResult external(bool endpoint_muted) {
        auto made = control();
        return sync_external_endpoint_mute(made, endpoint_muted);
    }

    // Writes a default config that differs only in the muted value, bypassing the mute code, so
    // neither the state nor the fakes notice.
    void set_saved(bool muted) {
        config::AppConfig config;
        config.muted = muted;
        ASSERT_TRUE(store_->save(config, data_dir_));
    }
    // Reads the file back rather than trusting the state. A failed load is recorded as a test
    // failure, so the false returned then can't quietly satisfy an EXPECT_FALSE.
    bool saved() {
        const auto config = store_->load(data_dir_);
        EXPECT_TRUE(config);
        return config && config->muted;
    }
    // Used to aim a file fault at the config file alone.
    std::filesystem::path config_file() const { return data_dir_ / "config.toml"; }
    std::vector<std::vector<std::uint8_t>> sounds() const { return machine_->sound().played(); }

    // Declared before the machine that is created with it, so it is destroyed after it.
    base::ManualClock clock_;
    std::unique_ptr<SimMachine> machine_;
    std::optional<config::ConfigStore> store_;
    std::filesystem::path data_dir_;
    MuteState state_{false, false};
    FakeShell shell_;
    FakeEngine engine_;
    FakeEndpoint endpoint_;
};

TEST_F(MuteControlTest, TogglingTwiceMutesThenUnmutesInTheirOrder) {
    logging::LogCapture logs;
    EXPECT_EQ(apply(MuteAction::Toggle, MuteSource::MainUi), true);
    EXPECT_TRUE(saved());
    EXPECT_EQ(apply(MuteAction::Toggle, MuteSource::MainUi), false);
    EXPECT_FALSE(saved());

    // Two changes give four events, with the mute pair complete before the unmute pair begins.
    Events expected = change_events(false, true, "main_ui");
    const auto second = change_events(true, false, "main_ui");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(shell_.events(), expected);
    EXPECT_EQ(shell_.refreshes(), (std::vector<bool>{true, false}));
    EXPECT_EQ(engine_.sent(), (std::vector<bool>{true, false}));
    EXPECT_EQ(endpoint_.calls(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(sounds().empty());
    EXPECT_EQ(logs.count(Level::Info, kTarget, "Microphone mute state changed"), 2u);
    const auto records = logs.records();
    // Takes the first matching record, which belongs to the mute. Its source is the variant name
    // "MainUi", whereas the events carry the wire name "main_ui".
    const auto line = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return r.message == "Microphone mute state changed"; });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->find("source")->value, "MainUi");
    EXPECT_EQ(line->find("previous")->value, "false");
    EXPECT_EQ(line->find("persist")->value, "true");
}

// Muting silences the engine before the endpoint is asked; unmuting asks the endpoint first, so a
// refusal leaves the engine silent.
TEST_F(MuteControlTest, UnmuteLeavesTheEngineMutedWhenTheEndpointRefuses) {
    std::vector<std::size_t> engine_sends_at_endpoint_call;
    // Notes how many sends the engine had already received each time the endpoint is called, which
    // turns the order of the two into a number.
    endpoint_.on_call = [&] { engine_sends_at_endpoint_call.push_back(engine_.sent().size()); };
    ASSERT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    ASSERT_EQ(apply(MuteAction::Unmute, MuteSource::MainUi), false);
    // On the mute the engine already has its one send when the endpoint is asked. On the unmute
    // the count is still 1 although two sends follow in total, so the endpoint was asked first.
    EXPECT_EQ(engine_sends_at_endpoint_call, (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(engine_.sent(), (std::vector<bool>{true, false}));

    engine_sends_at_endpoint_call.clear();
    ASSERT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    // Armed only after the mute, because it hits the next endpoint call, whichever that is.
    endpoint_.fail_next(VirtualMicControlError::failed("COM said no"));
    logging::LogCapture logs;
    const auto result = apply(MuteAction::Unmute, MuteSource::MainUi);
    EXPECT_EQ(result, tl::unexpected(std::string("Could not unmute the virtual microphone: COM said no")));
    EXPECT_TRUE(state_.muted);
    // A plain refusal leaves endpoint and program both muted, so they still agree and the flag
    // stays clear. An unmute that gets no answer in time is different, as
    // EndpointFailuresOnEachRoad shows.
    EXPECT_FALSE(state_.mute_out_of_sync);
    EXPECT_EQ(engine_.sent(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(logs.count(Level::Warn, kTarget, kUnmuteWarn), 1u);
    // Three completed changes at two events each.
    EXPECT_EQ(shell_.events().size(), 6u);  // none for the refused unmute
    EXPECT_TRUE(saved());
}

TEST_F(MuteControlTest, ARequestForTheCurrentStateOnlySaves) {
    // The file holds the other value: written. Then it matches: not written (a write would fail).
    state_.muted = true;
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    EXPECT_TRUE(saved());
    // From here a write to any file fails, so success on the next call proves that the matching
    // value was not written again.
    machine_->faults().fail_always(SimFiles::kWrite, errors::kDiskFull);
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    EXPECT_TRUE(shell_.events().empty());
    EXPECT_TRUE(shell_.refreshes().empty());
    EXPECT_TRUE(engine_.sent().empty());
    EXPECT_TRUE(endpoint_.calls().empty());  // in sync: the endpoint is not asked
}

TEST_F(MuteControlTest, FeedbackSoundsPerSource) {
    struct Case {
        const char* what;
        bool feedback;
        bool start_muted;
        MuteAction action;
        MuteSource source;
        bool persist;
        // Three-valued: true expects the muted clip, false the unmuted clip, and nullopt silence.
        std::optional<bool> clip;  // the muted clip, the unmuted clip, or none
        // Without persist the file keeps the starting value. The push-to-talk press starts muted
        // with true saved, unmutes, and still leaves true in the file.
        bool saved_after;
    };
    const std::vector<Case> cases = {
        {"hotkey toggle mutes", true, false, MuteAction::Toggle, MuteSource::HotkeyToggle, true, true, true},
        {"hotkey toggle unmutes", true, true, MuteAction::Toggle, MuteSource::HotkeyToggle, true, false, false},
        {"push-to-talk press", true, true, MuteAction::Unmute, hotkey_set_mute_source(1), false, false, true},
        {"push-to-mute press", true, false, MuteAction::Mute, hotkey_set_mute_source(2), false, true, false},
        {"feedback off", false, false, MuteAction::Toggle, MuteSource::HotkeyToggle, true, std::nullopt, true},
        {"main page", true, false, MuteAction::Toggle, MuteSource::MainUi, true, std::nullopt, true},
        {"tray", true, false, MuteAction::Toggle, MuteSource::Tray, true, std::nullopt, true},
        {"mode change", true, false, MuteAction::Mute, MuteSource::ModeChange, false, std::nullopt, false},
        {"no change", true, true, MuteAction::Mute, MuteSource::HotkeyToggle, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // All cases share one machine, so clips from the case before must go or the count of one
        // would be wrong.
        machine_->sound().clear();
        state_.hotkey_sound_feedback = c.feedback;
        // Sets the state directly and the file to match, so each case starts settled without a
        // change that would emit or play anything.
        state_.muted = c.start_muted;
        set_saved(c.start_muted);
        // Checks success only, since several cases rightly end unmuted.
        EXPECT_TRUE(apply(c.action, c.source, c.persist)) << c.what;
        const auto played = sounds();
        if (c.clip) {
            ASSERT_EQ(played.size(), 1u) << c.what;
            const auto clip = *c.clip ? sound_feedback::muted_clip() : sound_feedback::unmuted_clip();
            EXPECT_EQ(played[0], std::vector<std::uint8_t>(clip.begin(), clip.end())) << c.what;
        } else {
            EXPECT_TRUE(played.empty()) << c.what;
        }
        EXPECT_EQ(saved(), c.saved_after) << c.what;
    }
    // An outside change plays nothing either.
    machine_->sound().clear();
    // Feedback is still switched on from the last case, so the silence comes from the source of
    // the change and not from the setting.
    state_.muted = false;
    EXPECT_EQ(external(true), true);
    EXPECT_TRUE(sounds().empty());
}

// A mute goes through whatever the endpoint does: the engine is silenced and the flag records the
// disagreement. An unmute depends on the failure. With no endpoint it goes through and sets the
// flag. With no answer in time it is refused but the flag is set, since the request may still take
// effect. With the runtime gone it is refused and the flag stays clear.
TEST_F(MuteControlTest, EndpointFailuresOnEachRoad) {
    const auto unavailable = VirtualMicControlError::endpoint_unavailable();
    const auto late = VirtualMicControlError::no_response();
    const auto gone = VirtualMicControlError::runtime_unavailable();
    struct Case {
        const char* what;
        bool start_muted;
        MuteAction action;
        VirtualMicControlError error;
        MuteResult result;
        bool muted_after;
        // All values sent to the engine in the case; empty for a refused unmute, which must never
        // reach it.
        std::vector<bool> engine;
        bool out_of_sync_after;
        std::size_t mute_warnings;
        std::size_t unmute_warnings;
    };
    const std::vector<Case> cases = {
        {"mute, no endpoint", false, MuteAction::Mute, unavailable, true, true, {true}, true, 1, 0},
        {"unmute, no endpoint", true, MuteAction::Unmute, unavailable, false, false, {false}, true, 0, 0},
        {"mute, no answer in time", false, MuteAction::Mute, late, true, true, {true}, true, 1, 0},
        {"unmute, no answer in time", true, MuteAction::Unmute, late,
         tl::unexpected(std::string("Could not unmute the virtual microphone: system endpoint runtime did not respond")),
         true, {}, true, 0, 1},
        {"mute, runtime ended", false, MuteAction::Mute, gone, true, true, {true}, true, 1, 0},
        {"unmute, runtime ended", true, MuteAction::Unmute, gone,
         tl::unexpected(std::string("Could not unmute the virtual microphone: system endpoint runtime is unavailable")),
         true, {}, false, 0, 1},
    };
    for (const auto& c : cases) {
        // Gives each case a new machine and a config file that says unmuted. It does not reset the
        // mute state, so the next lines do.
        SetUp();
        state_.muted = c.start_muted;
        state_.mute_out_of_sync = false;
        // Fresh fakes in place of the fixture's, so that sent() and events() hold only this case's
        // calls.
        FakeEngine engine;
        FakeShell shell;
        FakeEndpoint endpoint;
        endpoint.fail_next(c.error);
        MuteControl made{state_, shell, engine, endpoint, *store_, data_dir_, machine_->platform().sound};
        logging::LogCapture logs;
        EXPECT_EQ(apply_mute(made, c.action, MuteSource::MainUi, true), c.result) << c.what;
        EXPECT_EQ(state_.muted.load(), c.muted_after) << c.what;
        EXPECT_EQ(engine.sent(), c.engine) << c.what;
        EXPECT_EQ(state_.mute_out_of_sync, c.out_of_sync_after) << c.what;
        EXPECT_EQ(logs.count(Level::Warn, kTarget, kMuteWarn), c.mute_warnings) << c.what;
        EXPECT_EQ(logs.count(Level::Warn, kTarget, kUnmuteWarn), c.unmute_warnings) << c.what;
        // A refused unmute saves, plays and announces nothing.
        EXPECT_EQ(shell.events().empty(), !c.result.has_value()) << c.what;
        // The file starts at false for each case, even those that start muted. A refused unmute
        // therefore ends muted with false still saved, which is why the muted value alone would be
        // the wrong expectation.
        EXPECT_EQ(saved(), c.muted_after && c.result.has_value()) << c.what;
    }
}

// The runtime that answered late unmutes the endpoint afterwards, and its notification is dropped
// as the program's own: the flag makes the next request put the endpoint back.
TEST_F(MuteControlTest, ALateUnmuteIsUndoneByTheNextRequest) {
    state_.muted = true;
    endpoint_.fail_next(VirtualMicControlError::no_response());
    // Means refused, not unmuted: the state is still muted and the flag is now set.
    EXPECT_FALSE(apply(MuteAction::Unmute, MuteSource::HotkeyToggle));
    ASSERT_TRUE(endpoint_.set_endpoint_mute(false));  // the late runtime

    // The program is already muted, so without the flag this request would not touch the endpoint.
    // With it, the endpoint is muted again and the flag clears.
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::Tray), true);
    EXPECT_EQ(endpoint_.muted(), true);
    EXPECT_FALSE(state_.mute_out_of_sync);
    // The program's own state was muted throughout, so there was nothing to announce.
    EXPECT_TRUE(shell_.events().empty());
}

TEST_F(MuteControlTest, AnOutOfSyncEndpointIsRetriedByARequestForTheSameState) {
    state_.muted = false;
    endpoint_.fail_next(VirtualMicControlError::failed("x"));
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    ASSERT_TRUE(state_.mute_out_of_sync);

    // The retry fails silently and keeps the flag; then succeeds and clears it.
    endpoint_.fail_next(VirtualMicControlError::failed("y"));
    logging::LogCapture logs;
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    EXPECT_TRUE(state_.mute_out_of_sync);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    EXPECT_FALSE(state_.mute_out_of_sync);
    // One call from the original change and one from each retry. The two retries add no events, so
    // the count below stays at the first change's two.
    EXPECT_EQ(endpoint_.calls(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(shell_.events().size(), 2u);
}

TEST_F(MuteControlTest, ChangesFromTheEndpoint) {
    // In sync: another application's mute is adopted and saved, without a sound.
    state_.hotkey_sound_feedback = true;
    EXPECT_EQ(external(true), true);
    EXPECT_TRUE(state_.muted);
    // The engine has to follow the adopted value, but the endpoint already holds it, so no call
    // goes back there.
    EXPECT_EQ(engine_.sent(), std::vector<bool>{true});
    EXPECT_EQ(shell_.events(), change_events(false, true, "system_endpoint"));
    EXPECT_TRUE(saved());
    EXPECT_TRUE(sounds().empty());
    EXPECT_TRUE(endpoint_.calls().empty());

    // The program's own state reported: only the flag clears.
    state_.mute_out_of_sync = true;
    EXPECT_EQ(external(true), true);
    EXPECT_FALSE(state_.mute_out_of_sync);
    EXPECT_EQ(shell_.events().size(), 2u);

    // Out of sync: the endpoint is put back, nothing announced; a failure keeps the flag.
    state_.mute_out_of_sync = true;
    endpoint_.fail_next(VirtualMicControlError::failed("busy"));
    logging::LogCapture logs;
    // Returns the state the program keeps, not the false that was reported. While the flag is set,
    // a report that disagrees leads to the endpoint being corrected rather than to the program
    // following it.
    EXPECT_EQ(external(false), true);
    EXPECT_TRUE(state_.mute_out_of_sync);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, "Virtual microphone endpoint mute is still out of sync"), 1u);
    EXPECT_EQ(external(false), true);
    EXPECT_FALSE(state_.mute_out_of_sync);
    EXPECT_EQ(endpoint_.muted(), true);
    EXPECT_EQ(logs.count(Level::Info, kTarget, "Restored virtual microphone endpoint mute"), 1u);
    EXPECT_TRUE(state_.muted);
    EXPECT_EQ(shell_.events().size(), 2u);
    // Still the single send from the adopted mute: putting the endpoint back does not involve the
    // engine.
    EXPECT_EQ(engine_.sent(), std::vector<bool>{true});
}

// Muted and in step; another application unmutes the endpoint, and before its notification is
// handled two hotkey actions unmute and mute again. The stale "unmuted" must not be adopted: the
// endpoint shows muted by then, as the program does.
TEST_F(MuteControlTest, AStaleNotificationIsCheckedAgainstTheEndpoint) {
    ASSERT_EQ(apply(MuteAction::Mute, MuteSource::Tray), true);
    endpoint_.set_by_another_application(false);
    ASSERT_EQ(apply(MuteAction::Unmute, MuteSource::HotkeyPushToTalk, false), false);
    ASSERT_EQ(apply(MuteAction::Mute, MuteSource::HotkeyPushToTalk, false), true);
    const std::size_t events = shell_.events().size();

    // The flag is clear and the report differs from the state, just as for a genuine outside
    // change. Only the endpoint's present value, muted, tells the two apart.
    EXPECT_EQ(external(false), true);
    EXPECT_TRUE(state_.muted);
    EXPECT_EQ(endpoint_.muted(), true);
    EXPECT_EQ(engine_.sent().back(), true);
    EXPECT_FALSE(state_.mute_out_of_sync);
    EXPECT_EQ(shell_.events().size(), events) << "nothing changed";

    // A change that is still in force is adopted as before.
    endpoint_.set_by_another_application(false);
    // The same report as before, but now the endpoint really is unmuted, so the program follows it
    // and the result is false.
    EXPECT_EQ(external(false), false);
    EXPECT_FALSE(state_.muted);
    EXPECT_EQ(engine_.sent().back(), false);
}

// Saving comes last, so an error here does not mean that nothing happened: state and events have
// already moved on. A caller that took the error for a refusal would show the wrong state.
TEST_F(MuteControlTest, SettingsFailuresComeBackAfterTheChangeTookEffect) {
    struct Case {
        platform::sim::FaultKey key;
        std::string prefix;
    };
    // The order matters, as the cases run on one fixture. The first toggle mutes and the second
    // unmutes, and the second would have nothing to write since the file still says false, so it
    // can only fail on the load.
    const std::vector<Case> cases = {
        {SimFiles::kWrite, "failed to save config: "},  // the file holds false, so muting writes
        {SimFiles::kRead, "failed to load config: "},
    };
    bool muted = false;
    for (const auto& c : cases) {
        machine_->faults().fail_always(c.key.on(config_file().string()), errors::kAccessDenied);
        const auto result = apply(MuteAction::Toggle, MuteSource::MainUi);
        // Lifted before the checks, because saved() has to read the same file.
        machine_->faults().clear(c.key.on(config_file().string()));
        muted = !muted;
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        EXPECT_EQ(state_.muted.load(), muted);
        // Events add up over both cases: two after the first toggle, four after the second.
        EXPECT_EQ(shell_.events().size(), muted ? 2u : 4u);
        EXPECT_FALSE(saved());  // never written
    }
}

TEST_F(MuteControlTest, AClosedEngineOrShellDoesNotStopTheChange) {
    // Both fail at once to show that each problem is only logged and that the later steps, down to
    // the save and the tray refresh, still run.
    engine_.closed = true;
    shell_.fail_emits = true;
    logging::LogCapture logs;
    EXPECT_EQ(apply(MuteAction::Mute, MuteSource::MainUi), true);
    EXPECT_TRUE(state_.muted);
    EXPECT_TRUE(saved());
    EXPECT_EQ(logs.count(Level::Warn, kTarget, "Audio engine unavailable while applying microphone mute"), 1u);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, "Failed to emit mute state change"), 1u);
    EXPECT_EQ(logs.count(Level::Warn, kTarget, "Failed to emit mute transition"), 1u);
    EXPECT_EQ(shell_.refreshes(), std::vector<bool>{true});
}

TEST(MuteTypes, NamesAndPayloads) {
    // Two spellings of the same sources: the wire name goes into events, the variant name into the
    // log.
    EXPECT_EQ(wire_name(MuteSource::HotkeyPushToTalk), "hotkey_push_to_talk");
    EXPECT_EQ(variant_name(MuteSource::SafetyReset), "SafetyReset");
    EXPECT_EQ(hotkey_set_mute_source(0), MuteSource::HotkeyToggle);
    EXPECT_EQ(hotkey_set_mute_source(2), MuteSource::HotkeyPushToMute);
    // Compares the dumped text, so field order and spacing count as well as the values.
    EXPECT_EQ(base::dump_json(MuteTransition{true, false, MuteSource::Tray}.to_json()),
              R"({"previous":true,"current":false,"source":"tray"})");
}

// The shell's own thread changes mute while another thread does, and every announcement made
// under the lock is only posted to the shell's thread: neither waits for the other.
TEST_F(MuteControlTest, TheShellsThreadAndAnotherChangeMuteTogether) {
    // Stands in for a shell that queues work for its own thread: a call only bumps a counter under
    // a short lock and returns. If it waited for the work to be handled, the shell's thread could
    // be waiting for the mute lock at that moment and neither would move.
    class PostingShell final : public MuteShell {
    public:
        base::Status emit(std::string_view, const base::Json&) override {
            post();
            return {};
        }
        void refresh_status_menu(bool) override { post(); }
        void post() {
            std::lock_guard<std::mutex> g(mutex);
            ++posted;
            cv.notify_one();
        }
        std::mutex mutex;
        std::condition_variable cv;
        int posted = 0;
        int handled = 0;
    };
    PostingShell shell;
    // One MuteControl shared by both threads, so they contend for the same state and the same
    // shell.
    MuteControl made{state_, shell, engine_, endpoint_, *store_, data_dir_, machine_->platform().sound};
    constexpr int kChanges = 40;
    std::atomic<bool> other_done{false};
    std::thread other([&] {
        for (int i = 0; i < kChanges; ++i) EXPECT_TRUE(apply_mute(made, MuteAction::Toggle, MuteSource::HotkeyToggle, false));
        other_done = true;
    });
    // The shell's thread: handles what was posted, and makes its own changes in between.
    for (int i = 0; i < kChanges; ++i) {
        EXPECT_TRUE(apply_mute(made, MuteAction::Toggle, MuteSource::Tray, true));
        // Taken only after apply_mute has returned. Holding it across that call would deadlock,
        // since the announcements need this mutex while the mute lock is held.
        std::lock_guard<std::mutex> g(shell.mutex);
        shell.handled = shell.posted;
    }
    // Once the other thread has ended, the counters can be read without the mutex.
    other.join();
    EXPECT_TRUE(other_done);
    // 2 threads times 40 changes times 3 posts is 240. A toggle that was lost or treated as no
    // change would leave the count short.
    EXPECT_EQ(shell.posted, 2 * kChanges * 3);  // two events and a tray refresh per change
    // 80 toggles from unmuted end unmuted, provided each one reads and flips the state as a single
    // step.
    EXPECT_EQ(state_.muted.load(), false);       // an even number of toggles
}

}  // namespace
}  // namespace ostrelle::mute_control
