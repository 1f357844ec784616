/*
 * Decides waits by polling under one lock. Events and timers derive from their public interface
 * and from SimWaitable, through which wait_any sees them: it checks the handles, polls each object
 * with the kernel lock held, and on a hit consumes that one object and returns its index. Without
 * a hit it sleeps no longer than its deadline or the next timer expiry, then polls again. Timers
 * have no thread of their own; an expiry is noticed when a wait polls the timer. Armed faults are
 * taken before the lock, so a call refused that way changes no object.
 */
#include "platform/sim/sim_sync.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

// Shared by the machine's sync part and every object it made, so that an object released after
// the machine part is still sound.
struct SimSync::Kernel {
    std::mutex mutex;
    std::condition_variable changed;
};

namespace {

using Kernel = SimSync::Kernel;

class SimWaitable {
public:
    explicit SimWaitable(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}
    virtual ~SimWaitable() = default;
    SimWaitable(const SimWaitable&) = delete;
    SimWaitable& operator=(const SimWaitable&) = delete;

    // Identity only: wait_any compares it to refuse an object made by another SimSync, whose state
    // is guarded by a different mutex.
    const Kernel* kernel() const { return kernel_.get(); }

    // With the kernel lock held: brings the object up to `now` and says whether it is signalled.
    virtual bool poll(base::TimePoint now) = 0;
    // With the kernel lock held: a wait was satisfied by this object.
    virtual void consume() = 0;
    // With the kernel lock held: when the object will next become signalled by itself.
    virtual std::optional<base::TimePoint> next_due() const { return std::nullopt; }

protected:
    std::shared_ptr<Kernel> kernel_;
};

class SimEvent final : public Event, public SimWaitable {
public:
    SimEvent(std::shared_ptr<Kernel> kernel, Faults& faults, bool manual_reset, bool initially_set)
        : SimWaitable(std::move(kernel)), faults_(faults), manual_reset_(manual_reset), signalled_(initially_set) {}

    SystemStatus set() override {
        if (auto code = faults_.take(SimSync::kSetEvent)) return errors::failure(*code);
        std::lock_guard<std::mutex> g(kernel_->mutex);
        signalled_ = true;
        // Waiters on different objects share this condition variable, so waking just one could
        // wake a thread that does not wait on this event.
        kernel_->changed.notify_all();
        return {};
    }

    SystemStatus reset() override {
        if (auto code = faults_.take(SimSync::kResetEvent)) return errors::failure(*code);
        std::lock_guard<std::mutex> g(kernel_->mutex);
        signalled_ = false;
        return {};
    }

    bool poll(base::TimePoint) override { return signalled_; }
    // A manual-reset event stays set and lets further waits through until reset(); an auto-reset
    // event is used up by the one wait it satisfied.
    void consume() override {
        if (!manual_reset_) signalled_ = false;
    }

private:
    Faults& faults_;
    const bool manual_reset_;
    bool signalled_;
};

// A synchronization (auto-reset) timer, as the system creates one without the manual-reset flag.
class SimTimer final : public WaitableTimer, public SimWaitable {
public:
    SimTimer(std::shared_ptr<Kernel> kernel, Faults& faults, base::Clock& clock)
        : SimWaitable(std::move(kernel)), faults_(faults), clock_(clock) {}

    SystemStatus arm(base::Duration due, base::Duration period) override {
        if (auto code = faults_.take(SimSync::kArmTimer)) return errors::failure(*code);
        if (due < base::Duration::zero() || period < base::Duration::zero()) {
            return errors::failure(errors::kInvalidParameter);
        }
        std::lock_guard<std::mutex> g(kernel_->mutex);
        // Setting a timer makes it non-signalled, as SetWaitableTimer does.
        signalled_ = false;
        due_ = clock_.deadline_after(due);
        period_ = period;
        kernel_->changed.notify_all();
        return {};
    }

    SystemStatus cancel() override {
        if (auto code = faults_.take(SimSync::kCancelTimer)) return errors::failure(*code);
        std::lock_guard<std::mutex> g(kernel_->mutex);
        // Stops future expiries but leaves signalled_ alone: an expiry that a poll already noted
        // can still satisfy a wait.
        due_.reset();
        return {};
    }

    bool poll(base::TimePoint now) override {
        if (due_ && now >= *due_) {
            signalled_ = true;
            if (period_ > base::Duration::zero()) {
                // Expiries missed while nobody looked coalesce into the one signal.
                const auto missed = (now - *due_) / period_;
                *due_ += period_ * (missed + 1);
            } else {
                due_.reset();
            }
        }
        return signalled_;
    }

    void consume() override { signalled_ = false; }
    std::optional<base::TimePoint> next_due() const override { return due_; }

private:
    Faults& faults_;
    base::Clock& clock_;
    bool signalled_ = false;
    std::optional<base::TimePoint> due_;
    base::Duration period_{0};
};

}  // namespace

SimSync::SimSync(base::Clock& clock, Faults& faults, bool high_resolution_timer)
    : clock_(clock),
      faults_(faults),
      high_resolution_timer_(high_resolution_timer),
      kernel_(std::make_shared<Kernel>()) {}

SimSync::~SimSync() = default;

SystemResult<std::shared_ptr<Event>> SimSync::create_event(bool manual_reset, bool initially_set) {
    if (auto code = faults_.take(kCreateEvent)) return errors::failure(*code);
    return std::make_shared<SimEvent>(kernel_, faults_, manual_reset, initially_set);
}

SystemResult<std::shared_ptr<WaitableTimer>> SimSync::create_waitable_timer(bool high_resolution) {
    if (high_resolution && !high_resolution_timer()) return errors::failure(errors::kInvalidParameter);
    if (auto code = faults_.take(kCreateTimer)) return errors::failure(*code);
    return std::make_shared<SimTimer>(kernel_, faults_, clock_);
}

WaitOutcome SimSync::wait_any(std::span<Waitable* const> handles, std::optional<base::Duration> timeout) {
    if (auto code = faults_.take(kWaitAny)) return WaitOutcome::failed(describe_system_error(*code));
    if (handles.empty() || handles.size() > kMaxWaitObjects) {
        return WaitOutcome::failed(describe_system_error(errors::kInvalidParameter));
    }
    std::vector<SimWaitable*> objects;
    objects.reserve(handles.size());
    for (Waitable* handle : handles) {
        // A null handle and one that is not a SimWaitable both give null here and are refused as
        // invalid handles.
        auto* object = dynamic_cast<SimWaitable*>(handle);
        if (object == nullptr || object->kernel() != kernel_.get()) {
            return WaitOutcome::failed(describe_system_error(errors::kInvalidHandle));
        }
        objects.push_back(object);
    }

    std::unique_lock<std::mutex> lock(kernel_->mutex);
    // The time-out starts once the lock is held. A negative one counts as zero, and none becomes
    // the maximum time point, which stands for waiting without limit.
    const base::TimePoint deadline =
        timeout ? clock_.deadline_after(std::max(*timeout, base::Duration::zero())) : base::TimePoint::max();
    std::optional<std::size_t> hit;
    const auto ready = [&] {
        hit.reset();
        const base::TimePoint now = clock_.now();
        // Every object is brought up to date, but the lowest signalled index wins.
        for (std::size_t i = 0; i < objects.size(); ++i) {
            // poll() stands left of && so that it also runs after a hit. With objects 1 and 2
            // signalled, hit is 1, and 2 stays signalled for a later wait.
            if (objects[i]->poll(now) && !hit) hit = i;
        }
        return hit.has_value();
    };

    for (;;) {
        // Tested before the deadline, so a zero time-out still takes an object that is signalled
        // already.
        if (ready()) break;
        if (clock_.now() >= deadline) return WaitOutcome::timed_out();
        base::TimePoint wake = deadline;
        for (const SimWaitable* object : objects) {
            if (auto due = object->next_due()) wake = std::min(wake, *due);
        }
        if (wake == base::TimePoint::max()) {
            base::Clock::wait(lock, kernel_->changed, ready);
        } else {
            clock_.wait_until(lock, kernel_->changed, wake, ready);
        }
    }
    // Still under the lock that ready() ran with, so no second waiter can take the same auto-reset
    // signal in between.
    objects[*hit]->consume();
    return WaitOutcome::signalled(*hit);
}

}  // namespace ostrelle::platform::sim
