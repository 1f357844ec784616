// Processing a recording: the WAV decoder's refusals, the alignment of the clean audio with the
// original through a processor that delays like the model, the reduction estimate, the passthrough
// without a model and the synthetic environments.
#include "guide/processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "base/base64.h"
#include "guide/recording.h"
#include "logging/log.h"

namespace ostrelle::guide {
namespace {

// ---- WAV files to decode ----

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    // Low byte first, as RIFF numbers are stored: 48000 is 0x0000BB80 and goes out as 80 BB 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The length is written as given and is not taken from the body, so a case can declare 6 bytes and
// supply 4. No pad byte is added either: an odd chunk has to carry its own in the body. Exactly
// four characters of the id are copied, without a terminator.
void chunk(std::vector<std::uint8_t>& b, const char* id, std::uint32_t length, std::vector<std::uint8_t> body = {}) {
    b.insert(b.end(), id, id + 4);
    put32(b, length);
    b.insert(b.end(), body.begin(), body.end());
}
// Byte rate and block size are derived from the other fields, so they agree with them even in the
// refused formats: 48000 Hz, mono, 16 bits gives 96000 bytes a second and 2 bytes a frame.
std::vector<std::uint8_t> fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                   std::size_t length = 16) {
    std::vector<std::uint8_t> b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<std::uint16_t>(channels * bits / 8));
    put16(b, bits);
    // The fields above fill 16 bytes. A length of 14 cuts off the last one, the bit depth; a
    // longer one would pad with zeros.
    b.resize(length, 0);
    return b;
}
// The RIFF size stays 0 in every file built from this. Some of them are expected to decode, so the
// decoder must find its chunks without relying on that size.
std::vector<std::uint8_t> riff() { return {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}; }
std::vector<std::uint8_t> pcm(std::initializer_list<std::int16_t> samples) {
    std::vector<std::uint8_t> b;
    // The cast keeps the two's complement bits: -7 becomes 0xFFF9 and is stored as F9 FF.
    for (std::int16_t s : samples) put16(b, static_cast<std::uint16_t>(s));
    return b;
}
std::vector<std::uint8_t> wav_with(std::vector<std::uint8_t> format, std::vector<std::uint8_t> data) {
    auto b = riff();
    chunk(b, "fmt ", static_cast<std::uint32_t>(format.size()), format);
    chunk(b, "data", static_cast<std::uint32_t>(data.size()), data);
    return b;
}

// Every refused file goes through both entry points: decode_guide_wav has to give the bare cause,
// and decode_guide_recording the same cause behind its own message.
TEST(GuideWavDecoderTest, RefusalsNameTheirCause) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* cause;  // nullptr: accepted
        std::vector<std::int16_t> samples = {};
    };
    std::vector<Case> cases;
    {
        auto ok = guide_wav_bytes(std::vector<std::int16_t>{1, -2, 3});
        cases.push_back({"our own", ok, nullptr, {1, -2, 3}});
        // One byte less than the 44-byte header. The RIFF and WAVE marks are intact here, so the
        // size alone causes the refusal.
        cases.push_back({"43 bytes", std::vector<std::uint8_t>(ok.begin(), ok.begin() + 43), "Expected a RIFF/WAVE file"});
        auto rifx = ok;
        rifx[3] = 'X';
        cases.push_back({"not RIFF", rifx, "Expected a RIFF/WAVE file"});
        auto wavx = ok;
        wavx[11] = 'X';
        cases.push_back({"not WAVE", wavx, "Expected a RIFF/WAVE file"});
    }
    // Four samples bring this file to 12 + 22 + 16 = 50 bytes, clear of the size refusal above, so
    // the short fmt chunk is what gets reported.
    cases.push_back({"fmt of 14", wav_with(fmt_body(1, 1, 48000, 16, 14), pcm({1, 2, 3, 4})), "Invalid WAV fmt chunk"});
    // Both the tag and the 32 bits are unacceptable here. The expected message pins the order: the
    // tag is judged before the rate, channels and depth.
    cases.push_back({"tag 3", wav_with(fmt_body(3, 1, 48000, 32), pcm({1, 2, 3, 4})), "Only PCM WAV is supported"});
    cases.push_back({"44.1 kHz", wav_with(fmt_body(1, 1, 44100, 16), pcm({1, 2})), "Expected 48 kHz mono 16-bit WAV"});
    cases.push_back({"stereo", wav_with(fmt_body(1, 2, 48000, 16), pcm({1, 2})), "Expected 48 kHz mono 16-bit WAV"});
    cases.push_back({"24-bit", wav_with(fmt_body(1, 1, 48000, 24), pcm({1, 2, 3})), "Expected 48 kHz mono 16-bit WAV"});
    {
        auto b = riff();
        // An unknown chunk ahead of fmt has to be stepped over by its declared length.
        chunk(b, "LIST", 4, {'I', 'N', 'F', 'O'});
        chunk(b, "fmt ", 16, fmt_body(1, 1, 48000, 16));
        chunk(b, "data", 4, pcm({7, -7}));
        cases.push_back({"LIST before data", b, nullptr, {7, -7}});
    }
    {
        auto b = riff();
        chunk(b, "fmt ", 16, fmt_body(1, 1, 48000, 16));
        // Declares 6 bytes with 4 left in the file. The decoder must refuse this rather than
        // return the two samples that are there.
        chunk(b, "data", 6, pcm({7, -7}));
        cases.push_back({"data past the end", b, "Invalid WAV chunk length"});
    }
    {
        auto b = riff();
        chunk(b, "fmt ", 16, fmt_body(1, 1, 48000, 16));
        // The data starts at offset 44, and 44 + 0xFFFFFFF0 wraps in 32 bits to 28, which lies
        // inside this 48-byte file. A bounds check done in 32 bits would let the length pass.
        chunk(b, "data", 0xFFFFFFF0u, pcm({7, -7}));
        cases.push_back({"data length near 4 GiB", b, "Invalid WAV chunk length"});
    }
    {
        // An odd chunk is followed by a pad byte; the next chunk starts after it.
        auto b = riff();
        chunk(b, "junk", 3, {'a', 'b', 'c', 0});
        chunk(b, "fmt ", 16, fmt_body(1, 1, 48000, 16));
        // Five bytes hold two samples and a half. The trailing 9 is dropped, and the pad byte
        // absent at the end of the file is no reason to refuse.
        chunk(b, "data", 5, {1, 0, 2, 0, 9});
        cases.push_back({"odd chunk with pad, odd data", b, nullptr, {1, 2}});
    }
    {
        auto b = riff();
        chunk(b, "fmt ", 16, fmt_body(1, 1, 48000, 16));
        // Besides standing where data should be, this chunk brings the file to 48 bytes. With fmt
        // alone it would have 36 and be refused for its size.
        chunk(b, "LIST", 4, {'I', 'N', 'F', 'O'});
        cases.push_back({"no data", b, "WAV data chunk missing"});
    }
    {
        auto b = riff();
        chunk(b, "data", 8, pcm({1, 2, 3, 4}));
        // Brings the file to exactly 44 bytes, so it passes the size check. A missing fmt chunk
        // has no message of its own and is reported as the wrong format.
        chunk(b, "LIST", 8, {'I', 'N', 'F', 'O', 'I', 'N', 'F', 'O'});
        cases.push_back({"no fmt", b, "Expected 48 kHz mono 16-bit WAV"});
    }
    cases.push_back({"empty data", wav_with(fmt_body(1, 1, 48000, 16), {}), nullptr, {}});

    for (const Case& c : cases) {
        auto decoded = decode_guide_wav(c.bytes);
        if (!c.cause) {
            ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().chain();
            EXPECT_EQ(*decoded, c.samples) << c.what;
        } else {
            ASSERT_FALSE(decoded) << c.what;
            EXPECT_EQ(decoded.error().message(), c.cause) << c.what;
            const auto wrapped = decode_guide_recording(base::base64_encode(c.bytes));
            ASSERT_FALSE(wrapped);
            EXPECT_EQ(wrapped.error().chain(), std::string("Failed to decode guide recording: ") + c.cause) << c.what;
        }
    }
    // The space and the exclamation mark are outside the Base64 alphabet, so this fails before any
    // WAV parsing. The error is then three levels deep: the recording, the audio text, and the
    // Base64 decoder's own reason.
    const auto not_base64 = decode_guide_recording("not base64!");
    ASSERT_FALSE(not_base64);
    EXPECT_EQ(not_base64.error().message(), "Failed to decode guide recording");
    ASSERT_NE(not_base64.error().cause(), nullptr);
    EXPECT_EQ(not_base64.error().cause()->message(), "Invalid base64 audio");
    EXPECT_NE(not_base64.error().cause()->cause(), nullptr);
}

// ---- processors ----

// Returns its input six hops late, as the model does: the first hops are silence.
class DelayingProcessor final : public SampleProcessor {
public:
    bool model_active() const override { return true; }
    void process_frame(std::span<const std::int16_t> input, std::span<float> output) override {
        // Zeros stand in for what a short last frame lacks. Dividing by 32768 maps -32768 to
        // exactly -1.0.
        std::array<float, kFrame> frame{};
        for (std::size_t i = 0; i < input.size() && i < kFrame; ++i) frame[i] = static_cast<float>(input[i]) / 32768.0f;
        queue_.push_back(frame);
        ++frames;
        // The seventh call is the first to find more than six frames queued and hands out the
        // first input. The pop below keeps the queue at six from then on.
        const auto out = queue_.size() > 6 ? queue_.front() : std::array<float, kFrame>{};
        if (queue_.size() > 6) queue_.pop_front();
        std::copy(out.begin(), out.end(), output.begin());
    }
    // Counts every call, including those that merely flush the delay.
    std::size_t frames = 0;

private:
    std::deque<std::array<float, kFrame>> queue_;
};

class MissingModel final : public SampleProcessor {
public:
    bool model_active() const override { return false; }
    // Fails the test when called: without a model no frame may reach the processor.
    void process_frame(std::span<const std::int16_t>, std::span<float>) override { ADD_FAILURE() << "called"; }
};

// Keeps the input but scales it, so that the reduction is known.
class Halving final : public SampleProcessor {
public:
    bool model_active() const override { return true; }
    void process_frame(std::span<const std::int16_t> input, std::span<float> output) override {
        std::fill(output.begin(), output.end(), 0.0f);
        std::vector<float> now(kFrame, 0.0f);
        // Twice the usual divisor, so 16384 becomes 0.25 instead of 0.5. The input must not be
        // longer than kFrame.
        for (std::size_t i = 0; i < input.size(); ++i) now[i] = static_cast<float>(input[i]) / 65536.0f;
        delayed_.push_back(now);
        // The same six-frame delay as DelayingProcessor. Without it the clean audio would be
        // shifted against the original, and the reduction would compare different frames.
        if (delayed_.size() > 6) {
            std::copy(delayed_.front().begin(), delayed_.front().end(), output.begin());
            delayed_.pop_front();
        }
    }

private:
    std::deque<std::vector<float>> delayed_;
};

// Each call builds a new P, so no delay queue is carried from one recording to the next. If
// `source` is given, it receives the string the factory was called with.
template <class P>
ProcessorFactory factory_of(std::shared_ptr<std::string> source = nullptr) {
    return [source](const std::string& s) -> std::unique_ptr<SampleProcessor> {
        if (source) *source = s;
        return std::make_unique<P>();
    };
}

std::vector<std::int16_t> decoded(const std::string& b64) { return decode_guide_recording(b64).value(); }
std::string wav64(const std::vector<std::int16_t>& s) { return base::base64_encode(guide_wav_bytes(s)); }

// Repeatable noise under a slow swell: the same length and seed give the same samples. They stay
// within -10000..10000, well under the clipping limit, so a test that uses them does not set the
// flag by accident.
std::vector<std::int16_t> speechlike(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::int16_t> s(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        // The product wraps modulo 2^32, which is well defined for unsigned values and part of the
        // generator.
        x = x * 1103515245u + 12345u;
        // Swings between 0 and 1 about every 18,850 samples, so one second has both quiet and loud
        // frames.
        const double env = 0.5 + 0.5 * std::sin(static_cast<double>(i) / 3000.0);
        s[i] = static_cast<std::int16_t>(static_cast<int>((x >> 16) % 20000) - 10000) ;
        s[i] = static_cast<std::int16_t>(s[i] * env);
    }
    return s;
}

TEST(GuideProcessingTest, CleanAudioIsAlignedWithTheOriginalNothingShiftedOrLost) {
    // Lengths around the 480-sample frame: none, a single sample, one short of a frame, exactly
    // one, two frames and 40 samples, 100 whole frames, and 100 frames and 7 samples.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{479}, std::size_t{480}, std::size_t{1000},
                          std::size_t{48000}, std::size_t{48007}}) {
        const auto original = speechlike(n);
        auto result = guide_process_recording(wav64(original), "room", "label", factory_of<DelayingProcessor>());
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_TRUE(result->model_active);
        const auto clean = decoded(result->clean_wav_base64);
        ASSERT_EQ(clean.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            // The samples go in divided by 32768 and come out times 32767, cut toward zero: 10000
            // gives 9999.69 and so 9999, and -10000 gives -9999. The product is computed as int
            // and fits.
            const auto want = static_cast<std::int16_t>(original[i] * 32767 / 32768);
            ASSERT_EQ(clean[i], want) << "n " << n << " sample " << i;
        }
        // "room" adds no noise, so the returned original must match the input bit for bit.
        EXPECT_EQ(decoded(result->original_wav_base64), original);
    }
}

TEST(GuideProcessingTest, SuppressionFlushesSixSilentFrames) {
    DelayingProcessor p;
    const auto clean = guide_suppress(p, speechlike(1000));
    // 1000 samples need three frames, the last holding 40 of them. Nine frames yield 4320 samples;
    // the first 2880 are the delay, and the remaining 1440 are cut to 1000.
    EXPECT_EQ(p.frames, 3u + 6u);
    EXPECT_EQ(clean.size(), 1000u);
}

TEST(GuideProcessingTest, ReductionFromTheQuietestQuarter) {
    // Halving every sample removes about 6 dB.
    const auto original = speechlike(48000);
    auto halved = guide_process_recording(wav64(original), "", "label", factory_of<Halving>());
    ASSERT_TRUE(halved);
    // 20 x log10(2) is 6.02. The tolerance covers the rounding to 16 bits, which weighs most in
    // the quiet frames measured here.
    EXPECT_NEAR(halved->reduction_db, 6.02f, 0.1f);

    // 479 samples have no whole frame.
    auto short_one = guide_process_recording(wav64(speechlike(479)), "", "label", factory_of<Halving>());
    ASSERT_TRUE(short_one);
    EXPECT_TRUE(short_one->model_active);
    EXPECT_EQ(short_one->reduction_db, 0.0f);

    // Only the quietest quarter counts: loud frames that lost everything change nothing.
    std::vector<std::int16_t> o(480 * 8, 0), c(480 * 8, 0);
    for (std::size_t i = 0; i < o.size(); ++i) {
        const bool loud = i >= 480 * 2;
        o[i] = static_cast<std::int16_t>(loud ? 20000 : 1000);
        c[i] = static_cast<std::int16_t>(loud ? 0 : 100);
    }
    EXPECT_NEAR(guide_reduction_db(o, c), 20.0f, 0.01f);
    // Clamped to 0..60.
    EXPECT_EQ(guide_reduction_db(c, o), 0.0f);
    // Against a silent clean copy the ratio has no finite value, so the upper clamp decides the
    // result.
    EXPECT_EQ(guide_reduction_db(o, std::vector<std::int16_t>(o.size(), 0)), 60.0f);
}

TEST(GuideProcessingTest, WithoutAModelTheCleanCopyEqualsTheOriginal) {
    // Has to exist before the call, or the warning counted below would be missed.
    logging::LogCapture log;
    auto source = std::make_shared<std::string>();
    auto result = guide_process_recording(wav64(speechlike(4800)), "fan", "<embedded encrypted models>",
                                          factory_of<MissingModel>(source));
    ASSERT_TRUE(result);
    EXPECT_EQ(*source, "<embedded encrypted models>");
    EXPECT_FALSE(result->model_active);
    EXPECT_TRUE(result->synthetic_noise_added);
    // The fan noise is mixed in before the copy is made, so both sides carry it and even their
    // Base64 text is equal.
    EXPECT_EQ(result->clean_wav_base64, result->original_wav_base64);
    EXPECT_EQ(result->clean_waveform, result->original_waveform);
    EXPECT_EQ(result->reduction_db, 0.0f);
    EXPECT_EQ(log.count(logging::Level::Warn, kLogTarget,
                        "Guide: noise cancellation model unavailable; returning passthrough sample"),
              1u);
}

TEST(GuideProcessingTest, AnEmptyRecordingIsProcessedNormally) {
    auto result = guide_process_recording(wav64({}), "cafe", "label", factory_of<DelayingProcessor>());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->original_waveform.empty());
    EXPECT_TRUE(result->clean_waveform.empty());
    EXPECT_EQ(base::base64_decode(result->clean_wav_base64)->size(), 44u);
    EXPECT_EQ(base::base64_decode(result->original_wav_base64)->size(), 44u);
    EXPECT_EQ(result->reduction_db, 0.0f);
    EXPECT_FALSE(result->clipped);
    // The flag follows the keyword, not the audio: "cafe" sets it although there is no sample to
    // add noise to.
    EXPECT_TRUE(result->synthetic_noise_added);

    std::vector<std::string> keys;
    const base::Json j = result->to_json();
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // This order is not alphabetical, so the test would also notice a Json type that sorts its
    // keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"originalWavBase64", "cleanWavBase64", "originalWaveform",
                                              "cleanWaveform", "reductionDb", "clipped", "modelActive",
                                              "syntheticNoiseAdded"}));
}

TEST(GuideProcessingTest, ClippedBeforeOrAfterTheMix) {
    std::vector<std::int16_t> loud(4800, 0);
    // Exactly at the limit. The processor's scaling turns it into 32699, so a check of the clean
    // copy alone would miss it.
    loud[100] = 32700;
    auto before = guide_process_recording(wav64(loud), "room", "label", factory_of<DelayingProcessor>());
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->clipped);
    // 30,000 x 0.72 is far below the limit, but a construction impact on top reaches it.
    std::vector<std::int16_t> near(48000 * 10, 30000);
    // The dry part comes to 21,600, so an impact has to add 11,100 to reach 32,700. Ten seconds
    // leave time for one to occur.
    auto mixed = guide_process_recording(wav64(near), "construction", "label", factory_of<MissingModel>());
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->clipped);
    auto quiet = guide_process_recording(wav64(std::vector<std::int16_t>(4800, 100)), "fan", "label",
                                         factory_of<MissingModel>());
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->clipped);
}

TEST(GuideEnvironmentTest, OnlyTheExactKeywordsAddNoise) {
    for (const char* keyword : {"Fan", "FAN", " fan", "fan ", "room", "", "quiet", "keyboard2"}) {
        std::vector<std::int16_t> s(4800, 1234);
        EXPECT_FALSE(mix_guide_environment(keyword, s)) << keyword;
        // A keyword that is not recognised must not even apply the dry gain.
        EXPECT_EQ(s, std::vector<std::int16_t>(4800, 1234)) << keyword;
    }
}

// Golden samples of each environment mixed into silence. sinf differs between C libraries by an
// ulp or so, so each sample may differ by one 16-bit step.
TEST(GuideEnvironmentTest, EachKeywordIsDeterministicAndMatchesItsGoldenSamples) {
    struct Case {
        const char* keyword;
        std::vector<std::pair<std::size_t, std::int16_t>> golden;
    };
    const Case cases[] = {
#include "environment_golden.inc"
    };
    for (const Case& c : cases) {
        // Silence contributes nothing to the mix, so the golden values are those of the noise
        // alone.
        std::vector<std::int16_t> a(48000, 0), b(48000, 0);
        ASSERT_TRUE(mix_guide_environment(c.keyword, a));
        ASSERT_TRUE(mix_guide_environment(c.keyword, b));
        // Equal results show that the generator starts afresh on every call and keeps no state
        // between them.
        EXPECT_EQ(a, b) << c.keyword;
        EXPECT_NE(a, std::vector<std::int16_t>(48000, 0)) << c.keyword;
        for (const auto& [index, value] : c.golden) EXPECT_NEAR(a[index], value, 1) << c.keyword << " @" << index;
    }
}

TEST(GuideEnvironmentTest, TheDrySignalIsScaledByTheGain) {
    // With the noise taken out (mixing into +x and -x and summing), only the dry gain remains.
    std::vector<std::int16_t> plus(4800, 16384), minus(4800, -16384);
    ASSERT_TRUE(mix_guide_environment("street", plus));
    ASSERT_TRUE(mix_guide_environment("street", minus));
    for (std::size_t i = 0; i < plus.size(); i += 97) {
        // 16384 / 32768 is 0.5, and 0.78 x 0.5 x 32767 is about 12,779. The tolerance allows for
        // the rounding of both mixes.
        EXPECT_NEAR((plus[i] - minus[i]) / 2.0, 0.78 * 0.5 * 32767, 1.5) << i;
    }
}

}  // namespace
}  // namespace ostrelle::guide
