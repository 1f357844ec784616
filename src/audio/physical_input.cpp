/*
 * Runs the physical capture from a supervisor thread that owns the state of the current start. The
 * handle queues requests; a start goes to the resolver, its reply launches a capture worker, and
 * the worker's events become states that publish puts in the shared slot before waking the
 * pipeline. Since replies and events can arrive after the request they belong to was replaced,
 * they are matched by generation, worker id and revision before they take effect. The supervisor's
 * members are touched from its own thread alone; the handle shares just the slot and two atomics
 * with it.
 */
#include "audio/physical_input.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace ostrelle::audio {

using Kind = config::DeviceSelection::Kind;

PhysicalInputHandle::PhysicalInputHandle(base::Sender<PhysicalInputRequest> requests, PhysicalInputShared shared,
                                         std::optional<platform::JoinHandle> thread)
    : requests_(std::move(requests)), shared_(std::move(shared)), thread_(std::move(thread)) {}

// Blocks until the supervisor thread has ended, because stop_physical_input joins it.
PhysicalInputHandle::~PhysicalInputHandle() { stop_physical_input(); }

// Leads to a prefetch in the resolver and leaves a running or pending capture as it is; a new
// device takes a new start request.
void PhysicalInputHandle::set_selection(const config::DeviceSelection& selection) {
    (void)requests_.send(PhysicalInputRequest{PhysicalInputRequest::SetSelection{selection}});
}

bool PhysicalInputHandle::request_capture(StartPayload payload) {
    // Stored before the request is sent, so that a worker started for this request already finds
    // its own generation in the shared cell.
    shared_.requested_generation->store(payload.generation, std::memory_order_release);
    return requests_.send(PhysicalInputRequest{PhysicalInputRequest::Start{std::move(payload)}}).has_value();
}

void PhysicalInputHandle::stop_physical_capture(std::uint64_t generation) {
    std::uint64_t expected = generation;
    // Clears the cell only if it still holds this generation. When generation 5 was requested
    // before a late stop for 4 arrives, the exchange fails and 5 stays in force; the supervisor
    // ignores the queued stop for the same reason.
    shared_.requested_generation->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    (void)requests_.send(PhysicalInputRequest{PhysicalInputRequest::Stop{generation}});
}

void PhysicalInputHandle::request_refresh() {
    // A flag that is already set means a refresh is queued and not yet served, so a burst of
    // device changes costs one request.
    if (shared_.refresh_pending->exchange(true, std::memory_order_acq_rel)) return;
    if (!requests_.send(PhysicalInputRequest{PhysicalInputRequest::Refresh{}})) {
        // Nobody will serve the request, so the flag is taken back; left set, it would swallow
        // later refreshes.
        shared_.refresh_pending->store(false, std::memory_order_release);
    }
}

std::optional<std::pair<PhysicalInputState, std::uint64_t>> PhysicalInputHandle::take_state() {
    if (!shared_.slot->filled.load(std::memory_order_acquire)) return std::nullopt;
    // If the supervisor is publishing right now, the caller gets nothing and finds the state on a
    // later call, as the flag stays set.
    std::unique_lock<std::mutex> lock(shared_.slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // Cleared with the lock held, so that it cannot erase the flag of a state published in
    // between.
    shared_.slot->filled.store(false, std::memory_order_relaxed);
    return std::exchange(shared_.slot->content, std::nullopt);
}

// Can be called again, as the destructor does after an explicit stop: the thread handle is gone by
// then, and the second call just repeats the store and a request without a receiver.
void PhysicalInputHandle::stop_physical_input() {
    if (!shared_.requested_generation) return;  // moved from
    shared_.requested_generation->store(0, std::memory_order_release);
    (void)requests_.send(PhysicalInputRequest{PhysicalInputRequest::Shutdown{}});
    // The shutdown request has to be queued before this join, since it is what makes the
    // supervisor leave its loop.
    if (thread_ && thread_->joinable()) {
        if (!thread_->join()) LOG_WARN(kPhysicalInputLogTarget, "Physical-input supervisor panicked during shutdown");
    }
    thread_.reset();
}

PhysicalInputSupervisor::PhysicalInputSupervisor(platform::Platform& platform, PhysicalInputShared shared,
                                                 wake::SharedEvent pipeline, base::Sender<ResolverRequest> resolver,
                                                 base::Receiver<ResolverReply> replies)
    : platform_(platform),
      shared_(std::move(shared)),
      pipeline_(std::move(pipeline)),
      resolver_(std::move(resolver)),
      replies_(std::move(replies)),
      events_(base::unbounded<CaptureWorkerEvent>()) {}

std::optional<std::uint64_t> PhysicalInputSupervisor::active_generation() const {
    if (!active_) return std::nullopt;
    return active_->generation;
}

// Logs the state, stores it for take_state and wakes the pipeline. The slot holds one state, so an
// unread older one is normally overwritten.
void PhysicalInputSupervisor::publish(PhysicalInputState state, std::uint64_t generation) {
    std::visit(
        [&](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, PhysicalInputState::Started>) {
                LOG_INFO(kPhysicalInputLogTarget, "Physical capture ready", logging::field("device_name", s.device_name),
                         logging::field("cache_hit", s.cache_hit), logging::field("activation_ms", s.activation_ms),
                         logging::field("generation", generation));
            } else if constexpr (std::is_same_v<T, PhysicalInputState::Failed>) {
                LOG_ERROR(kPhysicalInputLogTarget, "Physical capture failed", logging::field("generation", generation),
                          logging::field("error", s.error));
            } else {
                LOG_INFO(kPhysicalInputLogTarget, "System default input changed; reopening capture",
                         logging::field("generation", generation));
            }
        },
        state.value);
    {
        std::lock_guard<std::mutex> g(shared_.slot->mutex);
        auto& content = shared_.slot->content;
        const bool started = std::holds_alternative<PhysicalInputState::Started>(state.value);
        // An unread failure or default change is not hidden by a start of the same or an older
        // generation. With a default change for 7 waiting, a start of 7 is dropped, while a start
        // of 8 replaces it.
        const bool keeps_failure = started && content &&
                                   !std::holds_alternative<PhysicalInputState::Started>(content->first.value) &&
                                   content->second >= generation;
        if (!keeps_failure) content = std::pair{std::move(state), generation};
        shared_.slot->filled.store(content.has_value(), std::memory_order_release);
    }
    // Set after the lock is released, because take_state gives up rather than wait when it finds
    // the slot locked.
    if (pipeline_) (void)pipeline_->set();
}

// Signals the worker and drops the sender without waiting for the thread. The worker stays in
// live_ until its retirement event arrives, so it still counts towards kMaxLiveWorkers.
void PhysicalInputSupervisor::stop_worker(ActiveWorker& worker) {
    (void)worker.control.try_send(Unit{});
    worker.control = {};
}

bool PhysicalInputSupervisor::handle_request(PhysicalInputRequest request) {
    return std::visit(
        [&](auto& r) -> bool {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, PhysicalInputRequest::Start>) {
                // The old worker is told to stop before the new device is even resolved, so a
                // start that fails later leaves no capture running.
                if (active_) {
                    stop_worker(*active_);
                    active_.reset();
                }
                const std::uint64_t generation = r.payload.generation;
                config::DeviceSelection selection = r.payload.selection;
                // Overwrites a start that is still being resolved; its reply then no longer
                // matches pending_ and is discarded by handle_reply.
                pending_ = PendingStart{std::move(r.payload), platform_.clock.now()};
                // Without a resolver no reply would ever complete the start, so it fails at once
                // instead of staying pending.
                if (!resolver_alive_) {
                    pending_.reset();
                    publish(PhysicalInputState{PhysicalInputState::Failed{"input-device resolver stopped"}}, generation);
                    return true;
                }
                (void)resolver_.send(
                    ResolverRequest{ResolverRequest::Resolve{generation, revision_, std::move(selection)}});
            } else if constexpr (std::is_same_v<T, PhysicalInputRequest::SetSelection>) {
                (void)resolver_.send(ResolverRequest{ResolverRequest::Prefetch{revision_, std::move(r.selection)}});
            } else if constexpr (std::is_same_v<T, PhysicalInputRequest::Stop>) {
                // A start is either waiting for the resolver or already has a worker, so both
                // places are checked. A stop for another generation changes nothing.
                if (pending_ && pending_->payload.generation == r.generation) pending_.reset();
                if (active_ && active_->generation == r.generation) {
                    stop_worker(*active_);
                    active_.reset();
                }
            } else if constexpr (std::is_same_v<T, PhysicalInputRequest::Refresh>) {
                // Lowered before the refresh is carried out, so that a device change arriving from
                // here on queues a new request.
                shared_.refresh_pending->store(false, std::memory_order_release);
                // Makes resolver answers that are still on their way outdated; handle_reply
                // compares their revision with this one and asks again.
                ++revision_;
                // A check already under way is not doubled: its reply carries the old revision,
                // and handle_reply then starts the next check.
                if (!default_check_in_flight_) check_default();
            } else {
                shutdown();
                return false;
            }
            return true;
        },
        request.value);
}

void PhysicalInputSupervisor::check_default() {
    // Reset first, so that the flag stays false when there is no active capture of the default
    // device and thus no reply to expect.
    default_check_in_flight_ = false;
    if (active_ && active_->selection.kind == Kind::Default) {
        (void)resolver_.send(
            ResolverRequest{ResolverRequest::CheckDefault{active_->generation, revision_, active_->device_name}});
        default_check_in_flight_ = true;
    }
}

// Tells the worker and the resolver to end but waits for neither. A pending start is dropped
// without publishing a state.
void PhysicalInputSupervisor::shutdown() {
    shared_.requested_generation->store(0, std::memory_order_release);
    if (active_) {
        stop_worker(*active_);
        active_.reset();
    }
    (void)resolver_.send(ResolverRequest{ResolverRequest::Shutdown{}});
    pending_.reset();
}

void PhysicalInputSupervisor::start_worker(PendingStart pending, ResolvedInput resolved,
                                           const config::DeviceSelection& selection) {
    const std::uint64_t generation = pending.payload.generation;
    const std::uint64_t id = next_worker_id_;
    // Skips 0 when the counter wraps: after the largest 64-bit id comes 1.
    next_worker_id_ = id + 1 == 0 ? 1 : id + 1;
    auto [control_sender, control_receiver] = base::bounded<Unit>(1);
    live_[id] = generation;
    // Has to come before the inputs are built, because resolved is moved into them and its name
    // would be lost.
    active_ = ActiveWorker{std::move(control_sender), resolved.name, selection, id, generation};

    auto inputs = std::make_shared<CaptureWorkerInputs>(CaptureWorkerInputs{
        id, generation, pending.received, std::move(pending.payload.capture_wake), std::move(pending.payload.capture_ring),
        selection, std::move(resolved), std::move(control_receiver), events_.first, shared_.requested_generation});
    auto started = platform_.threads.spawn(fmt::format("capture-{}", generation),
                          [&platform = platform_, inputs] { capture_worker_thread(platform, std::move(*inputs)); });
    if (!started) {
        // Undoes both registrations made above. A thread that did not start sends no retirement
        // event, so its entry in live_ would take up a worker place for good.
        live_.erase(id);
        active_.reset();
        publish(PhysicalInputState{PhysicalInputState::Failed{
                    fmt::format("failed to start capture worker: {}", started.error().text())}},
                generation);
    }
    // Workers are never joined: the handle is released here.
}

void PhysicalInputSupervisor::handle_reply(ResolverReply reply) {
    if (auto* checked = std::get_if<ResolverReply::DefaultChecked>(&reply.value)) {
        // The devices changed while the check ran. If revision 3 was asked and a refresh made it
        // 4, the answer is ignored and the check repeated with 4.
        if (checked->revision != revision_) {
            check_default();
            return;
        }
        default_check_in_flight_ = false;
        // The capture may have been replaced since the check was sent, so the answer counts only
        // for the generation it was asked about. The worker is left running; the published state
        // tells the engine to react.
        if (checked->changed && active_ && active_->generation == checked->generation &&
            active_->selection.kind == Kind::Default) {
            publish(PhysicalInputState{PhysicalInputState::DefaultInputChanged{}}, checked->generation);
        }
        return;
    }
    auto& resolved = std::get<ResolverReply::Resolved>(reply.value);
    // The answer belongs to a start that was stopped or replaced in the meantime.
    if (!pending_ || pending_->payload.generation != resolved.generation ||
        !(pending_->payload.selection == resolved.selection)) {
        return;
    }
    // The device list changed during the lookup, so it is repeated with the current revision.
    // pending_ stays in place for the next answer.
    if (resolved.revision != revision_) {
        (void)resolver_.send(ResolverRequest{ResolverRequest::Resolve{resolved.generation, revision_, resolved.selection}});
        return;
    }
    PendingStart pending = std::move(*pending_);
    pending_.reset();
    if (auto* error = std::get_if<std::string>(&resolved.outcome)) {
        publish(PhysicalInputState{PhysicalInputState::Failed{*error}}, resolved.generation);
        return;
    }
    // Stopped workers count until they retire. With four of them still closing their devices a
    // further start fails here rather than adding a fifth thread.
    if (live_.size() >= kMaxLiveWorkers) {
        publish(PhysicalInputState{PhysicalInputState::Failed{"too many capture workers are still retiring"}},
                resolved.generation);
        return;
    }
    start_worker(std::move(pending), std::move(std::get<ResolvedInput>(resolved.outcome)), resolved.selection);
}

void PhysicalInputSupervisor::handle_event(CaptureWorkerEvent event) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, CaptureWorkerEvent::Ready>) {
                // A worker that was replaced may still report that it is ready; without this check
                // its device would be announced as the current one.
                if (active_ && active_->worker_id == e.worker_id && active_->generation == e.generation) {
                    // Later default checks send this name, so it has to be the device the worker
                    // actually opened.
                    active_->device_name = e.device_name;
                    publish(PhysicalInputState{PhysicalInputState::Started{e.device_name, e.cache_hit, e.activation_ms}},
                            e.generation);
                }
            } else if constexpr (std::is_same_v<T, CaptureWorkerEvent::Failed>) {
                (void)resolver_.send(ResolverRequest{ResolverRequest::Invalidate{e.selection}});
                // The resolver is told about the failure even for a replaced worker, but the
                // engine hears of it only when the worker is the current one. The entry in live_
                // remains until the retirement event.
                if (active_ && active_->worker_id == e.worker_id) {
                    active_.reset();
                    publish(PhysicalInputState{PhysicalInputState::Failed{e.error}}, e.generation);
                }
            } else if constexpr (std::is_same_v<T, CaptureWorkerEvent::Quiesced>) {
                LOG_DEBUG(kPhysicalInputLogTarget, "Physical capture quiesced", logging::field("generation", e.generation));
            } else {
                live_.erase(e.worker_id);
                // Covers a worker that ends while still current, without a failure event; no state
                // is published for it.
                if (active_ && active_->worker_id == e.worker_id) active_.reset();
                LOG_INFO(kPhysicalInputLogTarget, "Physical capture worker retired",
                         logging::field("generation", e.generation), logging::field("teardown_ms", e.teardown_ms));
            }
        },
        event.value);
}

// A capture that is already running goes on. Just the start that waited for an answer fails, and
// later starts fail in handle_request.
void PhysicalInputSupervisor::resolver_stopped() {
    resolver_alive_ = false;
    if (!pending_) return;
    const std::uint64_t generation = pending_->payload.generation;
    pending_.reset();
    publish(PhysicalInputState{PhysicalInputState::Failed{"input-device resolver stopped"}}, generation);
}

bool PhysicalInputSupervisor::step(base::Receiver<PhysicalInputRequest>& requests,
                                   std::optional<base::TimePoint> deadline) {
    base::Select select;
    select.add(requests);
    select.add(events_.second);
    // Left out once the resolver has ended: its closed channel would be ready on each pass and
    // keep the loop from sleeping. It is added last, so the indexes 0 and 1 hold either way.
    if (resolver_alive_) select.add(replies_);
    base::Clock& clock = platform_.clock;
    // The wait needs a point in time, so no deadline becomes one a year ahead; running into it
    // returns true and the loop waits again.
    const auto ready = select.wait_until(clock, deadline ? *deadline : clock.deadline_after(std::chrono::hours(24 * 365)));
    if (!ready) return true;
    if (*ready == 0) {
        auto request = requests.try_recv();
        if (!request) {
            if (request.error() == base::RecvError::Disconnected) {
                // A handle that vanished without a shutdown request is treated as if it had sent
                // one.
                shutdown();
                return false;
            }
            return true;
        }
        return handle_request(std::move(*request));
    }
    if (*ready == 1) {
        if (auto event = events_.second.try_recv()) handle_event(std::move(*event));
        return true;
    }
    auto reply = replies_.try_recv();
    if (reply) {
        handle_reply(std::move(*reply));
    } else if (reply.error() == base::RecvError::Disconnected) {
        resolver_stopped();
    }
    return true;
}

base::Result<PhysicalInputHandle> spawn_physical_input(platform::Platform& platform, wake::SharedEvent pipeline) {
    auto [request_sender, request_receiver] = base::unbounded<PhysicalInputRequest>();
    PhysicalInputShared shared;
    // Holds the platform by reference and passes it on to the resolver and the workers, so the
    // platform has to outlive these threads. The receiver sits behind a shared pointer because
    // step needs it mutable, while captures of this lambda are const.
    auto body = [&platform, shared, pipeline = std::move(pipeline),
                 requests = std::make_shared<base::Receiver<PhysicalInputRequest>>(std::move(request_receiver))] {
        auto [to_resolver, resolver_requests] = base::unbounded<ResolverRequest>();
        auto [reply_sender, replies] = base::unbounded<ResolverReply>();
        auto resolver_ends = std::make_shared<std::pair<base::Receiver<ResolverRequest>, base::Sender<ResolverReply>>>(
            std::move(resolver_requests), std::move(reply_sender));
        auto resolver = platform.threads.spawn("input-resolver", [&platform, resolver_ends] {
            input_resolver_thread(platform, std::move(resolver_ends->first), std::move(resolver_ends->second));
        });
        // Runs on the new thread, so the failure cannot be returned to the caller of
        // spawn_physical_input; it is logged and the supervisor ends.
        if (!resolver) {
            LOG_ERROR(kPhysicalInputLogTarget, "Failed to start input-device resolver",
                      logging::field("error", resolver.error().text()));
            return;
        }
        // Gives up this thread's share of the resolver's channel ends, so that the reply channel
        // closes when the resolver ends and step can notice it.
        resolver_ends.reset();
        PhysicalInputSupervisor supervisor(platform, shared, pipeline, std::move(to_resolver), std::move(replies));
        while (supervisor.step(*requests)) {
        }
    };
    auto thread = platform.threads.spawn("physical-input", std::move(body));
    if (!thread) return base::fail(thread.error().context("Failed to spawn physical input supervisor"));
    return PhysicalInputHandle(std::move(request_sender), std::move(shared), std::move(*thread));
}

}  // namespace ostrelle::audio
