// Accessors for the 196-byte CommonData block at its fixed offsets. The block is shared with a
// user-mode client that reads and writes it concurrently, so every field is accessed with a
// single atomic operation of its own width (release stores, acquire loads); request_flags changes
// only by locked OR and AND.
#pragma once

#include <cstdint>

#include "core/wave_format.h"
#include "lumaduct/channel_contract.h"

namespace lumaduct::core {

// The block as a structure, for readers that want names (the layout check pins it to the
// contract's offsets). Packed: client_data_address sits at offset 172.
#pragma pack(push, 1)
struct CommonDataLayout {
    // Puts request_flags at offset 52; the reserved members exist to hold the fixed offsets and
    // must keep their sizes.
    std::uint8_t reserved0[52];
    std::uint32_t request_flags;
    std::uint32_t sample_rate;
    std::uint32_t bits_per_sample;
    std::uint32_t channels;
    std::uint32_t container_bytes;
    std::uint32_t channel_mask;
    std::uint32_t data_buffer_bytes;
    std::uint32_t client_buffer_frames;
    std::uint8_t stream_present;
    // Fills up the word that the one-byte flag at 84 begins, so reserved2 starts at 88.
    std::uint8_t reserved1[3];
    std::uint32_t reserved2;
    std::uint32_t endpoint_packet_errors;
    std::uint32_t stream_flags;
    // Takes offsets 100 to 139, which puts ks_state at 140.
    WaveFormatExtensible stream_format;
    std::uint32_t ks_state;
    std::uint32_t buffer_frames;
    std::uint32_t client_free_frames;
    // Offset 152 is a multiple of 8, so in a block that is itself 8-byte aligned a single 64-bit
    // atomic access can cover it.
    std::uint64_t total_frames;
    std::uint32_t stream_position;
    std::uint32_t reserved_counter;
    std::uint32_t stream_packet_errors;
    // 172 is not a multiple of 8; without the packing the compiler would insert four bytes here
    // and move every later field.
    std::uint64_t client_data_address;
    std::uint32_t client_write_frame;
    std::uint32_t client_write_byte;
    std::uint32_t reply_status;
    std::uint8_t connected;
    // Brings the size from 193 to the full 196 bytes.
    std::uint8_t reserved3[3];
};
#pragma pack(pop)

// A view that does not own the block: copies refer to the same memory, which must outlive them and
// be suitably aligned. Each access is atomic for its own field only, so values read by separate
// calls may come from different moments. Values loaded from the block are returned unchecked, and
// since the client can write them at any time, a caller should load once, then check and use that
// copy.
class CommonDataView {
public:
    explicit CommonDataView(void* base) : base_(static_cast<std::uint8_t*>(base)) {}

    void* base() const { return base_; }

    std::uint32_t request_flags() const { return load32(channel::common_data::kRequestFlags); }
    void set_request_flags(std::uint32_t bits) {
        // A locked OR keeps bits that the other side changes at the same moment, which a separate
        // load and store could lose. With 0x1 present, setting 0x4 gives 0x5.
        __atomic_fetch_or(word(channel::common_data::kRequestFlags), bits, __ATOMIC_SEQ_CST);
    }
    void clear_request_flags(std::uint32_t bits) {
        // Only the given bits are dropped: clearing 0x1 from 0x5 leaves 0x4, along with anything
        // raised meanwhile.
        __atomic_fetch_and(word(channel::common_data::kRequestFlags), ~bits, __ATOMIC_SEQ_CST);
    }

    struct Format {
        std::uint32_t sample_rate, bits_per_sample, channels, container_bytes, channel_mask;
    };
    Format published_format() const {
        using namespace channel::common_data;
        // Five separate loads, made left to right as a braced list guarantees. If a publish runs
        // at the same time, the result can mix old and new fields.
        return {load32(kSampleRate), load32(kBitsPerSample), load32(kChannels), load32(kContainerBytes),
                load32(kChannelMask)};
    }
    void publish_format(const Format& f) {
        using namespace channel::common_data;
        // The mask is stored last, so a reader that has loaded the new mask will find the other
        // four values in its later loads.
        store32(kSampleRate, f.sample_rate);
        store32(kBitsPerSample, f.bits_per_sample);
        store32(kChannels, f.channels);
        store32(kContainerBytes, f.container_bytes);
        store32(kChannelMask, f.channel_mask);
    }
    // Replaces the mask alone; the other four published values stay as they are.
    void set_channel_mask(std::uint32_t v) { store32(channel::common_data::kChannelMask, v); }

    std::uint32_t data_buffer_bytes() const { return load32(channel::common_data::kDataBufferBytes); }
    void set_data_buffer_bytes(std::uint32_t v) { store32(channel::common_data::kDataBufferBytes, v); }
    std::uint32_t client_buffer_frames() const { return load32(channel::common_data::kClientBufferFrames); }
    void set_client_buffer_frames(std::uint32_t v) { store32(channel::common_data::kClientBufferFrames, v); }

    // Any nonzero byte counts as true, while the setter writes only 1 or 0.
    bool stream_present() const { return load8(channel::common_data::kStreamPresent) != 0; }
    void set_stream_present(bool v) { store8(channel::common_data::kStreamPresent, v ? 1 : 0); }

    std::uint32_t endpoint_packet_errors() const { return load32(channel::common_data::kEndpointPacketErrors); }
    void set_endpoint_packet_errors(std::uint32_t v) { store32(channel::common_data::kEndpointPacketErrors, v); }

    std::uint32_t stream_flags() const { return load32(channel::common_data::kStreamFlags); }
    // Adds flags to those already there; nothing but reset_stream_flags takes them away.
    void set_stream_flags(std::uint32_t bits) {
        __atomic_fetch_or(word(channel::common_data::kStreamFlags), bits, __ATOMIC_SEQ_CST);
    }
    // A plain store, unlike the OR above: it also wipes a flag raised just before it.
    void reset_stream_flags() { store32(channel::common_data::kStreamFlags, 0); }

    // The 40-byte stream format, copied as ten 32-bit words.
    WaveFormat stream_format() const {
        // The words are gathered in a local array first, so the returned structure is a private
        // copy that later client writes cannot change. Each word is whole, but the ten are not
        // read as one unit. WaveFormat must be exactly 40 bytes to match the array.
        std::uint32_t words[10];
        for (std::uint32_t i = 0; i < 10; ++i) words[i] = load32(channel::common_data::kStreamFormat + 4 * i);
        WaveFormat f;
        copy_bytes(&f, words, sizeof f);
        return f;
    }
    void set_stream_format(const WaveFormat& f) {
        std::uint32_t words[10];
        copy_bytes(words, &f, sizeof f);
        // Stored in ascending order, so the word that holds the format tag goes out first.
        for (std::uint32_t i = 0; i < 10; ++i) store32(channel::common_data::kStreamFormat + 4 * i, words[i]);
    }
    // The format tag is the low half of the first word.
    void clear_stream_format_tag() {
        // The upper half of the word, the channel count, is kept: 0x0002FFFE becomes 0x00020000.
        // The load and the store are separate steps, so a write to this word between them would be
        // overwritten.
        const std::uint32_t first = load32(channel::common_data::kStreamFormat);
        store32(channel::common_data::kStreamFormat, first & 0xFFFF0000u);
    }

    std::uint32_t ks_state() const { return load32(channel::common_data::kKsState); }
    void set_ks_state(std::uint32_t v) { store32(channel::common_data::kKsState, v); }
    std::uint32_t buffer_frames() const { return load32(channel::common_data::kBufferFrames); }
    void set_buffer_frames(std::uint32_t v) { store32(channel::common_data::kBufferFrames, v); }
    std::uint32_t client_free_frames() const { return load32(channel::common_data::kClientFreeFrames); }
    void set_client_free_frames(std::uint32_t v) { store32(channel::common_data::kClientFreeFrames, v); }

    std::uint64_t total_frames() const {
        // One 64-bit load, so the count is never put together from halves of two different values.
        return __atomic_load_n(reinterpret_cast<std::uint64_t*>(base_ + channel::common_data::kTotalFrames),
                               __ATOMIC_ACQUIRE);
    }
    void set_total_frames(std::uint64_t v) {
        __atomic_store_n(reinterpret_cast<std::uint64_t*>(base_ + channel::common_data::kTotalFrames), v,
                         __ATOMIC_RELEASE);
    }

    std::uint32_t stream_position() const { return load32(channel::common_data::kStreamPosition); }
    void set_stream_position(std::uint32_t v) { store32(channel::common_data::kStreamPosition, v); }
    std::uint32_t reserved_counter() const { return load32(channel::common_data::kReservedCounter); }
    void set_reserved_counter(std::uint32_t v) { store32(channel::common_data::kReservedCounter, v); }
    std::uint32_t stream_packet_errors() const { return load32(channel::common_data::kStreamPacketErrors); }
    void set_stream_packet_errors(std::uint32_t v) { store32(channel::common_data::kStreamPacketErrors, v); }

    // Offset 172 is only 4-byte aligned: the address is kept as two 32-bit halves, low first.
    std::uint64_t client_data_address() const {
        // For 0x00007FF612340000 the low word is 0x12340000 and the high word 0x00007FF6. The two
        // loads are separate, so a read during an update can pair halves of different addresses.
        const std::uint64_t low = load32(channel::common_data::kClientDataAddress);
        const std::uint64_t high = load32(channel::common_data::kClientDataAddress + 4);
        return (high << 32) | low;
    }
    void set_client_data_address(std::uint64_t v) {
        // The cast keeps the low 32 bits; the shift on the next line supplies the rest.
        store32(channel::common_data::kClientDataAddress, static_cast<std::uint32_t>(v));
        store32(channel::common_data::kClientDataAddress + 4, static_cast<std::uint32_t>(v >> 32));
    }

    std::uint32_t client_write_frame() const { return load32(channel::common_data::kClientWriteFrame); }
    void set_client_write_frame(std::uint32_t v) { store32(channel::common_data::kClientWriteFrame, v); }
    std::uint32_t client_write_byte() const { return load32(channel::common_data::kClientWriteByte); }
    void set_client_write_byte(std::uint32_t v) { store32(channel::common_data::kClientWriteByte, v); }
    // The address the system's audio engine reads as the stream's position register.
    void* client_write_byte_address() const { return base_ + channel::common_data::kClientWriteByte; }

    std::uint32_t reply_status() const { return load32(channel::common_data::kReplyStatus); }
    void set_reply_status(std::uint32_t v) { store32(channel::common_data::kReplyStatus, v); }

    bool connected() const { return load8(channel::common_data::kConnected) != 0; }
    void set_connected(bool v) { store8(channel::common_data::kConnected, v ? 1 : 0); }

private:
    // The offset must be a multiple of 4 for the access to be a single atomic one.
    std::uint32_t* word(std::uint32_t offset) const { return reinterpret_cast<std::uint32_t*>(base_ + offset); }
    // Acquire pairs with the release in store32: a reader that sees a stored value also sees what
    // the writer wrote before it.
    std::uint32_t load32(std::uint32_t offset) const { return __atomic_load_n(word(offset), __ATOMIC_ACQUIRE); }
    void store32(std::uint32_t offset, std::uint32_t v) { __atomic_store_n(word(offset), v, __ATOMIC_RELEASE); }
    std::uint8_t load8(std::uint32_t offset) const { return __atomic_load_n(base_ + offset, __ATOMIC_ACQUIRE); }
    void store8(std::uint32_t offset, std::uint8_t v) { __atomic_store_n(base_ + offset, v, __ATOMIC_RELEASE); }

    std::uint8_t* base_;
};

}  // namespace lumaduct::core
