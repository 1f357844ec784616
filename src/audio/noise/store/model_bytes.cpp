/*
 * Keeps plain model bytes in a move-only buffer that is zeroed before its memory goes back. The
 * constructor takes whichever allocator is installed at that moment and the buffer carries it
 * along through moves, so swapping allocators does not affect buffers already made. A null data_
 * marks a buffer that was moved from or released, which makes a second release harmless.
 */
#include "audio/noise/store/model_bytes.h"

#include <atomic>
#include <new>
#include <utility>

#include <sodium.h>

namespace ostrelle::audio::noise {

namespace {

class HeapAllocator final : public ModelBytesAllocator {
public:
    void* allocate(std::size_t size) override { return ::operator new(size); }
    void release(void* data, std::size_t) override { ::operator delete(data); }
};

HeapAllocator heap;
std::atomic<ModelBytesAllocator*> current{&heap};

}  // namespace

ModelBytesAllocator* set_model_bytes_allocator(ModelBytesAllocator* allocator) {
    ModelBytesAllocator* previous = current.exchange(allocator != nullptr ? allocator : &heap);
    // The heap is reported as null, so a caller can hand the result back to this function to
    // restore the earlier state.
    return previous == &heap ? nullptr : previous;
}

ModelBytes::ModelBytes(std::size_t size) : size_(size), allocator_(current.load()) {
    // At least one byte, so an empty buffer still goes through the allocator like any other.
    data_ = static_cast<std::uint8_t*>(allocator_->allocate(size == 0 ? 1 : size));
}

ModelBytes::ModelBytes(ModelBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      allocator_(std::exchange(other.allocator_, nullptr)) {}

ModelBytes& ModelBytes::operator=(ModelBytes&& other) noexcept {
    if (this != &other) {
        wipe_and_release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        allocator_ = std::exchange(other.allocator_, nullptr);
    }
    return *this;
}

void ModelBytes::wipe_and_release() {
    if (data_ == nullptr) return;
    // Must mirror the constructor's rounding: an empty buffer was allocated with 1 byte, so 1 byte
    // is wiped and reported to the allocator.
    const std::size_t capacity = size_ == 0 ? 1 : size_;
    sodium_memzero(data_, capacity);
    allocator_->release(data_, capacity);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace ostrelle::audio::noise
