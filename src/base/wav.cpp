/*
 * Turns interleaved samples into the bytes of a RIFF/WAVE file and back, in memory or on disk.
 * Writing runs through one template, encode, which checks the format and the sizes before it emits
 * a byte; write_file opens its target only after that succeeded, so refused input leaves an
 * existing file as it was. Reading walks the chunks first, keeps views of the "fmt " and "data"
 * bodies and parses them afterwards, so the two may come in either order. Decoding copies the
 * samples, so the result does not refer to the input bytes.
 */
#include "base/wav.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/utf.h"

namespace ostrelle::base {
namespace {

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatFloat = 0x0003;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Bytes 2..15 of KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, {0000xxxx-0000-0010-8000-00AA00389B71} as
// stored; bytes 0..1 hold the format tag.
constexpr std::array<std::uint8_t, 14> kSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The span is not checked here: the caller must know that bytes at and at + 1 exist. The low byte
// comes first, so 44 AC gives 0xAC44, which is 44100.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Each byte is widened to unsigned 32 bits before its shift, because a byte promoted to int and
// shifted by 24 could reach the sign bit. Four bytes must exist from at.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
           (std::uint32_t{bytes[at + 3]} << 24);
}

// std::equal gets only the end of the tag, so the caller must ensure that tag.size() bytes exist
// from at. The cast makes the result independent of whether char is signed.
bool has_tag(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
    return std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A chunk id for messages: its four characters when printable, else its bytes in hex.
std::string chunk_name(std::span<const std::uint8_t> id) {
    // The bounds are plain ASCII from space to tilde, so "fmt " counts as printable with its
    // trailing blank, whatever the locale.
    if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; })) {
        return fmt::format("\"{}\"", std::string(id.begin(), id.end()));
    }
    return fmt::format("0x{:02X}{:02X}{:02X}{:02X}", id[0], id[1], id[2], id[3]);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // The cast keeps only the lowest eight bits after each shift: 44100 (0x0000AC44) is written as
    // 44 AC 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
    for (const char ch : tag) out.push_back(static_cast<std::uint8_t>(ch));
}

// The sample type alone picks the layout, and samples are stored without conversion. No samples at
// all is valid input and gives a header with a data size of 0.
template <class Sample>
Result<std::vector<std::uint8_t>> encode(WavFormat format, std::span<const Sample> samples) {
    constexpr bool is_float = std::is_same_v<Sample, float>;
    constexpr std::uint32_t sample_bytes = sizeof(Sample);

    // This has to come before the whole-frame test, which would otherwise take a remainder by
    // zero.
    if (format.channels == 0) return fail("cannot write a WAV file without channels");
    if (format.sample_rate == 0) return fail("cannot write a WAV file with a sample rate of 0");
    if (samples.size() % format.channels != 0) {
        return fail(fmt::format("cannot write a WAV file: {} samples are not whole frames of {} channels",
                                samples.size(), format.channels));
    }
    // The products are formed in 64 bits so that values too big for the header's 16-bit and 32-bit
    // fields are seen instead of wrapping. Stereo 16-bit at 44100 Hz gives 4 and 176400; 20000
    // float channels give 80000, which is refused below.
    const std::uint64_t block_align = std::uint64_t{format.channels} * sample_bytes;
    const std::uint64_t byte_rate = block_align * format.sample_rate;
    // The float layout's "fmt " carries an extra-size field, and non-PCM data needs "fact".
    const std::uint64_t header_bytes = is_float ? 12 + (8 + 18) + (8 + 4) + 8 : 44;
    const std::uint64_t data_bytes = std::uint64_t{samples.size()} * sample_bytes;
    if (block_align > 0xFFFF || byte_rate > 0xFFFFFFFF) {
        return fail(fmt::format("cannot write a WAV file of {} channels at {} Hz: the format's sizes overflow",
                                format.channels, format.sample_rate));
    }
    // The RIFF size leaves out its own tag and size field, hence the 8: it is 36 plus the data for
    // PCM and 50 plus the data for float. The data size is smaller than this sum, so its own field
    // fits as well.
    if (header_bytes - 8 + data_bytes > 0xFFFFFFFF) return fail("cannot write a WAV file larger than 4 GiB");

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(header_bytes + data_bytes));
    put_tag(out, "RIFF");
    put_u32(out, static_cast<std::uint32_t>(header_bytes - 8 + data_bytes));
    put_tag(out, "WAVE");

    put_tag(out, "fmt ");
    put_u32(out, is_float ? 18 : 16);
    put_u16(out, is_float ? kFormatFloat : kFormatPcm);
    put_u16(out, format.channels);
    put_u32(out, format.sample_rate);
    put_u32(out, static_cast<std::uint32_t>(byte_rate));
    put_u16(out, static_cast<std::uint16_t>(block_align));
    put_u16(out, static_cast<std::uint16_t>(sample_bytes * 8));
    if constexpr (is_float) {
        put_u16(out, 0);  // no extra format bytes
        put_tag(out, "fact");
        put_u32(out, 4);
        // The count is in frames, not in single samples: 6 stereo samples are stored as 3.
        put_u32(out, static_cast<std::uint32_t>(samples.size() / format.channels));
    }

    put_tag(out, "data");
    put_u32(out, static_cast<std::uint32_t>(data_bytes));
    // Samples take 2 or 4 bytes, so the data size is even and no pad byte has to follow.
    for (const Sample sample : samples) {
        if constexpr (is_float) {
            // The bits are copied as they are, so values beyond 1.0 and NaNs pass through without
            // clamping.
            put_u32(out, std::bit_cast<std::uint32_t>(sample));
        } else {
            // Negative samples keep their two's complement form: -2 becomes 0xFFFE and is stored
            // as FE FF.
            put_u16(out, static_cast<std::uint16_t>(sample));
        }
    }
    return out;
}

// Paths in messages, whatever the platform's native encoding; unreadable units become U+FFFD.
std::string display_path(const std::filesystem::path& file) {
    const auto& native = file.native();
    using Unit = std::remove_cvref_t<decltype(native)>::value_type;
    // The width of the native path unit picks the converter. This function is not a template, so
    // the branch that is not taken must still compile; the iterator-range constructors allow that
    // for either unit type.
    if constexpr (sizeof(Unit) == 2) {
        return utf16_to_utf8_lossy(std::u16string(native.begin(), native.end()));
    } else {
        return utf8_lossy(std::string(native.begin(), native.end()));
    }
}

template <class Sample>
Status write_file(const std::filesystem::path& file, WavFormat format, std::span<const Sample> samples) {
    auto bytes = encode(format, samples);
    if (!bytes) return fail(bytes.error());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("cannot open \"{}\" for writing", display_path(file)));
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes what is still buffered, so an error that shows up only then, such as a full
    // disk, is caught by the test that follows.
    out.close();
    if (!out) return fail(fmt::format("cannot write \"{}\"", display_path(file)));
    return {};
}

enum class Encoding { pcm16, float32 };

// What decoding needs from the "fmt " chunk. Once parse_format has returned it, block_align is
// nonzero and equals the channel count times the bytes per sample.
struct FormatChunk {
    Encoding encoding = Encoding::pcm16;
    WavFormat format;
    std::uint16_t block_align = 0;
};

// The plain tags decide at once, while the extensible tag defers to the subformat further into the
// chunk. At this stage pcm16 and float32 tell only the kind of number; parse_format checks the bit
// width afterwards.
Result<Encoding> encoding_of_tag(std::uint16_t tag, std::span<const std::uint8_t> chunk) {
    if (tag == kFormatPcm) return Encoding::pcm16;
    if (tag == kFormatFloat) return Encoding::float32;
    if (tag != kFormatExtensible) return fail(fmt::format("unsupported WAV format tag 0x{:04X}", tag));

    // The length is tested first so that the read at offset 16 stays inside the chunk. The 40
    // bytes are 16 of basic format, 2 for the extra size and 22 of extension.
    if (chunk.size() < 40 || read_u16(chunk, 16) < 22) {
        return fail("WAVE_FORMAT_EXTENSIBLE needs a fmt chunk of 40 bytes with an extra size of at least 22");
    }
    // Fewer valid bits than the container holds are accepted, and samples are then read at the
    // container's full width: 12 in 16 is read as 16-bit, while 20 in 16 is refused.
    const std::uint16_t valid_bits = read_u16(chunk, 18);
    const std::uint16_t container_bits = read_u16(chunk, 14);
    if (valid_bits > container_bits) {
        return fail(
            fmt::format("WAV valid bits per sample {} exceed the {}-bit container", valid_bits, container_bits));
    }
    const auto subformat = chunk.subspan(24, 16);
    const std::uint16_t sub_tag = read_u16(subformat, 0);
    // The tail must match in full, so an identifier that merely starts with the PCM or float tag
    // is not taken for one of them.
    if (!std::equal(kSubformatTail.begin(), kSubformatTail.end(), subformat.begin() + 2) ||
        (sub_tag != kFormatPcm && sub_tag != kFormatFloat)) {
        return fail("unsupported WAV subformat (only PCM and IEEE float are read)");
    }
    return sub_tag == kFormatPcm ? Encoding::pcm16 : Encoding::float32;
}

Result<FormatChunk> parse_format(std::span<const std::uint8_t> chunk) {
    // Sixteen bytes cover every fixed offset read below, the last being 14 and 15.
    if (chunk.size() < 16) return fail(fmt::format("WAV fmt chunk of {} bytes is shorter than 16", chunk.size()));
    FormatChunk parsed;
    auto encoding = encoding_of_tag(read_u16(chunk, 0), chunk);
    if (!encoding) return fail(encoding.error());
    parsed.encoding = *encoding;
    parsed.format.channels = read_u16(chunk, 2);
    parsed.format.sample_rate = read_u32(chunk, 4);
    parsed.block_align = read_u16(chunk, 12);
    const std::uint16_t bits = read_u16(chunk, 14);

    // Without this test, 0 channels with a block alignment of 0 would pass the alignment check
    // below, and decode_wav would take a remainder by zero.
    if (parsed.format.channels == 0) return fail("WAV format has no channels");
    if (parsed.format.sample_rate == 0) return fail("WAV format has a sample rate of 0");
    if (parsed.encoding == Encoding::pcm16 && bits != 16) {
        return fail(fmt::format("unsupported WAV PCM sample size of {} bits (16 are read)", bits));
    }
    if (parsed.encoding == Encoding::float32 && bits != 32) {
        return fail(fmt::format("unsupported WAV float sample size of {} bits (32 are read)", bits));
    }
    // The product is formed in 32 bits, so a large channel count cannot wrap around to match the
    // 16-bit field. Stereo 16-bit must state 4, stereo float 8.
    if (std::uint32_t{parsed.block_align} != std::uint32_t{parsed.format.channels} * (bits / 8)) {
        return fail(fmt::format("WAV block alignment {} does not match {} channels of {} bits", parsed.block_align,
                                parsed.format.channels, bits));
    }
    return parsed;
}

// The data must already be whole frames, which decode_wav checks, so the divisions drop no bytes.
// Empty data gives an empty vector of the matching type.
WavSamples decode_samples(Encoding encoding, std::span<const std::uint8_t> data) {
    if (encoding == Encoding::pcm16) {
        std::vector<std::int16_t> samples(data.size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(read_u16(data, 2 * i));
        return samples;
    }
    std::vector<float> samples(data.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::bit_cast<float>(read_u32(data, 4 * i));
    return samples;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav(WavFormat format, std::span<const std::int16_t> samples) {
    return encode(format, samples);
}

Result<std::vector<std::uint8_t>> encode_wav(WavFormat format, std::span<const float> samples) {
    return encode(format, samples);
}

Status write_wav_file(const std::filesystem::path& file, WavFormat format, std::span<const std::int16_t> samples) {
    return write_file(file, format, samples);
}

Status write_wav_file(const std::filesystem::path& file, WavFormat format, std::span<const float> samples) {
    return write_file(file, format, samples);
}

Result<WavAudio> decode_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE")) {
        return fail("not a RIFF/WAVE file");
    }
    // The size counts what follows the first 8 bytes, "WAVE" included, so 4 is the least possible.
    // A file of 44 bytes states 36.
    const std::uint32_t riff_size = read_u32(bytes, 4);
    if (riff_size < 4) return fail(fmt::format("WAV RIFF size {} is too small", riff_size));
    if (riff_size > bytes.size() - 8) {
        return fail(fmt::format("WAV file is truncated: its RIFF chunk needs {} bytes, {} are present",
                                std::uint64_t{riff_size} + 8, bytes.size()));
    }
    // Bytes after the RIFF chunk are not part of the file's audio and are ignored.
    const std::size_t end = std::size_t{8} + riff_size;

    std::optional<std::span<const std::uint8_t>> format_chunk;
    std::optional<std::span<const std::uint8_t>> data_chunk;
    // Each pass moves on by at least the 8 header bytes, so empty chunks cannot stall the loop. A
    // 5-byte body at offset 20 puts the next header at 26. The pad can carry pos one past end,
    // hence the test with less-than.
    for (std::size_t pos = 12; pos < end;) {
        if (end - pos < 8) return fail(fmt::format("WAV chunk header at offset {} is truncated", pos));
        const auto id = bytes.subspan(pos, 4);
        const std::uint32_t size = read_u32(bytes, pos + 4);
        const std::size_t body = pos + 8;
        // The header check above ensures that body is at most end, so the subtraction cannot wrap.
        if (size > end - body) {
            return fail(fmt::format("WAV chunk {} at offset {} extends past the end of the file", chunk_name(id), pos));
        }
        std::optional<std::span<const std::uint8_t>>* slot = nullptr;
        if (has_tag(id, 0, "fmt ")) slot = &format_chunk;
        if (has_tag(id, 0, "data")) slot = &data_chunk;
        if (slot != nullptr) {
            if (slot->has_value()) return fail(fmt::format("WAV file has more than one {} chunk", chunk_name(id)));
            *slot = bytes.subspan(body, size);
        }
        // Chunks start on even offsets; a missing pad byte after the last chunk is tolerated.
        pos = body + size + (size & 1);
    }
    if (!format_chunk) return fail("WAV file has no fmt chunk");
    if (!data_chunk) return fail("WAV file has no data chunk");

    auto parsed = parse_format(*format_chunk);
    if (!parsed) return fail(parsed.error());
    // An empty data chunk passes. With 4-byte frames, 12 bytes are 3 frames and 10 bytes are
    // refused.
    if (data_chunk->size() % parsed->block_align != 0) {
        return fail(fmt::format("WAV data chunk of {} bytes is not a whole number of {}-byte frames",
                                data_chunk->size(), parsed->block_align));
    }
    return WavAudio{parsed->format, decode_samples(parsed->encoding, *data_chunk)};
}

Result<WavAudio> read_wav_file(const std::filesystem::path& file) {
    std::error_code error;
    // The error_code overload reports a missing or unreadable file as a failed Result instead of
    // throwing.
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) return fail(fmt::format("cannot read \"{}\": {}", display_path(file), error.message()));
    // Every size field is 32-bit, so a larger file cannot be read whole as one.
    if (size > std::uintmax_t{0xFFFFFFFF} + 8) {
        return fail(fmt::format("\"{}\" is too large to be a WAV file", display_path(file)));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(file, std::ios::binary);
    // A file that became shorter after its size was taken fails here rather than decoding with
    // zeros at its end. An empty file gets past this and is refused by decode_wav.
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        return fail(fmt::format("cannot read \"{}\"", display_path(file)));
    }
    auto audio = decode_wav(bytes);
    if (!audio) return fail(audio.error().context(fmt::format("cannot read WAV file \"{}\"", display_path(file))));
    return audio;
}

}  // namespace ostrelle::base
