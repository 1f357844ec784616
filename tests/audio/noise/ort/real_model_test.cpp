// The models the program carries, on the real ONNX Runtime of this build.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/processor/noise_cancellation.h"
#include "audio/noise/signals.h"
#include "audio/noise/store/load_model.h"
#include "audio/noise/store/protected_store.h"
#include "base/wav.h"

namespace ostrelle::audio::noise {
namespace {

// The session factory is a local, so the runtime it helped build has to keep working after the
// factory is gone. The signature matches the loader that NoiseCancellation takes, which lets
// processor() hand this function over as it stands.
base::Result<std::unique_ptr<NoiseModelRuntime>> load_real(const std::optional<std::string>& name) {
    OrtSessionFactory engine(testing::test_ort_host());
    return load_noise_model(name, embedded_catalog(), engine);
}

// A processor over the embedded models, loaded, with the given switches.
std::unique_ptr<NoiseCancellation> processor(bool nc, bool vad, VadGateSettings gate = {}) {
    // A failed load is recorded with EXPECT and not ASSERT, because ASSERT returns from the
    // function without a value and this one returns a pointer. The test then goes on with a
    // processor that has no model.
    auto p = std::make_unique<NoiseCancellation>(kEmbeddedModelSource, load_real);
    p->set_enabled(nc);
    p->set_vad_enabled(vad);
    p->set_vad_gate(gate);
    p->load_model();
    EXPECT_TRUE(p->has_model()) << (p->last_load_error() ? p->last_load_error()->chain() : "");
    return p;
}

// Runs whole hops only. With a hop of 480, an input of 1000 samples gives two calls, and the last
// 40 output samples keep the zeros they were created with.
std::vector<float> process(NoiseCancellation& p, const std::vector<float>& in) {
    const auto samples = testing::to_i16(in);
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i + kHop <= in.size(); i += kHop) {
        p.process_frame(std::span(samples).subspan(i, kHop), std::span(out).subspan(i, kHop), false, false, nullptr);
    }
    return out;
}

// The output aligned with the input: the model's delay removed.
std::vector<float> aligned(const std::vector<float>& out) {
    // kModelDelay is 2880 samples, six hops of 480, and the input must be at least that long.
    // Padding the end back to the old size lets frame numbers found in the clean speech index this
    // output too; the last six hops are then plain zeros.
    std::vector<float> a(out.begin() + testing::kModelDelay, out.end());
    a.resize(out.size(), 0.0f);
    return a;
}

// Speech from espeak-ng at 48 kHz (linear interpolation is enough for a test fixture), with a
// second of silence before it so the noise floor settles.
std::vector<float> speech() {
    auto wav = base::read_wav_file(testing::speech_wav());
    EXPECT_TRUE(wav) << (wav ? "" : wav.error().chain());
    if (!wav) return {};
    // The fixture has to hold 16-bit samples: std::get throws if the variant carries another type.
    const auto& s = std::get<std::vector<std::int16_t>>(wav->samples);
    // Input samples per output sample. For a 22050 Hz file the ratio is 0.459375, so output sample
    // 100 reads position 45.9375 and takes 0.0625 of s[45] and 0.9375 of s[46].
    const double ratio = static_cast<double>(wav->format.sample_rate) / 48000.0;
    std::vector<float> out(48000, 0.0f);
    for (std::size_t n = 0;; ++n) {
        const double pos = static_cast<double>(n) * ratio;
        const auto i = static_cast<std::size_t>(pos);
        // Interpolation needs the sample after i as well, so the loop ends one short of the last
        // one. An empty recording stops here at once.
        if (i + 1 >= s.size()) break;
        const double f = pos - static_cast<double>(i);
        // Halving keeps the speech within ±0.5, so the noise added later cannot push a sample past
        // the 16-bit range in to_i16().
        out.push_back(static_cast<float>(((1.0 - f) * s[i] + f * s[i + 1]) / 32768.0 * 0.5));
    }
    // Rounds up to whole hops so that process() drops nothing. A length that is already a multiple
    // still gains a hop: 960 samples become 1440.
    out.resize((out.size() / kHop + 1) * kHop, 0.0f);
    return out;
}

// The seed is fixed, so each test that mixes the same speech at the same level hears the same
// noise.
std::vector<float> mixed(const std::vector<float>& clean, float noise_amplitude) {
    auto n = testing::noise(noise_amplitude, clean.size(), 11);
    for (std::size_t i = 0; i < clean.size(); ++i) n[i] += clean[i];
    return n;
}

// 10 ms frames where the clean speech is louder than −45 dBFS, and frames of digital silence.
void frames_by_speech(const std::vector<float>& clean, std::vector<std::size_t>& speech_frames,
                      std::vector<std::size_t>& pause_frames) {
    // Frame 100 is sample 48000, just past the second of silence speech() puts in front, so the
    // pauses counted are those within and after the speech. Frames between the two limits go in
    // neither list. An all-zero frame reads −200 dB because of the floor in energy_db().
    for (std::size_t f = 100; f + 1 < clean.size() / kHop; ++f) {
        const float e = testing::energy_db(clean, f * kHop, (f + 1) * kHop);
        if (e > -45.0f) speech_frames.push_back(f);
        if (e < -120.0f) pause_frames.push_back(f);
    }
}

TEST(EmbeddedModels, LoadThroughTheRuntimeWithTheirSidecar) {
    // No name means the manifest's own choice. The unknown name below has to fail and must not
    // fall back to that choice.
    auto runtime = load_real(std::nullopt);
    ASSERT_TRUE(runtime) << runtime.error().chain();
    EXPECT_TRUE((*runtime)->has_sidecar());
    EXPECT_FALSE(load_real(std::string("v4")));
}

TEST(EmbeddedModels, AreFoundOnlyByTheirExactNames) {
    EXPECT_TRUE(embedded_model_bytes("v3.onnx"));
    EXPECT_TRUE(embedded_model_bytes("vad_v3.onnx"));
    // Near misses in case, trailing space and extension: the lookup must not normalise a name, and
    // the error repeats it exactly as it was asked for.
    for (const char* name : {"V3.onnx", "v3.onnx ", "v3", "vad_v3", ""}) {
        auto bytes = embedded_model_bytes(name);
        ASSERT_FALSE(bytes) << name;
        EXPECT_EQ(bytes.error().message(), std::string("Embedded model not found: ") + name);
    }
}

TEST(EmbeddedModels, TheWarmUpLeavesNoTrace) {
    // One runtime comes through load_noise_model(), the other is put together by hand below from
    // the same embedded bytes and has run nothing before the loop. Any state left by the load
    // would make the two drift apart.
    auto warmed = load_real(std::nullopt);
    ASSERT_TRUE(warmed) << warmed.error().chain();

    OrtSessionFactory engine(testing::test_ort_host());
    ASSERT_TRUE(engine.prepare());
    auto model = embedded_model_bytes("v3.onnx");
    auto vad = embedded_model_bytes("vad_v3.onnx");
    ASSERT_TRUE(model && vad);
    auto session = engine.create_session(model->bytes());
    auto vad_session = engine.create_session(vad->bytes());
    ASSERT_TRUE(session && vad_session);
    auto sidecar = std::make_unique<VadSidecar>();
    sidecar->session = std::move(*vad_session);
    NoiseModelRuntime never_warmed(std::move(*session), std::move(sidecar));

    std::vector<float> in = testing::noise(0.2f, 60 * kHop, 4);
    const auto tone = testing::tone(700.0f, 0.3f, in.size());
    // Thirty hops of noise alone, then thirty with a tone added, so the comparison covers a change
    // of signal as well as a steady one.
    for (std::size_t i = 30 * kHop; i < in.size(); ++i) in[i] += tone[i];
    std::vector<float> a(in.size()), b(in.size());
    for (NoiseModelRuntime* r : {warmed->get(), &never_warmed}) {
        r->set_vad_enabled(true);
        r->configure_voice_gate(GateConfig{0.5f, 100});
    }
    // Both runtimes step through the same hops with the same switches, so their internal states
    // can be compared after each has seen identical input.
    for (std::size_t i = 0; i < in.size(); i += kHop) {
        auto hop = std::span(in).subspan(i, kHop);
        ASSERT_TRUE(run_noise_model(**warmed, hop, std::span(a).subspan(i, kHop), true, true, true, nullptr));
        ASSERT_TRUE(run_noise_model(never_warmed, hop, std::span(b).subspan(i, kHop), true, true, true, nullptr));
    }
    // Exact equality, with no tolerance. The metrics and the sidecar's h_vad are compared too,
    // since a difference there may not have reached the output yet.
    EXPECT_EQ(a, b);
    EXPECT_EQ((*warmed)->latest_metrics(), never_warmed.latest_metrics());
    EXPECT_EQ((*warmed)->sidecar()->h_vad, never_warmed.sidecar()->h_vad);
}

TEST(EmbeddedModels, AttenuateNoiseAloneAndKeepSpeech) {
    const auto clean = speech();
    ASSERT_GT(clean.size(), 5u * 48000);
    const auto noisy = mixed(clean, 0.02f);  // about 10 dB below the speech
    auto p = processor(true, false);
    const auto out = aligned(process(*p, noisy));
    std::vector<std::size_t> speech_frames, pauses;
    frames_by_speech(clean, speech_frames, pauses);
    ASSERT_GT(speech_frames.size(), 200u);
    ASSERT_GT(pauses.size(), 50u);

    // Powers are added in linear form and turned back to decibels once at the end: a frame at −30
    // dB adds 0.001. Averaging the decibels instead would let a few near-silent frames dominate
    // the result.
    double noise_in = 0, noise_out = 0, speech_in = 0, speech_out = 0;
    for (std::size_t f : pauses) {
        noise_in += std::pow(10.0, testing::energy_db(noisy, f * kHop, (f + 1) * kHop) / 10.0);
        noise_out += std::pow(10.0, testing::energy_db(out, f * kHop, (f + 1) * kHop) / 10.0);
    }
    for (std::size_t f : speech_frames) {
        // The reference is the clean speech, not the noisy input, so noise left under the words
        // counts as added energy and is held by the upper limit of 1 dB.
        speech_in += std::pow(10.0, testing::energy_db(clean, f * kHop, (f + 1) * kHop) / 10.0);
        speech_out += std::pow(10.0, testing::energy_db(out, f * kHop, (f + 1) * kHop) / 10.0);
    }
    const double attenuation = 10.0 * std::log10(noise_in / noise_out);
    const double speech_change = 10.0 * std::log10(speech_out / speech_in);
    // 12 dB is about a sixteenth of the noise power. Losing 3 dB of speech would mean half its
    // energy gone.
    EXPECT_GT(attenuation, 12.0) << "noise in the pauses";
    EXPECT_GT(speech_change, -3.0) << "speech energy kept";
    EXPECT_LT(speech_change, 1.0);
}

TEST(EmbeddedModels, TheGateShutsOnNoiseAndOpensOnSpeech) {
    const auto clean = speech();
    const auto noisy = mixed(clean, 0.02f);
    // Suppression is off, so the exact zeros looked for below come from the gate and not from the
    // noise model.
    auto p = processor(false, true, VadGateSettings{true, 0.5f, 300});
    const auto out = aligned(process(*p, noisy));
    std::vector<std::size_t> speech_frames, pauses;
    frames_by_speech(clean, speech_frames, pauses);

    // The first second is noise alone: shut well before its end.
    EXPECT_TRUE(std::all_of(out.begin() + 60 * kHop, out.begin() + 95 * kHop, [](float v) { return v == 0.0f; }));
    std::size_t open = 0;
    // Each comparison adds 0 or 1. A frame counts as open above −60 dB, well under the −45 dB that
    // made it a speech frame.
    for (std::size_t f : speech_frames) open += testing::energy_db(out, f * kHop, (f + 1) * kHop) > -60.0f;
    EXPECT_GT(static_cast<double>(open) / static_cast<double>(speech_frames.size()), 0.95);
}

TEST(EmbeddedModels, ObservationWithoutSuppressionReturnsTheInputDelayed) {
    auto p = processor(false, true);
    const auto in = mixed(speech(), 0.02f);
    const auto out = process(*p, in);
    const auto samples = testing::to_i16(in);
    float worst = 0.0f;
    // Starts at sample 4800, past the delay of 2880, so the index into the input begins at 1920
    // and cannot go below zero.
    for (std::size_t n = 10 * kHop; n < out.size(); ++n) {
        // Compared with the 16-bit samples the processor was given, not with the float input:
        // to_i16() rounds and scales by 32767, which would show up as error here. The limit of
        // 1e-5 is under a third of one 16-bit step.
        worst = std::max(worst, std::abs(out[n] - static_cast<float>(samples[n - testing::kModelDelay]) / 32768.0f));
    }
    EXPECT_LT(worst, 1e-5f);
    // The voice model must have run even though nothing in the audio shows it.
    ASSERT_TRUE(p->runtime()->vad_probabilities().latest.has_value());
}

}  // namespace
}  // namespace ostrelle::audio::noise
