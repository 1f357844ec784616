// Input resolution and the physical-input supervisor on the simulated machine: the resolver's
// answers and cache, and the supervisor's generations, workers, default checks and its resolver
// going away.
#include "audio/physical_input.h"

#include <gtest/gtest.h>

#include <thread>

#include "logging/log.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::audio {
namespace {

using namespace std::chrono_literals;
using config::DeviceSelection;
using platform::AudioFlow;
using platform::SampleFormat;

// Runs the resolver on the test's own thread: serve has put its reply in the channel by the time
// it returns, so no test here has to wait.
class ResolverTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    // Declared after the clock it is created with, so it is destroyed before it.
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    std::pair<base::Sender<ResolverReply>, base::Receiver<ResolverReply>> replies = base::unbounded<ResolverReply>();
    logging::LogCapture log;

    void SetUp() override { ASSERT_TRUE(machine->audio().ensure_com_initialized()); }

    // Returns the new device's id. The first capture device added also becomes the system default,
    // which several tests rely on.
    std::string add(std::string name) {
        platform::sim::SimAudioDevice device;
        device.name = std::move(name);
        device.config = {48000, 1, SampleFormat::I16, std::nullopt};
        return machine->audio().add_device(std::move(device));
    }
    // Folds success and failure into one string, so that a table can compare both; the "ok:"
    // prefix keeps a device name from passing for an error message.
    std::string resolve(std::string_view id) {
        auto got = resolve_physical_input(machine->audio(), id);
        return got ? "ok:" + device_name_or_unknown(**got) : got.error().message();
    }
    // Only the selection and revision vary between calls; the 9 plays no part in what these tests
    // check. std::get throws if the reply is of another kind.
    ResolverReply::Resolved resolved(InputResolver& r, DeviceSelection s, std::uint64_t revision) {
        EXPECT_TRUE(r.serve(ResolverRequest{ResolverRequest::Resolve{9, revision, s}}));
        auto reply = replies.second.try_recv();
        EXPECT_TRUE(reply);
        return std::get<ResolverReply::Resolved>(reply->value);
    }
};

TEST_F(ResolverTest, ResolutionMessages) {
    EXPECT_EQ(resolve("default"), "No default input device found");
    const std::string own = add("Microphone (Ostrelle)");
    EXPECT_EQ(resolve("default"), "System default input is Ostrelle; select a physical microphone");
    add("USB Mic");
    add("USB Mic");
    // Two devices now share the name "USB Mic", and the default is moved off the virtual
    // microphone to the last device listed.
    machine->audio().set_default(AudioFlow::Capture, machine->audio().device_ids().back());
    // Names must match exactly, case included: "usb mic" is not found, and "DEFAULT" is taken as a
    // device name, not the keyword. The check for the own virtual microphone ignores case, so
    // another spelling of its name is still refused.
    const struct {
        std::string id;
        std::string expected;
    } cases[] = {
        {"", "No input device selected"},
        {"__ostrelle_no_input__", "No input device selected"},
        {"default", "ok:USB Mic"},
        {"DEFAULT", "Input device 'DEFAULT' not found"},
        {"microphone (OSTRELLE)", "Ostrelle cannot use its own virtual microphone as input"},
        {"USB Mic", "ok:USB Mic"},
        {"usb mic", "Input device 'usb mic' not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.id), c.expected) << c.id;
    (void)own;
}

// One cache entry is followed through its life: filled by a prefetch, hit, replaced under a newer
// revision, left alone by unrelated requests and finally dropped.
TEST_F(ResolverTest, TheCacheFollowsRevisionsAndInvalidation) {
    add("USB Mic");
    add("Headset");
    InputResolver resolver(machine->platform(), replies.first);
    auto none = resolved(resolver, DeviceSelection::none(), 0);
    // The outcome holds either a ResolvedInput or the error text.
    EXPECT_EQ(std::get<std::string>(none.outcome), "No input device selected");

    ASSERT_TRUE(resolver.serve(ResolverRequest{ResolverRequest::Prefetch{1, DeviceSelection::specific("USB Mic")}}));
    EXPECT_EQ(log.count(logging::Level::Info, kPhysicalInputLogTarget, "Physical input prefetched"), 1u);
    // Same selection and same revision: the entry already answers this, so the log count stays at
    // 1.
    ASSERT_TRUE(resolver.serve(ResolverRequest{ResolverRequest::Prefetch{1, DeviceSelection::specific("USB Mic")}}));
    EXPECT_EQ(log.count(logging::Level::Info, kPhysicalInputLogTarget, "Physical input prefetched"), 1u);
    EXPECT_TRUE(std::get<ResolvedInput>(resolved(resolver, DeviceSelection::specific("USB Mic"), 1).outcome).cache_hit);
    // Revision 2 is newer than the entry made under revision 1, so the device is looked up again
    // and the entry is then stored under 2.
    EXPECT_FALSE(std::get<ResolvedInput>(resolved(resolver, DeviceSelection::specific("USB Mic"), 2).outcome).cache_hit);
    EXPECT_EQ(resolver.cached()->second, 2u);
    // A failed prefetch and Default leave the entry; another selection's Invalidate too.
    ASSERT_TRUE(resolver.serve(ResolverRequest{ResolverRequest::Prefetch{2, DeviceSelection::specific("Gone")}}));
    (void)resolved(resolver, DeviceSelection::default_input(), 2);
    ASSERT_TRUE(resolver.serve(ResolverRequest{ResolverRequest::Invalidate{DeviceSelection::specific("Headset")}}));
    // Still the entry from before: neither the failed lookup of "Gone", nor the default, nor the
    // Invalidate for "Headset" touched it.
    EXPECT_EQ(resolver.cached()->first, "USB Mic");
    ASSERT_TRUE(resolver.serve(ResolverRequest{ResolverRequest::Invalidate{DeviceSelection::specific("USB Mic")}}));
    EXPECT_FALSE(resolver.cached());
    // A false return tells the caller to stop serving; the other requests above returned true.
    EXPECT_FALSE(resolver.serve(ResolverRequest{ResolverRequest::Shutdown{}}));
}

// The check compares the current default input with the device name given in the request, here
// "USB Mic" throughout, and reports whether capture should move.
TEST_F(ResolverTest, DefaultChecks) {
    const std::string usb = add("USB Mic");
    InputResolver resolver(machine->platform(), replies.first);
    auto check = [&] {
        EXPECT_TRUE(resolver.serve(ResolverRequest{ResolverRequest::CheckDefault{4, 5, "USB Mic"}}));
        return std::get<ResolverReply::DefaultChecked>(replies.second.try_recv()->value).changed;
    };
    EXPECT_FALSE(check());
    const std::string own = add("Microphone (Ostrelle)");
    machine->audio().set_default(AudioFlow::Capture, own);
    EXPECT_FALSE(check()) << "the own virtual microphone is never followed";
    const std::string headset = add("Headset");
    machine->audio().set_default(AudioFlow::Capture, headset);
    EXPECT_TRUE(check());
    // With all three devices removed there is no default to move to, which must count as unchanged
    // and not as an error.
    machine->audio().remove_device(headset);
    machine->audio().remove_device(own);
    machine->audio().remove_device(usb);
    EXPECT_FALSE(check()) << "no default input";
}

// The supervisor driven message by message; the test answers for the resolver, in order.
class SupervisorTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    PhysicalInputShared shared;
    std::unique_ptr<PhysicalInputSupervisor> supervisor;
    // The test holds the resolver's ends of both channels, so a request waits here until the test
    // chooses to answer it.
    base::Receiver<ResolverRequest> resolver_requests;
    // Optional so that a test can drop it and thereby close the reply channel, as a resolver that
    // ended would.
    std::optional<base::Sender<ResolverReply>> reply_sender;
    // Requests are given to handle_request directly; this pair only supplies the receiver that
    // step needs. Its sender stays alive here, so the channel is empty but not closed.
    std::pair<base::Sender<PhysicalInputRequest>, base::Receiver<PhysicalInputRequest>> requests =
        base::unbounded<PhysicalInputRequest>();
    std::vector<ResolverRequest> seen;  // what the resolver was asked
    logging::LogCapture log;

    void SetUp() override {
        machine->audio().set_pacing(platform::sim::SimAudio::Pacing::Manual);
        ASSERT_TRUE(machine->audio().ensure_com_initialized());
        // "USB Mic" comes first and so is the default input until a test changes it.
        for (const char* name : {"USB Mic", "Headset"}) {
            platform::sim::SimAudioDevice device;
            device.name = name;
            device.config = {48000, 1, SampleFormat::I16, std::nullopt};
            machine->audio().add_device(device);
        }
        auto [tx, rx] = base::unbounded<ResolverRequest>();
        auto [reply_tx, reply_rx] = base::unbounded<ResolverReply>();
        resolver_requests = std::move(rx);
        reply_sender = std::move(reply_tx);
        supervisor = std::make_unique<PhysicalInputSupervisor>(machine->platform(), shared, nullptr, std::move(tx),
                                                               std::move(reply_rx));
    }
    void TearDown() override {
        // Workers are never joined: wait for every one's Retired before the machine goes away.
        if (auto active = supervisor->active_generation()) {
            // The active worker would otherwise keep running, and the wait below would use up its
            // time and fail.
            supervisor->handle_request(PhysicalInputRequest{PhysicalInputRequest::Stop{*active}});
        }
        // The count falls only as worker events are served, which await does; shutdown comes after
        // that, when no events are needed any more.
        await([&] { return supervisor->live_workers() == 0; });
        supervisor->shutdown();
        supervisor.reset();
    }

    void request(PhysicalInputRequest::Start start) {
        // The generation is stored before the request is handled, so the supervisor cannot see a
        // start that is newer than the shared number.
        shared.requested_generation->store(start.payload.generation);
        ASSERT_TRUE(supervisor->handle_request(PhysicalInputRequest{std::move(start)}));
    }
    void start(std::uint64_t generation, DeviceSelection selection = DeviceSelection::specific("USB Mic")) {
        // Each start gets its own ring, of which only the producer is kept: no test here reads
        // captured samples.
        request({StartPayload{nullptr, base::make_sample_ring().producer, std::move(selection), generation}});
    }
    // Serves what is waiting (replies, worker events) without blocking.
    void serve() {
        // step also returns true when nothing was waiting, so the loop is bounded by its count and
        // not by running dry. The manual clock's current time as the deadline makes a step return
        // at once.
        for (int i = 0; i < 100 && supervisor->step(requests.second, clock.now()); ++i) {
        }
    }
    // The resolver answers what it was asked so far.
    void resolve() {
        // A new resolver for each call starts with an empty cache. Requests that the supervisor
        // sends while it serves these replies stay in the channel until the next call, which is
        // why some tests call this twice.
        InputResolver resolver(machine->platform(), *reply_sender);
        while (auto r = resolver_requests.try_recv()) {
            // Copied before the request is moved into the resolver.
            seen.push_back(*r);
            resolver.serve(std::move(*r));
        }
        serve();
    }
    // Waits (real time) for the running workers' events and serves them.
    void await(std::function<bool()> done) {
        // Gives up after 5000 rounds of at least 1 ms, about five seconds. The condition is
        // evaluated many times and once more at the end, so it must not consume anything: use
        // slot_holds here, not slot.
        for (int i = 0; i < 5000 && !done(); ++i) {
            serve();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(done());
    }
    // Takes the published state and leaves the slot empty, so a later call shows only what was
    // published since.
    std::optional<std::pair<PhysicalInputState, std::uint64_t>> slot() {
        std::lock_guard<std::mutex> g(shared.slot->mutex);
        return std::exchange(shared.slot->content, std::nullopt);
    }
    // Looks at the slot without emptying it, for the given generation and kind of state.
    template <class T>
    bool slot_holds(std::uint64_t generation) {
        std::lock_guard<std::mutex> g(shared.slot->mutex);
        return shared.slot->content && shared.slot->content->second == generation &&
               std::holds_alternative<T>(shared.slot->content->first.value);
    }
};

TEST_F(SupervisorTest, ANewerStartSupersedesAPendingOne) {
    // Both starts are handled before the resolver answers either, so generation 1 is out of date
    // before it could get a worker.
    start(1);
    start(2);
    resolve();
    EXPECT_EQ(supervisor->live_workers(), 1u);
    EXPECT_EQ(supervisor->active_generation(), 2u);
    await([&] { return slot_holds<PhysicalInputState::Started>(2); });
    EXPECT_EQ(log.count(logging::Level::Info, kPhysicalInputLogTarget, "Physical capture ready"), 1u);
}

TEST_F(SupervisorTest, StopWhilePendingAndStopsOfOtherGenerations) {
    start(3);
    // Generation 9 is not the pending one, so this stop has nothing to act on; the next one
    // cancels the start.
    ASSERT_TRUE(supervisor->handle_request(PhysicalInputRequest{PhysicalInputRequest::Stop{9}}));
    ASSERT_TRUE(supervisor->handle_request(PhysicalInputRequest{PhysicalInputRequest::Stop{3}}));
    resolve();
    EXPECT_EQ(supervisor->live_workers(), 0u);
    // The resolver's answer still arrives, but for a cancelled start it leads neither to a worker
    // nor to a published failure.
    EXPECT_FALSE(slot());
}

TEST_F(SupervisorTest, ARefreshDuringResolutionResolvesAgain) {
    start(4);
    // The refresh raises the revision from 0 to 1 while the question asked under 0 is still
    // unanswered.
    ASSERT_TRUE(supervisor->handle_request(PhysicalInputRequest{PhysicalInputRequest::Refresh{}}));
    resolve();  // the answer for revision 0 is stale: asked again with revision 1
    resolve();
    std::vector<std::uint64_t> revisions;
    for (const auto& r : seen) {
        if (auto* v = std::get_if<ResolverRequest::Resolve>(&r.value)) revisions.push_back(v->revision);
    }
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(supervisor->active_generation(), 4u);
}

TEST_F(SupervisorTest, FailuresArePublished) {
    start(5, DeviceSelection::specific("Nowhere"));
    resolve();
    auto failed = slot();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->second, 5u);
    EXPECT_EQ(std::get<PhysicalInputState::Failed>(failed->first.value).error, "Input device 'Nowhere' not found");

    // The fault is tied to the thread name, so it strikes only the worker of generation 6.
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("capture-6"), 8);
    start(6);
    resolve();
    failed = slot();
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<PhysicalInputState::Failed>(failed->first.value).error,
              "failed to start capture worker: " + platform::describe_system_error(8).text());
    // A worker whose thread did not start must not be counted, or it would hold one of the limited
    // places for good.
    EXPECT_EQ(supervisor->live_workers(), 0u);
}

TEST_F(SupervisorTest, AtMostFourWorkersLive) {
    // Replies handed over directly, so that no worker event is served in between.
    auto [tx, replies] = base::unbounded<ResolverReply>();
    InputResolver resolver(machine->platform(), tx);
    auto& rx = replies;  // clang before 16 cannot capture a structured binding
    // Unlike resolve, this never calls step, so the events of retired workers stay queued and the
    // count cannot drop, however fast the threads end.
    auto resolve_directly = [&] {
        while (auto r = resolver_requests.try_recv()) resolver.serve(std::move(*r));
        while (auto reply = rx.try_recv()) supervisor->handle_reply(std::move(*reply));
    };
    // Each start retires the worker before it: after the fourth, generations 1 to 3 are retiring
    // and 4 is active.
    for (std::uint64_t g = 1; g <= 4; ++g) {
        start(g);
        resolve_directly();
    }
    EXPECT_EQ(supervisor->live_workers(), 4u) << "three retiring, one active";
    start(5);
    resolve_directly();
    // Start 5 retired generation 4 as well, but four retiring workers fill the limit, so nothing
    // is active and the start fails instead of waiting for a place.
    EXPECT_FALSE(supervisor->active_generation());
    EXPECT_TRUE(slot_holds<PhysicalInputState::Failed>(5));
    auto failed = slot();
    EXPECT_EQ(std::get<PhysicalInputState::Failed>(failed->first.value).error,
              "too many capture workers are still retiring");
    // await calls step, so the queued events are served at last and the places become free.
    await([&] { return supervisor->live_workers() == 0; });
    start(6);
    resolve_directly();
    EXPECT_EQ(supervisor->active_generation(), 6u) << "once they retired, the next start gets a worker";
}

TEST_F(SupervisorTest, WorkerIdsWrapToOne) {
    // The start uses UINT64_MAX itself; the id after it would overflow to 0, which is skipped in
    // favour of 1.
    supervisor->set_next_worker_id(UINT64_MAX);
    start(7);
    resolve();
    EXPECT_EQ(supervisor->next_worker_id(), 1u);
}

TEST_F(SupervisorTest, TheDefaultInputMovingIsPublishedForDefaultCapture) {
    start(8, DeviceSelection::default_input());
    resolve();
    // The Started state is awaited and then taken out, so that the slot can later show only the
    // change of default.
    await([&] { return slot_holds<PhysicalInputState::Started>(8); });
    (void)slot();
    machine->audio().set_default(AudioFlow::Capture, machine->audio().id_of("Headset"));
    // The first refresh sends a check. The next two find it unanswered and only raise the
    // revision, so three refreshes cost two checks, not three.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(supervisor->handle_request(PhysicalInputRequest{PhysicalInputRequest::Refresh{}}));
    }
    resolve();  // the first check is stale; one more with the newest revision follows
    resolve();
    std::size_t checks = 0;
    for (const auto& r : seen) checks += std::holds_alternative<ResolverRequest::CheckDefault>(r.value);
    EXPECT_EQ(checks, 2u);
    auto changed = slot();
    ASSERT_TRUE(changed);
    EXPECT_TRUE(std::holds_alternative<PhysicalInputState::DefaultInputChanged>(changed->first.value));
    EXPECT_EQ(changed->second, 8u);
}

TEST_F(SupervisorTest, AResolverThatWentAwayFailsThePendingAndEveryLaterStart) {
    start(10);
    // Dropping this receiver makes the supervisor's later requests fail, and dropping the reply
    // sender closes the channel it waits on, which is how it learns that the pending start will
    // get no answer.
    resolver_requests = {};
    reply_sender.reset();
    serve();
    auto failed = slot();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->second, 10u);
    EXPECT_EQ(std::get<PhysicalInputState::Failed>(failed->first.value).error, "input-device resolver stopped");
    // This start fails while it is being handled, so its state is in the slot without a call to
    // serve.
    start(11);
    failed = slot();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->second, 11u);
    // The closed channel is not selected again: with nothing else waiting a step times out.
    EXPECT_TRUE(supervisor->step(requests.second, clock.now()));
}

TEST(PhysicalInputHandleTest, SpawnsTheSupervisorAndStopsIt) {
    base::ManualClock clock;
    auto machine = platform::sim::SimMachine::create(clock).value();
    auto pipeline = wake::create_pipeline_event(machine->platform().sync).value();
    logging::LogCapture log;
    {
        // Here the real threads run. Leaving the scope destroys the handle, which stops the
        // supervisor before the faults below are set.
        auto handle = spawn_physical_input(machine->platform(), pipeline);
        ASSERT_TRUE(handle);
        handle->request_refresh();
        handle->request_refresh();
        // No capture was started, so this stop matches no generation.
        handle->stop_physical_capture(3);
    }
    // A supervisor thread that cannot start is reported to the caller, who gets no handle.
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("physical-input"), 8);
    auto none = spawn_physical_input(machine->platform(), pipeline);
    ASSERT_FALSE(none);
    // Without its resolver the supervisor ends at once; the engine's sends then fail.
    machine->faults().fail_next(platform::sim::SimThreads::kSpawn.on("input-resolver"), 8);
    auto lonely = spawn_physical_input(machine->platform(), pipeline);
    ASSERT_TRUE(lonely);
    // The caller gets a handle although the resolver failed to start; the failure shows up only in
    // the log, from another thread, so it is polled for up to about five seconds.
    for (int i = 0; i < 5000 && log.count(logging::Level::Error, kPhysicalInputLogTarget,
                                          "Failed to start input-device resolver") == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(log.count(logging::Level::Error, kPhysicalInputLogTarget, "Failed to start input-device resolver"), 1u);
}

}  // namespace
}  // namespace ostrelle::audio
