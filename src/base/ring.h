// Lock-free single-producer single-consumer rings of samples. Each ring has exactly one producer
// end and one consumer end (move-only), so the single-writer rule is kept by the types. After
// construction nothing allocates; every operation is wait-free.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace ostrelle::base {

// 100 ms at 48 kHz: the capacity of the capture and processed rings.
inline constexpr std::size_t kSampleRingCapacity = 4800;

namespace detail {

template <class T>
class SpscRingCore {
public:
    explicit SpscRingCore(std::size_t capacity)
        : capacity_(std::max<std::size_t>(capacity, 1)), buffer_(std::make_unique<T[]>(capacity_)) {}

    std::size_t capacity() const { return capacity_; }

    // Producer side. Takes as many samples from the front of `in` as fit; the rest (the newest)
    // are dropped. Returns how many were taken.
    std::size_t push(std::span<const T> in) {
        const std::uint64_t write = write_.load(std::memory_order_relaxed);
        const std::uint64_t read = read_.load(std::memory_order_acquire);
        const std::size_t free = capacity_ - static_cast<std::size_t>(write - read);
        const std::size_t n = std::min(free, in.size());
        if (n == 0) return 0;
        const std::size_t start = static_cast<std::size_t>(write % capacity_);
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy_n(in.data(), first, buffer_.get() + start);
        std::copy_n(in.data() + first, n - first, buffer_.get());
        write_.store(write + n, std::memory_order_release);
        return n;
    }

    std::size_t free_space() const {
        const std::uint64_t write = write_.load(std::memory_order_relaxed);
        const std::uint64_t read = read_.load(std::memory_order_acquire);
        return capacity_ - static_cast<std::size_t>(write - read);
    }

    // Consumer side. Fills the front of `out` with the oldest samples; returns how many.
    std::size_t pop(std::span<T> out) {
        const std::uint64_t read = read_.load(std::memory_order_relaxed);
        const std::uint64_t write = write_.load(std::memory_order_acquire);
        const std::size_t n = std::min(static_cast<std::size_t>(write - read), out.size());
        if (n == 0) return 0;
        const std::size_t start = static_cast<std::size_t>(read % capacity_);
        const std::size_t first = std::min(n, capacity_ - start);
        std::copy_n(buffer_.get() + start, first, out.data());
        std::copy_n(buffer_.get(), n - first, out.data() + first);
        read_.store(read + n, std::memory_order_release);
        return n;
    }

    std::size_t available() const {
        const std::uint64_t read = read_.load(std::memory_order_relaxed);
        const std::uint64_t write = write_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(write - read);
    }

    // Consumer side: drops everything queued now; returns how many samples that was.
    std::size_t discard() {
        const std::uint64_t read = read_.load(std::memory_order_relaxed);
        const std::uint64_t write = write_.load(std::memory_order_acquire);
        read_.store(write, std::memory_order_release);
        return static_cast<std::size_t>(write - read);
    }

private:
    // 64-bit running counts: at 48 kHz they do not wrap for millions of years, so the index is
    // count % capacity for any capacity, not only powers of two.
    const std::size_t capacity_;
    std::unique_ptr<T[]> buffer_;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace detail

template <class T>
class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<detail::SpscRingCore<T>> core) : core_(std::move(core)) {}
    RingProducer(RingProducer&&) noexcept = default;
    RingProducer& operator=(RingProducer&&) noexcept = default;
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    explicit operator bool() const { return core_ != nullptr; }
    std::size_t capacity() const { return core_->capacity(); }
    // Takes what fits; a full ring drops the newest samples. Returns how many were taken.
    std::size_t push(std::span<const T> samples) { return core_->push(samples); }
    // Room for this many samples now (more may appear as the consumer reads).
    std::size_t free_space() const { return core_->free_space(); }

private:
    std::shared_ptr<detail::SpscRingCore<T>> core_;
};

template <class T>
class RingConsumer {
public:
    RingConsumer() = default;
    explicit RingConsumer(std::shared_ptr<detail::SpscRingCore<T>> core) : core_(std::move(core)) {}
    RingConsumer(RingConsumer&&) noexcept = default;
    RingConsumer& operator=(RingConsumer&&) noexcept = default;
    RingConsumer(const RingConsumer&) = delete;
    RingConsumer& operator=(const RingConsumer&) = delete;

    explicit operator bool() const { return core_ != nullptr; }
    std::size_t capacity() const { return core_->capacity(); }
    // Takes up to out.size() of the oldest samples; returns how many.
    std::size_t pop(std::span<T> out) { return core_->pop(out); }
    // Samples queued now (more may appear as the producer writes).
    std::size_t available() const { return core_->available(); }
    std::size_t discard() { return core_->discard(); }

private:
    std::shared_ptr<detail::SpscRingCore<T>> core_;
};

template <class T>
struct RingEnds {
    RingProducer<T> producer;
    RingConsumer<T> consumer;
};

// A new ring of `capacity` elements (at least 1), as its two ends.
template <class T>
RingEnds<T> make_ring(std::size_t capacity) {
    auto core = std::make_shared<detail::SpscRingCore<T>>(capacity);
    return RingEnds<T>{RingProducer<T>(core), RingConsumer<T>(std::move(core))};
}

using SampleRing = RingEnds<std::int16_t>;
using SampleProducer = RingProducer<std::int16_t>;
using SampleConsumer = RingConsumer<std::int16_t>;
using FloatRing = RingEnds<float>;
using FloatProducer = RingProducer<float>;
using FloatConsumer = RingConsumer<float>;

inline SampleRing make_sample_ring(std::size_t capacity = kSampleRingCapacity) {
    return make_ring<std::int16_t>(capacity);
}
inline FloatRing make_float_ring(std::size_t capacity) {
    return make_ring<float>(capacity);
}

}  // namespace ostrelle::base
