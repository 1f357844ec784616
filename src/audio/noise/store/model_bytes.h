// Plain model bytes in a buffer that overwrites its whole capacity with zeros before releasing it,
// on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrelle::audio::noise {

// Where the buffers' memory comes from; tests install one that checks what is given back.
class ModelBytesAllocator {
public:
    virtual ~ModelBytesAllocator() = default;
    virtual void* allocate(std::size_t size) = 0;
    virtual void release(void* data, std::size_t size) = 0;
};

// Installs `allocator` for buffers made from now on (null: the heap) and returns the previous one.
// Each buffer keeps the allocator it was made with.
ModelBytesAllocator* set_model_bytes_allocator(ModelBytesAllocator* allocator);

class ModelBytes {
public:
    ModelBytes() = default;
    explicit ModelBytes(std::size_t size);
    ~ModelBytes() { wipe_and_release(); }
    ModelBytes(ModelBytes&& other) noexcept;
    ModelBytes& operator=(ModelBytes&& other) noexcept;
    ModelBytes(const ModelBytes&) = delete;
    ModelBytes& operator=(const ModelBytes&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::span<std::uint8_t> bytes() { return {data_, size_}; }

    // Zero the capacity and give it back now.
    void wipe_and_release();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    ModelBytesAllocator* allocator_ = nullptr;
};

}  // namespace ostrelle::audio::noise
