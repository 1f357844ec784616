// Fakes around the engine: a scripted virtual microphone session and a physical-input handle
// without a thread, whose requests the test reads and whose states the test publishes.
#pragma once

#include <array>
#include <chrono>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine.h"

namespace ostrelle::testing {

// Scripts a virtual microphone session and a physical-input handle so that a test can play the
// driver and the capture side of the engine. The test and the sessions from one factory share a
// single script: the test queues answers and sets driver state in it, the sessions read them and
// record the calls they get. The physical input works the other way round: the engine's requests
// arrive in a channel the test drains, and the test puts states into the shared slot. The script's
// counts run on across sessions, and its mutex is what lets the engine run on another thread.
struct FakeSessionScript {
    std::mutex mutex;
    // Answers of connect(), oldest first; once empty, AlreadyConnected.
    std::deque<virtual_mic::MicResult<virtual_mic::ConnectOutcome>> connects;
    std::size_t connect_calls = 0;
    bool running = false;
    // While set, capture_running() fails on each call; unlike failing_writes it is not used up.
    std::optional<virtual_mic::VirtualMicError> running_error;
    virtual_mic::DriverStats stats{};
    std::size_t failing_writes = 0;  // the next n writes fail
    std::vector<std::vector<std::int16_t>> written;
    std::size_t reset_requests = 0;
    std::size_t write_position_resets = 0;
    std::size_t acknowledgements = 0;
    // Good for one wait: wait_for_driver takes it and puts kWaitNothing back.
    std::uint32_t next_wait = virtual_mic::kWaitNothing;
    // With a machine's Sync, wait_for_driver really waits, on the engine's handles and on
    // `driver_event` (a driver request), and counts the waits that could sleep.
    platform::Sync* sync = nullptr;
    // Must be set whenever `sync` is, since it then takes the first place in the real wait.
    std::shared_ptr<platform::Event> driver_event;
    std::size_t sleeps = 0;

    // For a test that counts the locks and allocations of the engine's passes (on the test's own
    // thread): the session then takes no lock and keeps only a count and the last frame.
    bool realtime = false;
    std::size_t frames_counted = 0;
    std::array<std::int16_t, 480> last_frame{};
    // In realtime mode the returned lock owns nothing, so neither taking nor dropping it touches
    // the mutex. `realtime` is read before locking, so change it only while no other thread is
    // using a session.
    std::unique_lock<std::mutex> guard() {
        return realtime ? std::unique_lock<std::mutex>(mutex, std::defer_lock) : std::unique_lock<std::mutex>(mutex);
    }

    // Joins the frames oldest first. Frames written in realtime mode are missing, as only their
    // count and the last one are kept.
    std::vector<std::int16_t> all_written() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::int16_t> out;
        for (const auto& f : written) out.insert(out.end(), f.begin(), f.end());
        return out;
    }
    // Counts write calls, not samples. Adding both counters keeps the total continuous when a test
    // turns realtime on midway.
    std::size_t frames_written() {
        std::lock_guard<std::mutex> g(mutex);
        return written.size() + frames_counted;
    }
};

class FakeSession final : public virtual_mic::VirtualMicSession {
public:
    explicit FakeSession(std::shared_ptr<FakeSessionScript> script) : s_(std::move(script)) {}

    virtual_mic::MicResult<bool> capture_running() override {
        auto g = s_->guard();
        if (s_->running_error) return tl::unexpected(*s_->running_error);
        return s_->running;
    }
    // Without a Sync this returns at once, so a test that drives a ManualClock by hand never
    // blocks here. With one, it really waits, unless a scripted result is pending.
    std::uint32_t wait_for_driver(std::span<platform::Waitable* const, 3> handles, std::uint32_t timeout_ms) override {
        platform::Sync* sync = nullptr;
        {
            // The lock ends with this block, before the wait: the test needs the mutex to change
            // the script while the engine sleeps.
            auto g = s_->guard();
            const std::uint32_t next = std::exchange(s_->next_wait, virtual_mic::kWaitNothing);
            if (!s_->sync || next != virtual_mic::kWaitNothing) return next;
            sync = s_->sync;
            // A zero timeout only polls, so it is not a sleep. A wait that finds a handle already
            // signalled still counts.
            if (timeout_ms != 0) ++s_->sleeps;
        }
        // The driver's event comes first, which shifts the engine's handles by one: handles[0]
        // signalled gives index 1, and 1 is returned.
        const std::array<platform::Waitable*, 4> all{s_->driver_event.get(), handles[0], handles[1], handles[2]};
        const platform::WaitOutcome outcome = sync->wait_any(all, std::chrono::milliseconds(timeout_ms));
        if (outcome.kind != platform::WaitOutcome::Kind::Signalled) return virtual_mic::kWaitNothing;
        return outcome.index == 0 ? virtual_mic::kDriverRequest : static_cast<std::uint32_t>(outcome.index);
    }
    virtual_mic::MicResult<void> acknowledge_driver_request() override {
        auto g = s_->guard();
        ++s_->acknowledgements;
        return {};
    }
    virtual_mic::MicResult<void> reset_write_position() override {
        auto g = s_->guard();
        ++s_->write_position_resets;
        return {};
    }
    virtual_mic::DriverStats read_common_data() override {
        auto g = s_->guard();
        return s_->stats;
    }
    virtual_mic::MicResult<audio::DriverWriteStats> write_samples(std::span<const std::int16_t> samples) override {
        auto g = s_->guard();
        // A failing write is neither stored nor counted, so frames_written() shows successful
        // writes only.
        if (s_->failing_writes > 0) {
            --s_->failing_writes;
            return tl::unexpected(virtual_mic::VirtualMicError::transport("Shared memory error: Buffer frames is 0"));
        }
        if (s_->realtime) {
            ++s_->frames_counted;
            // `samples` may hold at most 480 values, the size of last_frame; a shorter span leaves
            // the old tail in place.
            std::copy(samples.begin(), samples.end(), s_->last_frame.begin());
        } else {
            s_->written.emplace_back(samples.begin(), samples.end());
        }
        return audio::DriverWriteStats{};
    }
    void request_reset() override {
        auto g = s_->guard();
        ++s_->reset_requests;
    }
    virtual_mic::MicResult<virtual_mic::ConnectOutcome> connect() override {
        auto g = s_->guard();
        ++s_->connect_calls;
        if (s_->connects.empty()) return virtual_mic::ConnectOutcome{virtual_mic::ConnectOutcome::Kind::AlreadyConnected, std::nullopt};
        // Copied out before pop_front() destroys the queued element.
        auto next = s_->connects.front();
        s_->connects.pop_front();
        return next;
    }

private:
    std::shared_ptr<FakeSessionScript> s_;
};

class FakeSessionFactory final : public virtual_mic::VirtualMicSessionFactory {
public:
    explicit FakeSessionFactory(std::shared_ptr<FakeSessionScript> script) : script_(std::move(script)) {}
    std::unique_ptr<virtual_mic::VirtualMicSession> create_virtual_mic_session() override {
        return std::make_unique<FakeSession>(script_);
    }

private:
    std::shared_ptr<FakeSessionScript> script_;
};

// The supervisor's side, driven by the test.
struct FakePhysicalInput {
    base::Receiver<audio::PhysicalInputRequest> requests;
    audio::PhysicalInputShared shared;
    audio::wake::SharedEvent pipeline;

    // Takes what is queued now without waiting. Requests taken are gone, so a test that cares
    // about several kinds must sort them from one drain.
    std::vector<audio::PhysicalInputRequest> drain() {
        std::vector<audio::PhysicalInputRequest> out;
        while (auto r = requests.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // The slot holds one state: publishing again before the engine takes it replaces the first.
    // The content goes in before `filled` is raised, so a reader that sees the flag finds the
    // state. The pipeline event is not rung; the test runs a pass itself.
    void publish(audio::PhysicalInputState state, std::uint64_t generation) {
        std::lock_guard<std::mutex> g(shared.slot->mutex);
        shared.slot->content = std::pair{std::move(state), generation};
        shared.slot->filled.store(true);
    }
};

// The returned function keeps a reference to `out`, so that variable must outlive it. `out` is
// filled only when the engine calls the function, and each call replaces the previous fake.
inline std::function<base::Result<audio::PhysicalInputHandle>(audio::wake::SharedEvent)> fake_physical_input(
    std::shared_ptr<FakePhysicalInput>& out) {
    return [&out](audio::wake::SharedEvent pipeline) -> base::Result<audio::PhysicalInputHandle> {
        auto [sender, receiver] = base::unbounded<audio::PhysicalInputRequest>();
        out = std::make_shared<FakePhysicalInput>();
        out->requests = std::move(receiver);
        out->pipeline = pipeline;
        return audio::PhysicalInputHandle(std::move(sender), out->shared, std::nullopt);
    };
}

}  // namespace ostrelle::testing
