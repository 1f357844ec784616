// Fakes around the engine: a scripted virtual microphone session and a physical-input handle
// without a thread, whose requests the test reads and whose states the test publishes.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine.h"

namespace ostrelle::testing {

struct FakeSessionScript {
    std::mutex mutex;
    // Answers of connect(), oldest first; once empty, AlreadyConnected.
    std::deque<virtual_mic::MicResult<virtual_mic::ConnectOutcome>> connects;
    std::size_t connect_calls = 0;
    bool running = false;
    std::optional<virtual_mic::VirtualMicError> running_error;
    virtual_mic::DriverStats stats{};
    std::size_t failing_writes = 0;  // the next n writes fail
    std::vector<std::vector<std::int16_t>> written;
    std::size_t reset_requests = 0;
    std::size_t write_position_resets = 0;
    std::size_t acknowledgements = 0;
    std::uint32_t next_wait = virtual_mic::kWaitNothing;

    std::vector<std::int16_t> all_written() {
        std::lock_guard<std::mutex> g(mutex);
        std::vector<std::int16_t> out;
        for (const auto& f : written) out.insert(out.end(), f.begin(), f.end());
        return out;
    }
    std::size_t frames_written() {
        std::lock_guard<std::mutex> g(mutex);
        return written.size();
    }
};

class FakeSession final : public virtual_mic::VirtualMicSession {
public:
    explicit FakeSession(std::shared_ptr<FakeSessionScript> script) : s_(std::move(script)) {}

    virtual_mic::MicResult<bool> capture_running() override {
        std::lock_guard<std::mutex> g(s_->mutex);
        if (s_->running_error) return tl::unexpected(*s_->running_error);
        return s_->running;
    }
    std::uint32_t wait_for_driver(std::span<platform::Waitable* const, 3>, std::uint32_t) override {
        std::lock_guard<std::mutex> g(s_->mutex);
        return std::exchange(s_->next_wait, virtual_mic::kWaitNothing);
    }
    virtual_mic::MicResult<void> acknowledge_driver_request() override {
        std::lock_guard<std::mutex> g(s_->mutex);
        ++s_->acknowledgements;
        return {};
    }
    virtual_mic::MicResult<void> reset_write_position() override {
        std::lock_guard<std::mutex> g(s_->mutex);
        ++s_->write_position_resets;
        return {};
    }
    virtual_mic::DriverStats read_common_data() override {
        std::lock_guard<std::mutex> g(s_->mutex);
        return s_->stats;
    }
    virtual_mic::MicResult<audio::DriverWriteStats> write_samples(std::span<const std::int16_t> samples) override {
        std::lock_guard<std::mutex> g(s_->mutex);
        if (s_->failing_writes > 0) {
            --s_->failing_writes;
            return tl::unexpected(virtual_mic::VirtualMicError::transport("Shared memory error: Buffer frames is 0"));
        }
        s_->written.emplace_back(samples.begin(), samples.end());
        return audio::DriverWriteStats{};
    }
    void request_reset() override {
        std::lock_guard<std::mutex> g(s_->mutex);
        ++s_->reset_requests;
    }
    virtual_mic::MicResult<virtual_mic::ConnectOutcome> connect() override {
        std::lock_guard<std::mutex> g(s_->mutex);
        ++s_->connect_calls;
        if (s_->connects.empty()) return virtual_mic::ConnectOutcome{virtual_mic::ConnectOutcome::Kind::AlreadyConnected, std::nullopt};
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

    std::vector<audio::PhysicalInputRequest> drain() {
        std::vector<audio::PhysicalInputRequest> out;
        while (auto r = requests.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    void publish(audio::PhysicalInputState state, std::uint64_t generation) {
        std::lock_guard<std::mutex> g(shared.slot->mutex);
        shared.slot->content = std::pair{std::move(state), generation};
    }
};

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
