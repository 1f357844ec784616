// The guide's own WAV reader: only what its recordings are (48 kHz mono 16-bit PCM), chunk
// arithmetic in 64 bits so that no length can reach past the buffer. Its own library, so that the
// fuzzer needs nothing else.
#include <cstring>
#include <optional>

#include "guide/processing.h"
#include "guide/recording.h"

namespace ostrelle::guide {

namespace {

// Little-endian, as WAV requires, whatever the host's byte order. There is no bounds check: the
// caller must have made sure that the bytes exist.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

base::Result<std::vector<std::int16_t>> decode_guide_wav(std::span<const std::uint8_t> bytes) {
    // The minimum size also makes the tag reads at offsets 0 and 8 valid.
    if (bytes.size() < kWavHeaderBytes || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
        return base::fail("Expected a RIFF/WAVE file");
    }
    struct Format {
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
    };
    std::optional<Format> format;
    std::optional<std::span<const std::uint8_t>> data;
    const std::uint64_t size = bytes.size();
    // The first chunk follows "RIFF", the four-byte size, which is not checked, and "WAVE".
    std::uint64_t at = 12;
    while (at + 8 <= size) {
        const std::uint64_t length = read_u32(bytes, at + 4);
        const std::uint64_t body = at + 8;
        // This test must come before subspan, which does not check its range.
        if (body + length > size) return base::fail("Invalid WAV chunk length");
        const auto chunk = bytes.subspan(body, length);
        if (tag_at(bytes, at, "fmt ")) {
            // The fields read below end at byte 16 of the chunk.
            if (length < 16) return base::fail("Invalid WAV fmt chunk");
            if (read_u16(chunk, 0) != 1) return base::fail("Only PCM WAV is supported");
            format = Format{read_u16(chunk, 2), read_u32(chunk, 4), read_u16(chunk, 14)};
        } else if (tag_at(bytes, at, "data")) {
            data = chunk;
        }
        // Chunks are padded to even length: a 5-byte body at 20 puts the next header at 26. Even
        // an empty chunk advances by its 8-byte header, so the loop ends.
        at = body + length + (length & 1);
    }
    // Checked after the walk, so the fmt and data chunks may come in either order.
    if (!format || format->rate != 48000 || format->channels != 1 || format->bits != 16) {
        return base::fail("Expected 48 kHz mono 16-bit WAV");
    }
    if (!data) return base::fail("WAV data chunk missing");
    // An odd last byte is dropped, and an empty data chunk gives an empty result, not an error.
    std::vector<std::int16_t> samples(data->size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(read_u16(*data, 2 * i));
    return samples;
}

}  // namespace ostrelle::guide
