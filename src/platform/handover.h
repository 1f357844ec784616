// A lock-free hand-over of values from one real-time producer (a capture callback, the DSP frame)
// to one consumer thread, with a wake-up. try_send() copies the value into a bounded single-
// producer single-consumer queue whose storage is made once, then rings the consumer's Doorbell:
// it never blocks, never takes a lock and never allocates. The consumer drains with try_recv()
// and sleeps in wait_until() between batches.
//
// The Doorbell is shared by both ends (and may be shared with other hand-overs or rings into the
// same consumer), so it outlives every ring. Values must be trivially copyable: handing one over
// copies bytes and frees nothing on either side.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/ring.h"
#include "platform/doorbell.h"

namespace ostrelle::platform {

namespace detail {

template <class T>
struct HandoverCore {
    HandoverCore(std::size_t capacity, std::shared_ptr<Doorbell> doorbell)
        : queue(capacity), bell(std::move(doorbell)) {}

    base::detail::SpscRingCore<T> queue;
    std::shared_ptr<Doorbell> bell;
};

}  // namespace detail

template <class T>
class HandoverSender {
public:
    HandoverSender() = default;
    explicit HandoverSender(std::shared_ptr<detail::HandoverCore<T>> core) : core_(std::move(core)) {}
    HandoverSender(HandoverSender&&) noexcept = default;
    HandoverSender& operator=(HandoverSender&&) noexcept = default;
    HandoverSender(const HandoverSender&) = delete;
    HandoverSender& operator=(const HandoverSender&) = delete;

    explicit operator bool() const { return core_ != nullptr; }

    // Room for one more value now (the consumer may make more); lets a producer skip building a
    // value that would be refused.
    bool has_room() const { return core_->queue.free_space() > 0; }

    // Queues a copy of `value` and rings the consumer. False, with nothing queued and no ring, when
    // the queue is full: the consumer is behind, and the producer decides what that costs.
    bool try_send(const T& value) {
        if (core_->queue.push(std::span<const T>(&value, 1)) == 0) return false;
        core_->bell->ring();
        return true;
    }

private:
    std::shared_ptr<detail::HandoverCore<T>> core_;
};

template <class T>
class HandoverReceiver {
public:
    HandoverReceiver() = default;
    explicit HandoverReceiver(std::shared_ptr<detail::HandoverCore<T>> core) : core_(std::move(core)) {}
    HandoverReceiver(HandoverReceiver&&) noexcept = default;
    HandoverReceiver& operator=(HandoverReceiver&&) noexcept = default;
    HandoverReceiver(const HandoverReceiver&) = delete;
    HandoverReceiver& operator=(const HandoverReceiver&) = delete;

    explicit operator bool() const { return core_ != nullptr; }

    // The oldest queued value, or nothing.
    std::optional<T> try_recv() {
        T value;
        if (core_->queue.pop(std::span<T>(&value, 1)) == 0) return std::nullopt;
        return value;
    }
    // Values queued now (more may arrive as the producer sends).
    std::size_t available() const { return core_->queue.available(); }

    // Sleeps until the bell has been rung since the last wait (a value may be waiting; drain with
    // try_recv) or until `deadline` by `clock`; false on time-out.
    bool wait_until(base::Clock& clock, base::TimePoint deadline) { return core_->bell->wait_until(clock, deadline); }
    bool wait_for(base::Clock& clock, base::Duration timeout) { return core_->bell->wait_for(clock, timeout); }

    // The consumer's bell, for waiting on it together with other sources that ring it.
    Doorbell& bell() { return *core_->bell; }
    const std::shared_ptr<Doorbell>& shared_bell() const { return core_->bell; }

private:
    std::shared_ptr<detail::HandoverCore<T>> core_;
};

template <class T>
struct Handover {
    HandoverSender<T> sender;
    HandoverReceiver<T> receiver;
};

// A hand-over of up to `capacity` queued values (at least 1), ringing `bell` on every send.
template <class T>
Handover<T> make_handover(std::size_t capacity, std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>()) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                  "values crossing a real-time path must copy as bytes");
    auto core = std::make_shared<detail::HandoverCore<T>>(capacity, std::move(bell));
    return Handover<T>{HandoverSender<T>(core), HandoverReceiver<T>(std::move(core))};
}

}  // namespace ostrelle::platform
