/*
 * Checks WAV encoding and decoding from both sides. Encoder output is compared with bytes written
 * by hand or assembled by small little-endian builders, and the decoder is fed images from the
 * same builders, so an error shared by encoder and decoder would still show. The tables run one
 * image per case and expect either the decoded audio or an exact error text, which makes the
 * message wording part of the contract. A fixture with its own temporary directory covers reading
 * and writing files.
 */
#include "base/wav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace ostrelle::base {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// ---- building RIFF images by hand ----

void le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void le32(Bytes& out, std::uint32_t v) {
    // Shifts of 0, 8, 16 and 24 emit the lowest byte first: 48000, which is 0xBB80, becomes 80 BB
    // 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void tag(Bytes& out, std::string_view id) {
    // Copies the characters with no terminator and no length check. A chunk id has to be exactly
    // four characters, hence "fmt " with its trailing space.
    out.insert(out.end(), id.begin(), id.end());
}

struct Chunk {
    std::string id;
    Bytes body;
    std::optional<std::uint32_t> size = {};  // the size field, when it should lie
};

// A RIFF/WAVE image; odd chunks get their pad byte unless `pad_last` is false for the last one.
Bytes riff(const std::vector<Chunk>& chunks, bool pad_last = true) {
    Bytes body;
    tag(body, "WAVE");
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        tag(body, c.id);
        // An explicit size changes the header field alone. With eight bytes of data and a size of
        // 100, the image claims 100 but still carries eight.
        le32(body, c.size.value_or(static_cast<std::uint32_t>(c.body.size())));
        body.insert(body.end(), c.body.begin(), c.body.end());
        // The pad byte is not part of the chunk's own size: a body of 3 bytes is announced as 3
        // and takes up 4. Parity comes from the real body, so a false size field does not move the
        // chunks behind it.
        if (c.body.size() % 2 == 1 && (pad_last || i + 1 < chunks.size())) body.push_back(0);
    }
    Bytes out;
    tag(out, "RIFF");
    // Taken after padding, so pad bytes count here. A plain fmt chunk (24 bytes with its header)
    // and four 16-bit samples (16) give 4 + 24 + 16 = 44, and the whole image has 52 bytes.
    le32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes fmt_body(std::uint16_t format_tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::optional<std::uint16_t> block_align = {}) {
    // Without an override this is the size of one frame: 2 channels of 16 bits give 4. The
    // division truncates, so 1 channel of 4 bits would give 0, and the ADPCM case passes 256
    // itself.
    const std::uint16_t align = block_align.value_or(static_cast<std::uint16_t>(channels * bits / 8));
    Bytes out;
    le16(out, format_tag);
    le16(out, channels);
    le32(out, rate);
    le32(out, rate * align);
    le16(out, align);
    le16(out, bits);
    return out;
}

Bytes extensible_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t valid_bits,
                      std::uint16_t sub_tag, std::uint16_t extra_size = 22) {
    // Builds the 40-byte form: 16 common bytes, 2 for the extra size, then 2 + 4 + 16 of
    // extension. The extra_size argument changes only the field, so a case with 20 still holds all
    // 40 bytes.
    Bytes out = fmt_body(0xFFFE, channels, rate, bits);
    le16(out, extra_size);
    le16(out, valid_bits);
    le32(out, channels == 2 ? 0x3 : 0x4);
    // The 16-byte subformat is this tag followed by the 14 fixed bytes of the loop. Those start at
    // offset 26 of the body, so a case that alters offset 30 breaks the fixed part and leaves the
    // tag intact.
    le16(out, sub_tag);
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
        out.push_back(b);
    }
    return out;
}

Bytes pcm_data(const std::vector<std::int16_t>& samples) {
    Bytes out;
    for (const std::int16_t s : samples) le16(out, static_cast<std::uint16_t>(s));
    return out;
}

Bytes float_data(const std::vector<float>& samples) {
    Bytes out;
    for (const float s : samples) le32(out, std::bit_cast<std::uint32_t>(s));
    return out;
}

// Float samples compare by bit pattern, so NaN payloads and -0 count.
std::vector<std::uint32_t> bit_patterns(const std::vector<float>& samples) {
    std::vector<std::uint32_t> out;
    for (const float s : samples) out.push_back(std::bit_cast<std::uint32_t>(s));
    return out;
}

void expect_audio(const WavAudio& actual, const WavAudio& expected) {
    EXPECT_EQ(actual.format, expected.format);
    // A fatal failure returns from this helper before std::get can throw on the wrong alternative.
    // The calling test goes on after it.
    ASSERT_EQ(actual.samples.index(), expected.samples.index());
    if (const auto* pcm = std::get_if<std::vector<std::int16_t>>(&expected.samples)) {
        EXPECT_EQ(std::get<std::vector<std::int16_t>>(actual.samples), *pcm);
    } else {
        // Plain float equality would reject two identical NaNs and would accept 0 in place of -0.
        EXPECT_EQ(bit_patterns(std::get<std::vector<float>>(actual.samples)),
                  bit_patterns(std::get<std::vector<float>>(expected.samples)));
    }
}

Result<Bytes> encode(const WavAudio& audio) {
    return std::visit([&](const auto& samples) { return encode_wav(audio.format, samples); }, audio.samples);
}

// ---- writing ----

TEST(Wav, MonoPcmIsThePlain44ByteLayout) {
    const auto bytes = encode_wav({48000, 1}, std::vector<std::int16_t>{1, -2, 32767});
    ASSERT_TRUE(bytes) << bytes.error().message();
    const Bytes expected = {
        'R',  'I',  'F', 'F', 42,   0,    0,    0, 'W',  'A',  'V',  'E',  // RIFF, 36 + 6 data bytes
        'f',  'm',  't', ' ', 16,   0,    0,    0, 1,    0,    1,    0,    // PCM, one channel
        0x80, 0xBB, 0,   0,   0x00, 0x77, 0x01, 0, 2,    0,    16,   0,    // 48000 Hz, 96000 B/s, 2, 16 bits
        'd',  'a',  't', 'a', 6,    0,    0,    0, 0x01, 0x00, 0xFE, 0xFF, 0xFF, 0x7F  // the samples
    };
    EXPECT_EQ(*bytes, expected);
}

TEST(Wav, OneSecondOfMonoPcmHasTheExpectedSizes) {
    // 48000 samples of 2 bytes give 96000, plus 44 header bytes. Sizes above 65535 show that the
    // upper half of the size fields is filled too.
    const auto bytes = encode_wav({48000, 1}, std::vector<std::int16_t>(48000, 0));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 96044u);
    const auto u32_at = [&](std::size_t at) {
        return std::uint32_t{(*bytes)[at]} | std::uint32_t{(*bytes)[at + 1]} << 8 |
               std::uint32_t{(*bytes)[at + 2]} << 16 | std::uint32_t{(*bytes)[at + 3]} << 24;
    };
    EXPECT_EQ(u32_at(4), 96036u);
    EXPECT_EQ(u32_at(40), 96000u);
}

TEST(Wav, FloatCarriesItsFormatTagExtraSizeAndFactChunk) {
    const std::vector<float> samples = {0.5f, -0.25f, 1.0f, 0.0f};
    const auto bytes = encode_wav({44100, 2}, samples);
    ASSERT_TRUE(bytes);
    // Float output has an 18-byte fmt chunk: the 16 common bytes plus an extra size of 0. The fact
    // chunk counts frames, not values, so 4 samples in 2 channels are 2. Comparing whole images
    // also fixes the chunk order.
    Bytes fmt = fmt_body(3, 2, 44100, 32);
    le16(fmt, 0);
    Bytes fact;
    le32(fact, 2);
    EXPECT_EQ(*bytes, riff({{"fmt ", fmt}, {"fact", fact}, {"data", float_data(samples)}}));
}

struct RoundTrip {
    const char* name;
    WavAudio audio;
};

class WavRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WavRoundTrip, DecodesWhatWasEncoded) {
    const WavAudio& audio = GetParam().audio;
    const auto bytes = encode(audio);
    ASSERT_TRUE(bytes) << bytes.error().message();
    const auto decoded = decode_wav(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    expect_audio(*decoded, audio);
}

// The values sit where conversions go wrong: both ends of the 16-bit range, -0, infinity, NaN and
// the smallest denormal. Six channels with 12 samples make two frames, and their distinct values
// would expose swapped channels. The empty cases require that the format survives without a single
// frame.
INSTANTIATE_TEST_SUITE_P(
    Wav, WavRoundTrip,
    ::testing::Values(RoundTrip{"pcm_mono", {{48000, 1}, std::vector<std::int16_t>{0, 1, -1, 32767, -32768}}},
                      RoundTrip{"pcm_stereo", {{44100, 2}, std::vector<std::int16_t>{100, -100, 200, -200}}},
                      RoundTrip{"pcm_six_channels",
                                {{96000, 6}, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6}}},
                      RoundTrip{"pcm_empty", {{16000, 1}, std::vector<std::int16_t>{}}},
                      RoundTrip{"float_mono",
                                {{48000, 1},
                                 std::vector<float>{0.1f, -1.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                                    std::numeric_limits<float>::quiet_NaN(),
                                                    std::numeric_limits<float>::denorm_min()}}},
                      RoundTrip{"float_stereo", {{22050, 2}, std::vector<float>{0.25f, -0.25f, 0.75f, -0.75f}}},
                      RoundTrip{"float_empty", {{8000, 2}, std::vector<float>{}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Wav, EncodingRefusesFormatsItCannotDescribe) {
    struct Case {
        WavFormat format;
        std::size_t samples;
        const char* error;
    };
    // The block alignment is a 16-bit field: 40000 channels of 2 bytes need 80000, above 65535.
    // The byte rate is a 32-bit field, and 4294967295 Hz times a 4-byte frame does not fit. Both
    // cases pass 0 samples, which always divide into whole frames, so the frame check cannot
    // answer first.
    const Case cases[] = {
        {{48000, 0}, 0, "cannot write a WAV file without channels"},
        {{0, 1}, 4, "cannot write a WAV file with a sample rate of 0"},
        {{48000, 2}, 3, "cannot write a WAV file: 3 samples are not whole frames of 2 channels"},
        {{48000, 40000}, 0, "cannot write a WAV file of 40000 channels at 48000 Hz: the format's sizes overflow"},
        {{0xFFFFFFFF, 2}, 0, "cannot write a WAV file of 2 channels at 4294967295 Hz: the format's sizes overflow"},
    };
    for (const Case& c : cases) {
        const auto pcm = encode_wav(c.format, std::vector<std::int16_t>(c.samples));
        ASSERT_FALSE(pcm) << c.error;
        EXPECT_EQ(pcm.error().message(), c.error);
        const auto flt = encode_wav(c.format, std::vector<float>(c.samples));
        ASSERT_FALSE(flt) << c.error;
        EXPECT_EQ(flt.error().message(), c.error);
    }
}

// ---- reading what others write ----

struct Accepted {
    const char* name;
    Bytes bytes;
    WavAudio expected;
};

class WavAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(WavAccepted, Decodes) {
    const auto decoded = decode_wav(GetParam().bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    expect_audio(*decoded, GetParam().expected);
}

const std::vector<std::int16_t> kPcm = {10, -20, 30, -40};
const std::vector<float> kFloat = {0.5f, -0.5f};

// Works on a copy and leaves the RIFF size alone, so the tail lies behind the RIFF chunk unless
// the caller also raises that size.
Bytes appended(Bytes bytes, const Bytes& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// The padded junk chunk starts at offset 36 and holds 3 bytes, so data begins at 48; a reader that
// ignores the pad would look at 47. With data before fmt, the samples cannot be interpreted until
// the later chunk has been seen. Twelve valid bits in a 16-bit container leave the sample values
// as stored, with no shift. Bytes behind the RIFF chunk are ignored.
INSTANTIATE_TEST_SUITE_P(
    Wav, WavAccepted,
    ::testing::Values(
        Accepted{"list_chunk_skipped",
                 riff({{"LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T'}},
                       {"fmt ", fmt_body(1, 2, 44100, 16)},
                       {"data", pcm_data(kPcm)}}),
                 {{44100, 2}, kPcm}},
        Accepted{"odd_chunk_padded",
                 riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"junk", Bytes{1, 2, 3}}, {"data", pcm_data(kPcm)}}),
                 {{8000, 1}, kPcm}},
        Accepted{"odd_last_chunk_without_pad",
                 riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm_data(kPcm)}, {"note", Bytes{'x'}}}, false),
                 {{8000, 1}, kPcm}},
        Accepted{"data_before_fmt", riff({{"data", pcm_data(kPcm)}, {"fmt ", fmt_body(1, 1, 8000, 16)}}),
                 {{8000, 1}, kPcm}},
        Accepted{"fmt_with_extra_size_field",
                 riff({{"fmt ", [] { Bytes b = fmt_body(1, 1, 8000, 16); le16(b, 0); return b; }()},
                       {"data", pcm_data(kPcm)}}),
                 {{8000, 1}, kPcm}},
        Accepted{"float_without_fact", riff({{"fmt ", fmt_body(3, 1, 48000, 32)}, {"data", float_data(kFloat)}}),
                 {{48000, 1}, kFloat}},
        Accepted{"extensible_pcm", riff({{"fmt ", extensible_body(2, 48000, 16, 16, 1)}, {"data", pcm_data(kPcm)}}),
                 {{48000, 2}, kPcm}},
        Accepted{"extensible_pcm_12_valid_bits",
                 riff({{"fmt ", extensible_body(1, 48000, 16, 12, 1)}, {"data", pcm_data(kPcm)}}), {{48000, 1}, kPcm}},
        Accepted{"extensible_float",
                 riff({{"fmt ", extensible_body(1, 48000, 32, 32, 3)}, {"data", float_data(kFloat)}}),
                 {{48000, 1}, kFloat}},
        Accepted{"bytes_after_riff_chunk",
                 appended(riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", pcm_data(kPcm)}}), {'j', 'u', 'n', 'k', 0xFF}),
                 {{8000, 1}, kPcm}}),
    [](const auto& test) { return std::string(test.param.name); });

struct Refused {
    const char* name;
    Bytes bytes;
    const char* error;
};

class WavRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(WavRefused, IsAnError) {
    const auto decoded = decode_wav(GetParam().bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), GetParam().error);
}

Bytes with_riff_size(Bytes bytes, std::uint32_t size) {
    // Overwrites the size field at offsets 4 to 7, lowest byte first. There is no bounds check, so
    // the image needs at least 8 bytes.
    bytes[4] = static_cast<std::uint8_t>(size);
    bytes[5] = static_cast<std::uint8_t>(size >> 8);
    bytes[6] = static_cast<std::uint8_t>(size >> 16);
    bytes[7] = static_cast<std::uint8_t>(size >> 24);
    return bytes;
}

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Together these make the valid 52-byte image that many cases below damage: fmt at offset 12, data
// at 36, end at 52. Offsets in the expected messages follow from that.
const Chunk kFmt{"fmt ", fmt_body(1, 1, 8000, 16)};
const Chunk kData{"data", pcm_data(kPcm)};

// A RIFF size of 1000 needs 1008 bytes, as the first 8 are not counted; a size of 3 cannot even
// hold the form type. Adding 0xFFFFFFFF to an offset would wrap in 32 bits, so that case needs a
// bounds check that does not overflow. The cut header has a RIFF size of 48, which ends at 56 and
// leaves 4 of the 8 bytes a chunk header takes. Three samples are 6 bytes, one and a half stereo
// frames.
INSTANTIATE_TEST_SUITE_P(
    Wav, WavRefused,
    ::testing::Values(
        Refused{"empty", Bytes{}, "not a RIFF/WAVE file"},
        Refused{"big_endian_riff", with_byte(riff({kFmt, kData}), 3, 'X'), "not a RIFF/WAVE file"},
        Refused{"not_wave", with_byte(riff({kFmt, kData}), 8, 'A'), "not a RIFF/WAVE file"},
        Refused{"riff_size_too_small", with_riff_size(riff({kFmt, kData}), 3), "WAV RIFF size 3 is too small"},
        Refused{"riff_size_past_end", with_riff_size(riff({kFmt, kData}), 1000),
                "WAV file is truncated: its RIFF chunk needs 1008 bytes, 52 are present"},
        Refused{"chunk_past_end", riff({kFmt, {"data", pcm_data(kPcm), 100}}),
                "WAV chunk \"data\" at offset 36 extends past the end of the file"},
        Refused{"huge_chunk_size", riff({{"LIST", Bytes{}, 0xFFFFFFFF}, kFmt, kData}),
                "WAV chunk \"LIST\" at offset 12 extends past the end of the file"},
        Refused{"unprintable_chunk_id", riff({kFmt, {std::string("\x01\x02\x03\x04"), Bytes{}, 50}}),
                "WAV chunk 0x01020304 at offset 36 extends past the end of the file"},
        Refused{"chunk_header_cut", with_riff_size(appended(riff({kFmt, kData}), {'L', 'I', 'S', 'T'}), 48),
                "WAV chunk header at offset 52 is truncated"},
        Refused{"no_fmt", riff({kData}), "WAV file has no fmt chunk"},
        Refused{"no_data", riff({kFmt, {"LIST", Bytes{}}}), "WAV file has no data chunk"},
        Refused{"two_fmt", riff({kFmt, kData, kFmt}), "WAV file has more than one \"fmt \" chunk"},
        Refused{"two_data", riff({kFmt, kData, kData}), "WAV file has more than one \"data\" chunk"},
        Refused{"short_fmt", riff({{"fmt ", Bytes(14, 1)}, kData}), "WAV fmt chunk of 14 bytes is shorter than 16"},
        Refused{"adpcm", riff({{"fmt ", fmt_body(2, 1, 8000, 4, 256)}, kData}), "unsupported WAV format tag 0x0002"},
        Refused{"pcm_24_bit", riff({{"fmt ", fmt_body(1, 1, 8000, 24)}, {"data", Bytes(6, 0)}}),
                "unsupported WAV PCM sample size of 24 bits (16 are read)"},
        Refused{"pcm_8_bit", riff({{"fmt ", fmt_body(1, 1, 8000, 8)}, kData}),
                "unsupported WAV PCM sample size of 8 bits (16 are read)"},
        Refused{"float_64_bit", riff({{"fmt ", fmt_body(3, 1, 8000, 64)}, {"data", Bytes(8, 0)}}),
                "unsupported WAV float sample size of 64 bits (32 are read)"},
        Refused{"extensible_unknown_subformat",
                riff({{"fmt ", with_byte(extensible_body(1, 8000, 16, 16, 1), 30, 0x11)}, kData}),
                "unsupported WAV subformat (only PCM and IEEE float are read)"},
        Refused{"extensible_alaw", riff({{"fmt ", extensible_body(1, 8000, 16, 16, 6)}, kData}),
                "unsupported WAV subformat (only PCM and IEEE float are read)"},
        Refused{"extensible_short_extra", riff({{"fmt ", extensible_body(1, 8000, 16, 16, 1, 20)}, kData}),
                "WAVE_FORMAT_EXTENSIBLE needs a fmt chunk of 40 bytes with an extra size of at least 22"},
        Refused{"extensible_without_extension", riff({{"fmt ", fmt_body(0xFFFE, 1, 8000, 16)}, kData}),
                "WAVE_FORMAT_EXTENSIBLE needs a fmt chunk of 40 bytes with an extra size of at least 22"},
        Refused{"extensible_valid_bits_too_many", riff({{"fmt ", extensible_body(1, 8000, 16, 20, 1)}, kData}),
                "WAV valid bits per sample 20 exceed the 16-bit container"},
        Refused{"no_channels", riff({{"fmt ", fmt_body(1, 0, 8000, 16, 2)}, kData}), "WAV format has no channels"},
        Refused{"zero_rate", riff({{"fmt ", fmt_body(1, 1, 0, 16)}, kData}), "WAV format has a sample rate of 0"},
        Refused{"block_align_mismatch", riff({{"fmt ", fmt_body(1, 2, 8000, 16, 2)}, kData}),
                "WAV block alignment 2 does not match 2 channels of 16 bits"},
        Refused{"partial_frame", riff({{"fmt ", fmt_body(1, 2, 8000, 16)}, {"data", pcm_data({1, 2, 3})}}),
                "WAV data chunk of 6 bytes is not a whole number of 4-byte frames"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Wav, EveryTruncationIsRefused) {
    // data is the last chunk in each of these files, so a cut at any length loses some of it. A
    // file ending in an optional chunk would not do: cut in front of that chunk and given a
    // matching size, it is valid again. The third file adds an odd chunk with its pad byte and the
    // extensible format.
    const std::vector<Bytes> files = {
        encode_wav({48000, 2}, std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}).value(),
        encode_wav({48000, 1}, std::vector<float>{0.5f, 0.25f}).value(),
        riff({{"LIST", Bytes{1, 2, 3}}, {"fmt ", extensible_body(1, 8000, 32, 32, 3)}, {"data", float_data(kFloat)}}),
    };
    for (const Bytes& file : files) {
        for (std::size_t length = 0; length < file.size(); ++length) {
            const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_FALSE(decode_wav(cut)) << "accepted the first " << length << " of " << file.size() << " bytes";
            // Also with a RIFF size that matches the cut, so the chunks themselves must be found short.
            if (length >= 12) {
                // Subtracting 8 gives the size a file of this length would declare. From 12 bytes
                // on it is at least 4, enough for the form type.
                EXPECT_FALSE(decode_wav(with_riff_size(cut, static_cast<std::uint32_t>(length - 8))))
                    << "accepted the first " << length << " of " << file.size() << " bytes, RIFF size adjusted";
            }
        }
    }
}

// ---- files ----

class WavFile : public ::testing::Test {
protected:
    // googletest constructs the fixture anew for each test, and the random suffix keeps tests that
    // run at the same time in separate directories.
    WavFile() {
        std::random_device random;
        dir_ = std::filesystem::temp_directory_path() / ("ostrelle-wav-" + std::to_string(random()));
        std::filesystem::create_directories(dir_);
    }
    ~WavFile() override {
        // The overload with an error code reports a file it cannot remove without throwing; an
        // exception leaving a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
};

TEST_F(WavFile, WritesAndReadsPcmAndFloat) {
    // A name outside ASCII, which Windows hands over as UTF-16.
    const auto pcm_file = dir_ / std::filesystem::path(u8"t\u00F6ne \u20AC.wav");
    const std::vector<std::int16_t> pcm = {5, -5, 1000, -1000};
    ASSERT_TRUE(write_wav_file(pcm_file, {48000, 2}, pcm));
    const auto pcm_read = read_wav_file(pcm_file);
    ASSERT_TRUE(pcm_read) << pcm_read.error().chain();
    expect_audio(*pcm_read, {{48000, 2}, pcm});

    const auto float_file = dir_ / "float.wav";
    const std::vector<float> flt = {0.125f, -0.125f};
    ASSERT_TRUE(write_wav_file(float_file, {48000, 1}, flt));
    const auto float_read = read_wav_file(float_file);
    ASSERT_TRUE(float_read) << float_read.error().chain();
    expect_audio(*float_read, {{48000, 1}, flt});

    // Writing again replaces the file rather than appending to it.
    ASSERT_TRUE(write_wav_file(float_file, {8000, 1}, std::vector<float>{1.0f}));
    expect_audio(read_wav_file(float_file).value(), {{8000, 1}, std::vector<float>{1.0f}});
}

TEST_F(WavFile, ReportsWhichFileFailedAndWhy) {
    const auto missing = read_wav_file(dir_ / u8"n\u00E4mlich.wav");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("cannot read \""));
    // A u8 literal consists of char8_t, so it is reinterpreted as char here. The message has to
    // hold the file name as UTF-8.
    EXPECT_THAT(missing.error().message(), HasSubstr(reinterpret_cast<const char*>(u8"n\u00E4mlich.wav")));

    const auto not_wav = dir_ / "text.wav";
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // it is read.
    std::ofstream(not_wav) << "plain text, not audio";
    const auto refused = read_wav_file(not_wav);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("text.wav"));
    // The outer error names the file and its cause carries the decoder's own message. The
    // assertion keeps a null cause from being dereferenced below.
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_EQ(refused.error().cause()->message(), "not a RIFF/WAVE file");

    const auto unwritable = write_wav_file(dir_ / "no-such-dir" / "x.wav", {48000, 1}, std::vector<std::int16_t>{});
    ASSERT_FALSE(unwritable);
    EXPECT_THAT(unwritable.error().message(), HasSubstr("x.wav"));

    // A refused format must leave nothing on disk, not even an empty file.
    const auto bad_format = write_wav_file(dir_ / "y.wav", {48000, 0}, std::vector<std::int16_t>{});
    ASSERT_FALSE(bad_format);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "y.wav"));
}

}  // namespace
}  // namespace ostrelle::base
