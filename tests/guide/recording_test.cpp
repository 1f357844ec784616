// What every guide recording is made of: the WAV header, the waveform and its normalisation, the
// clip test, and the strict Base64 the recordings come back in.
#include "guide/recording.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/base64.h"

namespace ostrelle::guide {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened before its shift, because a value of 0x80 or more shifted by 24 does
    // not fit a signed int. The other three do fit. Four bytes must be present from `at` on.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(GuideWavTest, HeaderIsExactWhateverTheLength) {
    // The two size fields are zero here and skipped in the byte comparison, since they depend on
    // the length. In the fixed part, 80 BB 00 00 is the rate of 48,000 and 00 77 01 00 the 96,000
    // bytes a second.
    const std::vector<std::uint8_t> expected_header = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
        0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    for (std::size_t n : {std::size_t{0}, std::size_t{48000}, std::size_t{480000}}) {
        std::vector<std::int16_t> samples(n, 0);
        // A nonzero last sample shows that the data runs to the very end and is stored low byte
        // first: -2 is 0xFFFE, so FE comes before FF.
        if (n) samples.back() = -2;
        const auto wav = guide_wav_bytes(samples);
        ASSERT_EQ(wav.size(), 44 + 2 * n);
        // The RIFF size leaves out the first eight bytes, the mark and the size itself: 44 - 8 =
        // 36 on top of the data.
        EXPECT_EQ(u32_at(wav, 4), 2 * n + 36);
        EXPECT_EQ(u32_at(wav, 40), 2 * n);
        for (std::size_t i = 0; i < 44; ++i) {
            if ((i >= 4 && i < 8) || i >= 40) continue;
            EXPECT_EQ(wav[i], expected_header[i]) << "byte " << i << " of " << n;
        }
        if (n) {
            EXPECT_EQ(wav[wav.size() - 2], 0xFE);
            EXPECT_EQ(wav[wav.size() - 1], 0xFF);
        }
    }
    // One second: 96,044 bytes, 96,036 at bytes 4..7, 96,000 at 40..43.
    const auto second = guide_wav_bytes(std::vector<std::int16_t>(48000));
    EXPECT_EQ(second.size(), 96044u);
    EXPECT_EQ(u32_at(second, 4), 96036u);
    EXPECT_EQ(u32_at(second, 40), 96000u);
}

TEST(GuideWaveformTest, ChunksCoverTheRecordingAndTheLastTakesTheRest) {
    // Sample i has magnitude i + 1 so that each point tells which samples it covered.
    auto ramp = [](std::size_t n) {
        std::vector<std::int16_t> s(n);
        // The signs alternate so that a plain mean would nearly cancel out, while the root mean
        // square does not.
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>((i % 2 ? -1 : 1) * static_cast<int>(i + 1));
        return s;
    };
    auto rms = [](const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += (s[i] / 32768.0) * (s[i] / 32768.0);
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    struct Case {
        std::size_t n;
        std::size_t chunk;
    };
    // The chunk is the length divided by 64, rounded down but at least 1: 40 / 64 gives 1, 130 /
    // 64 gives 2, and 48000 / 64 gives 750.
    for (const Case c : {Case{40, 1}, Case{64, 1}, Case{130, 2}, Case{48000, 750}}) {
        const auto s = ramp(c.n);
        const auto points = guide_waveform(s);
        ASSERT_EQ(points.size(), 64u) << c.n;
        for (std::size_t j = 0; j < 64; ++j) {
            const std::size_t from = j * c.chunk;
            const std::size_t to = j == 63 ? c.n : std::min((j + 1) * c.chunk, c.n);
            // With 40 samples the points from 40 on have nothing to cover. They read 0, and the
            // waveform still has 64 points.
            const double want = from < to ? rms(s, from, to) : 0.0;
            // The absolute part of the tolerance serves the zero points, the relative part the
            // rounding to float.
            EXPECT_NEAR(points[j], want, 1e-6 + want * 1e-5) << "n " << c.n << " point " << j;
        }
    }
    // 130 samples: the last point covers 126..129.
    const auto s = ramp(130);
    EXPECT_NEAR(guide_waveform(s)[63], rms(s, 126, 130), 1e-7);
    EXPECT_TRUE(guide_waveform({}).empty());
}

TEST(GuideWaveformTest, NormalisedByThePeakFlooredAtTwoPercent) {
    EXPECT_EQ(normalize_guide_waveform({0.1f, 0.2f, 0.4f}), (std::vector<float>{0.25f, 0.5f, 1.0f}));
    // A quiet recording keeps its height: peak 0.01 is divided by 0.02.
    EXPECT_EQ(normalize_guide_waveform({0.01f, 0.005f}), (std::vector<float>{0.5f, 0.25f}));
    // Here the floor also prevents a division of zero by zero.
    EXPECT_EQ(normalize_guide_waveform({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(normalize_guide_waveform({}).empty());

    // 1000 samples make chunks of 15, and the last point takes the remaining 55. All 64 points
    // must be exactly zero.
    const GuideRecording silent = guide_recording_from_samples(std::vector<std::int16_t>(1000, 0));
    EXPECT_EQ(silent.waveform, std::vector<float>(64, 0.0f));
    EXPECT_FALSE(silent.clipped);
}

TEST(GuideWaveformTest, ClippingStartsAt32700EitherWay) {
    struct Case {
        std::int16_t sample;
        bool clipped;
    };
    // -32768 has no positive counterpart in 16 bits, so the magnitude has to be taken in a wider
    // type for this case to count as clipped.
    for (const Case c : {Case{32700, true}, Case{-32700, true}, Case{32699, false}, Case{-32699, false},
                         Case{32767, true}, Case{-32768, true}}) {
        std::vector<std::int16_t> s(100, 0);
        // A single sample among zeros is enough to set the flag.
        s[50] = c.sample;
        EXPECT_EQ(guide_recording_from_samples(s).clipped, c.clipped) << c.sample;
    }
}

TEST(GuideRecordingTest, JsonKeepsItsKeyOrderAndTheWavRoundTrips) {
    // Holds both signs and the lowest 16-bit value, which is also what makes `clipped` true below.
    const std::vector<std::int16_t> samples = {1, -1, 1000, -32768};
    const GuideRecording r = guide_recording_from_samples(samples);
    const base::Json j = r.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"wavBase64", "waveform", "clipped"}));
    EXPECT_TRUE(j["clipped"].get<bool>());
    const auto bytes = base::base64_decode(r.wav_base64);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, guide_wav_bytes(samples));
}

TEST(GuideBase64Test, OnlyTheCanonicalFormIsAccepted) {
    struct Case {
        const char* text;
        bool ok;
    };
    // In "Rg==" two characters carry 12 bits for one byte, so the low four bits of "g" must be
    // zero; "h" sets one of them. In "RiQ=" three characters carry 18 bits for two bytes, so the
    // low two bits of "Q" must be zero, and "R" sets one. A lenient decoder would map both
    // spellings to the same bytes.
    const Case cases[] = {
        {"UklGRg==", true},  {"UklGRiQ=", true},  {"", true},
        {"UklGRg=", false},   // padding short
        {"UklGRg", false},    // padding missing
        {"UklGR===", false},  // too much padding
        {"Uk=GRg==", false},  // padding inside
        {"UklGRh==", false},  // leftover bits set
        {"UklGRiR=", false},  // leftover bits set
        {"UklG Rg==", false}, {"UklGRg==\n", false}, {"\tUklGRg==", false},  // white space
        {"UklG-g==", false},  {"UklG_g==", false},   {"UklGR\xc3\xa9=", false},  // foreign characters
    };
    for (const Case& c : cases) EXPECT_EQ(base::base64_decode(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace ostrelle::guide
