// Multi-producer single-consumer channels, unbounded or bounded, with select over several
// receivers and one-shot reply channels. A channel is disconnected when its last Sender or its
// Receiver is gone: sends then give the value back, receives drain what is queued and then fail.
// Every timed wait goes through a Clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace ostrelle::base {

enum class RecvError { Empty, Disconnected, TimedOut };

inline std::string_view describe(RecvError error) {
    switch (error) {
        case RecvError::Empty:
            return "receiving on an empty channel";
        case RecvError::Disconnected:
            return "receiving on a closed channel";
        case RecvError::TimedOut:
            return "timed out waiting on channel";
    }
    return "channel error";
}

// The receiver is gone; the value comes back to the sender.
template <class T>
struct SendError {
    T value;
};

enum class TrySendErrorKind { Full, Disconnected };

template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;

    bool is_full() const { return kind == TrySendErrorKind::Full; }
    bool is_disconnected() const { return kind == TrySendErrorKind::Disconnected; }
};

namespace detail {

struct SelectSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool notified = false;
};

class Selectable {
public:
    virtual ~Selectable() = default;
    // A value is queued, or no sender is left: a receive would not block.
    virtual bool ready() = 0;
    virtual void watch(SelectSignal* signal) = 0;
    virtual void unwatch(SelectSignal* signal) = 0;
};

// Bounded channels keep their values in slots made once, so a try_send on a bounded channel
// allocates nothing beyond what T itself does. It still takes the channel's lock and each select
// watcher's: real-time code hands values over with base/handover.h instead.
template <class T>
class ChannelQueue {
public:
    explicit ChannelQueue(std::size_t capacity = 0) : slots_(capacity) {}

    bool bounded() const { return !slots_.empty(); }
    std::size_t size() const { return bounded() ? count_ : unbounded_.size(); }
    bool empty() const { return size() == 0; }
    bool full() const { return bounded() && count_ == slots_.size(); }

    void push(T&& value) {
        if (!bounded()) {
            unbounded_.push_back(std::move(value));
            return;
        }
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }

    T pop() {
        if (!bounded()) {
            T value = std::move(unbounded_.front());
            unbounded_.pop_front();
            return value;
        }
        std::optional<T>& slot = slots_[head_];
        T value = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return value;
    }

private:
    std::deque<T> unbounded_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

template <class T>
class ChannelState final : public Selectable {
public:
    explicit ChannelState(std::size_t capacity) : queue(capacity) {}

    bool ready() override {
        std::lock_guard<std::mutex> g(mutex);
        return !queue.empty() || senders == 0;
    }
    void watch(SelectSignal* signal) override {
        std::lock_guard<std::mutex> g(mutex);
        watchers.push_back(signal);
    }
    void unwatch(SelectSignal* signal) override {
        std::lock_guard<std::mutex> g(mutex);
        watchers.erase(std::find(watchers.begin(), watchers.end(), signal));
    }

    // With `mutex` held: something changed that a receive or a select waits for.
    void notify_receiver() {
        queued.store(queue.size(), std::memory_order_release);
        if (senders == 0) closed.store(true, std::memory_order_release);
        not_empty.notify_all();
        for (SelectSignal* w : watchers) {
            std::lock_guard<std::mutex> g(w->mutex);
            w->notified = true;
            w->cv.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    ChannelQueue<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::vector<SelectSignal*> watchers;
    // Mirrors of the queue's size and of "no sender left", read without the lock.
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> closed{false};
    // Called by senders outside the lock (Receiver::on_arrival).
    std::shared_ptr<const std::function<void()>> arrival;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard<std::mutex> g(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) *this = Sender(other);
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting for room on a full bounded channel. Gives the value back when the
    // receiver is gone (also while waiting).
    tl::expected<void, SendError<T>> send(T value) {
        // The value to give back is held in its error from the start and handed over in place: an
        // error built on the way out made g++ suspect a moved variant of being uninitialised.
        SendError<T> back{std::move(value)};
        if (state_) {
            std::unique_lock<std::mutex> lock(state_->mutex);
            Clock::wait(lock, state_->not_full, [&] { return !state_->receiver_alive || !state_->queue.full(); });
            if (state_->receiver_alive) {
                state_->queue.push(std::move(back.value));
                state_->notify_receiver();
                auto arrival = state_->arrival;
                lock.unlock();
                if (arrival) (*arrival)();
                return {};
            }
        }
        return tl::expected<void, SendError<T>>(tl::unexpect, std::move(back));
    }

    // Queues `value` if there is room now; otherwise gives it back saying Full or Disconnected.
    tl::expected<void, TrySendError<T>> try_send(T value) {
        if (!state_) return tl::unexpected(TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)});
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->receiver_alive) {
            return tl::unexpected(TrySendError<T>{TrySendErrorKind::Disconnected, std::move(value)});
        }
        if (state_->queue.full()) return tl::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
        state_->queue.push(std::move(value));
        state_->notify_receiver();
        auto arrival = state_->arrival;
        lock.unlock();
        if (arrival) (*arrival)();
        return {};
    }

    // The receiver is gone (or this sender was moved from).
    bool is_disconnected() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> g(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void release() {
        if (!state_) return;
        std::shared_ptr<const std::function<void()>> arrival;
        {
            std::lock_guard<std::mutex> g(state_->mutex);
            if (--state_->senders == 0) {
                state_->notify_receiver();
                arrival = state_->arrival;
            }
        }
        state_.reset();
        if (arrival) (*arrival)();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest value, waiting for one. Disconnected once every sender is gone and nothing is queued.
    tl::expected<T, RecvError> recv() {
        if (!state_) return tl::unexpected(RecvError::Disconnected);
        std::unique_lock<std::mutex> lock(state_->mutex);
        Clock::wait(lock, state_->not_empty, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    // The oldest value if one is queued: Empty or Disconnected otherwise.
    tl::expected<T, RecvError> try_recv() {
        if (!state_) return tl::unexpected(RecvError::Disconnected);
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (state_->queue.empty()) {
            return tl::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
        }
        return take(lock);
    }

    // try_recv() for a thread that must never wait for a lock (a real-time loop): an empty channel
    // is seen without the lock, and a channel another thread holds at this moment counts as empty
    // (its value comes at a later call). Disconnected once every sender is gone and nothing is left.
    tl::expected<T, RecvError> poll() {
        if (!state_) return tl::unexpected(RecvError::Disconnected);
        // "closed" first: once it is seen, every value sent before it is counted in "queued".
        const bool closed = state_->closed.load(std::memory_order_acquire);
        if (state_->queued.load(std::memory_order_acquire) == 0) {
            return tl::unexpected(closed ? RecvError::Disconnected : RecvError::Empty);
        }
        std::unique_lock<std::mutex> lock(state_->mutex, std::try_to_lock);
        if (!lock.owns_lock()) return tl::unexpected(RecvError::Empty);
        return take(lock);
    }

    // Calls `hook` on a sender's thread, outside the channel's lock, after each value it queues
    // and when the last sender goes: a receiver that sleeps on something other than the channel
    // (a kernel event, a doorbell) is woken for both. It replaces the previous hook; an empty one
    // removes it.
    void on_arrival(std::function<void()> hook) {
        if (!state_) return;
        auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
        std::lock_guard<std::mutex> g(state_->mutex);
        state_->arrival = std::move(shared);
    }

    // As recv(), giving up with TimedOut at `deadline` by `clock`.
    tl::expected<T, RecvError> recv_until(Clock& clock, TimePoint deadline) {
        if (!state_) return tl::unexpected(RecvError::Disconnected);
        std::unique_lock<std::mutex> lock(state_->mutex);
        const bool ready = clock.wait_until(lock, state_->not_empty, deadline,
                                            [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!ready) return tl::unexpected(RecvError::TimedOut);
        return take(lock);
    }

    tl::expected<T, RecvError> recv_for(Clock& clock, Duration timeout) {
        return recv_until(clock, clock.deadline_after(timeout));
    }

    // Every sender is gone and nothing is left to receive.
    bool is_disconnected() const {
        if (!state_) return true;
        std::lock_guard<std::mutex> g(state_->mutex);
        return state_->senders == 0 && state_->queue.empty();
    }

    // For select(); null for a receiver that was moved from.
    std::shared_ptr<detail::Selectable> selectable() const { return state_; }

private:
    tl::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return tl::unexpected(RecvError::Disconnected);
        T value = state_->queue.pop();
        state_->queued.store(state_->queue.size(), std::memory_order_release);
        if (state_->queue.bounded()) state_->not_full.notify_one();
        return value;
    }

    void release() {
        if (!state_) return;
        ChannelQueue doomed;  // queued values die outside the lock: their destructors may send
        {
            std::lock_guard<std::mutex> g(state_->mutex);
            state_->receiver_alive = false;
            doomed = std::move(state_->queue);
            state_->queue = detail::ChannelQueue<T>();
            state_->queued.store(0, std::memory_order_release);
            state_->not_full.notify_all();
        }
        state_.reset();
    }
    using ChannelQueue = detail::ChannelQueue<T>;

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel without a bound: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` values (a capacity of 0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
    return {Sender<T>(state), Receiver<T>(state)};
}

// Waits until one of several receivers (of any value types) is ready: a value is queued or its
// senders are gone, so that its try_recv will not say Empty. Receivers are added in order; the
// lowest ready index wins.
class Select {
public:
    template <class R>
    std::size_t add(const R& receiver) {
        channels_.push_back(receiver.selectable());
        return channels_.size() - 1;
    }

    // The index of a ready receiver, or none at `deadline` by `clock`.
    std::optional<std::size_t> wait_until(Clock& clock, TimePoint deadline);
    std::optional<std::size_t> wait_for(Clock& clock, Duration timeout) {
        return wait_until(clock, clock.deadline_after(timeout));
    }
    // The index of a ready receiver now, without waiting.
    std::optional<std::size_t> try_ready() const;

private:
    std::vector<std::shared_ptr<detail::Selectable>> channels_;
};

template <class... Receivers>
std::optional<std::size_t> select_until(Clock& clock, TimePoint deadline, const Receivers&... receivers) {
    Select select;
    (select.add(receivers), ...);
    return select.wait_until(clock, deadline);
}

inline std::optional<std::size_t> Select::try_ready() const {
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        // A receiver that was moved from would say Disconnected at once.
        if (!channels_[i] || channels_[i]->ready()) return i;
    }
    return std::nullopt;
}

inline std::optional<std::size_t> Select::wait_until(Clock& clock, TimePoint deadline) {
    detail::SelectSignal signal;
    for (const auto& c : channels_) {
        if (c) c->watch(&signal);
    }
    struct Unwatch {
        const std::vector<std::shared_ptr<detail::Selectable>>& channels;
        detail::SelectSignal* signal;
        ~Unwatch() {
            for (const auto& c : channels) {
                if (c) c->unwatch(signal);
            }
        }
    } unwatch{channels_, &signal};

    // A channel notifies with its own lock held and then takes the signal's, so readiness is
    // checked without the signal's lock; clearing `notified` first means no change is missed.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(signal.mutex);
            signal.notified = false;
        }
        if (auto ready = try_ready()) return ready;
        std::unique_lock<std::mutex> lock(signal.mutex);
        if (!clock.wait_until(lock, signal.cv, deadline, [&] { return signal.notified; })) {
            lock.unlock();
            return try_ready();
        }
    }
}

// The sending end of a one-shot reply channel: used once.
template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}

    // Delivers the reply and gives up this end. The value comes back if the receiver is gone.
    tl::expected<void, SendError<T>> send(T value) && {
        Sender<T> used = std::move(inner_);
        auto sent = used.try_send(std::move(value));
        if (!sent) return tl::unexpected(SendError<T>{std::move(sent.error().value)});
        return {};
    }

    bool is_disconnected() const { return inner_.is_disconnected(); }

private:
    Sender<T> inner_;
};

// The waiting end of a one-shot reply channel. A sender dropped without sending reads as
// Disconnected.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}

    tl::expected<T, RecvError> recv() { return inner_.recv(); }
    tl::expected<T, RecvError> try_recv() { return inner_.try_recv(); }
    tl::expected<T, RecvError> recv_until(Clock& clock, TimePoint deadline) {
        return inner_.recv_until(clock, deadline);
    }
    tl::expected<T, RecvError> recv_for(Clock& clock, Duration timeout) { return inner_.recv_for(clock, timeout); }
    std::shared_ptr<detail::Selectable> selectable() const { return inner_.selectable(); }

private:
    Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [tx, rx] = bounded<T>(1);
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace ostrelle::base
