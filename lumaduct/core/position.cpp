/*
 * Works out and checks buffer sizes and the register accuracy in whole frames, keeping no state.
 */
#include "core/position.h"

namespace lumaduct::core {

StreamBufferSize stream_buffer_size(std::uint64_t requested, std::uint32_t block_align,
                                    std::uint32_t client_buffer_frames, std::uint64_t data_buffer_bytes) {
    if (block_align == 0 || requested < block_align) return {STATUS_UNSUCCESSFUL, 0};
    std::uint64_t size = round_up_to_frames(requested, block_align);
    if (size > data_buffer_bytes) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    const std::uint64_t client = frames_to_bytes(client_buffer_frames, block_align);
    // The client's size can only raise the result, hence the second limit check below.
    if (client > size) size = client;
    if (size > data_buffer_bytes) return {STATUS_INSUFFICIENT_RESOURCES, 0};
    return {STATUS_SUCCESS, size};
}

NtStatus check_notification_request(std::uint32_t count, std::uint64_t requested, std::uint32_t block_align) {
    if (count != 1 && count != 2) return STATUS_INVALID_PARAMETER;
    if (requested % count != 0) return STATUS_INVALID_PARAMETER;
    // Each period must hold a frame: with 4-byte frames, 4 bytes split in 2 leave 2 and fail.
    if (block_align == 0 || round_up_to_frames(requested, block_align) / count < block_align) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

std::uint32_t position_register_accuracy(std::uint32_t avg_bytes_per_sec, std::uint32_t block_align) {
    const std::uint32_t per_ms = avg_bytes_per_sec / 1000;
    if (block_align == 0) return per_ms;
    // With 12-byte frames, 529200 bytes per second give 529, then 528.
    return per_ms / block_align * block_align;
}

}  // namespace lumaduct::core
