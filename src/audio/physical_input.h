// "physical-input": opens the physical microphone only when the engine asks, one capture
// generation at a time, through the "input-resolver" thread and one capture worker per
// generation, and reports the outcome in a slot the engine reads without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "audio/capture.h"
#include "audio/frame.h"
#include "audio/input_resolver.h"
#include "audio/wake.h"
#include "base/channel.h"
#include "base/ring.h"
#include "config/app_config.h"
#include "platform/platform.h"
#include "platform/thread.h"

namespace ostrelle::audio {

struct PhysicalInputState {
    struct Started {
        std::string device_name;
        bool cache_hit = false;
        std::uint64_t activation_ms = 0;
    };
    struct Failed {
        std::string error;
    };
    struct DefaultInputChanged {};
    std::variant<Started, Failed, DefaultInputChanged> value;
};

struct PhysicalInputSlot {
    std::mutex mutex;
    std::optional<std::pair<PhysicalInputState, std::uint64_t>> content;
    // Whether `content` holds a state, written with the lock held: the engine looks at it without
    // the lock, so that its passes take none while nothing was published.
    std::atomic<bool> filled{false};
};

struct StartPayload {
    std::shared_ptr<platform::Doorbell> capture_wake;
    base::SampleProducer capture_ring;
    config::DeviceSelection selection;
    std::uint64_t generation = 0;
};

struct PhysicalInputRequest {
    struct Start {
        StartPayload payload;
    };
    struct SetSelection {
        config::DeviceSelection selection;
    };
    struct Stop {
        std::uint64_t generation = 0;
    };
    struct Refresh {};
    struct Shutdown {};
    std::variant<Start, SetSelection, Stop, Refresh, Shutdown> value;
};

// The cells the engine and the supervisor share.
struct PhysicalInputShared {
    std::shared_ptr<PhysicalInputSlot> slot = std::make_shared<PhysicalInputSlot>();
    std::shared_ptr<std::atomic<std::uint64_t>> requested_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> refresh_pending = std::make_shared<std::atomic<bool>>(false);
};

class PhysicalInputHandle {
public:
    PhysicalInputHandle(base::Sender<PhysicalInputRequest> requests, PhysicalInputShared shared,
                        std::optional<platform::JoinHandle> thread);
    PhysicalInputHandle(PhysicalInputHandle&&) noexcept = default;
    PhysicalInputHandle& operator=(PhysicalInputHandle&&) noexcept = default;
    // stop_physical_input.
    ~PhysicalInputHandle();

    void set_selection(const config::DeviceSelection& selection);
    // False when the supervisor has ended.
    bool request_capture(StartPayload payload);
    void stop_physical_capture(std::uint64_t generation);
    void request_refresh();
    // The newest state, without waiting for the slot's lock.
    std::optional<std::pair<PhysicalInputState, std::uint64_t>> take_state();
    // Stops and joins "physical-input".
    void stop_physical_input();

    const PhysicalInputShared& shared() const { return shared_; }

private:
    base::Sender<PhysicalInputRequest> requests_;
    PhysicalInputShared shared_;
    std::optional<platform::JoinHandle> thread_;
};

// Starts "physical-input"; the thread's start failure is the error.
base::Result<PhysicalInputHandle> spawn_physical_input(platform::Platform& platform, wake::SharedEvent pipeline);

// The supervisor's state and its steps; the thread body waits on three channels and serves one
// message at a time.
class PhysicalInputSupervisor {
public:
    static constexpr std::size_t kMaxLiveWorkers = 4;

    PhysicalInputSupervisor(platform::Platform& platform, PhysicalInputShared shared, wake::SharedEvent pipeline,
                            base::Sender<ResolverRequest> resolver, base::Receiver<ResolverReply> replies);

    // False when the supervisor is to end.
    bool handle_request(PhysicalInputRequest request);
    void handle_reply(ResolverReply reply);
    void handle_event(CaptureWorkerEvent event);
    // The resolver's reply channel closed: it ended unexpectedly.
    void resolver_stopped();
    // Waits for the next message on any channel (no longer than `deadline`, if given) and serves
    // it; false when the supervisor ends.
    bool step(base::Receiver<PhysicalInputRequest>& requests, std::optional<base::TimePoint> deadline = std::nullopt);
    void shutdown();

    std::size_t live_workers() const { return live_.size(); }
    std::uint64_t revision() const { return revision_; }
    std::optional<std::uint64_t> active_generation() const;
    void set_next_worker_id(std::uint64_t id) { next_worker_id_ = id; }
    std::uint64_t next_worker_id() const { return next_worker_id_; }

private:
    struct PendingStart {
        StartPayload payload;
        base::TimePoint received;
    };
    struct ActiveWorker {
        base::Sender<Unit> control;
        std::string device_name;
        config::DeviceSelection selection;
        std::uint64_t worker_id = 0;
        std::uint64_t generation = 0;
    };

    void publish(PhysicalInputState state, std::uint64_t generation);
    void stop_worker(ActiveWorker& worker);
    void start_worker(PendingStart pending, ResolvedInput resolved, const config::DeviceSelection& selection);
    void check_default();

    platform::Platform& platform_;
    PhysicalInputShared shared_;
    wake::SharedEvent pipeline_;
    base::Sender<ResolverRequest> resolver_;
    base::Receiver<ResolverReply> replies_;
    bool resolver_alive_ = true;
    std::pair<base::Sender<CaptureWorkerEvent>, base::Receiver<CaptureWorkerEvent>> events_;
    std::uint64_t revision_ = 0;
    std::uint64_t next_worker_id_ = 1;
    bool default_check_in_flight_ = false;
    std::optional<PendingStart> pending_;
    std::optional<ActiveWorker> active_;
    std::unordered_map<std::uint64_t, std::uint64_t> live_;  // worker id -> generation
};

}  // namespace ostrelle::audio
