// The setup guide's costs: a 10 s recording processed through the real models (with the "fan"
// environment), one live-monitor iteration (analysis and the metrics payload), and the WAV, Base64
// and waveform of 10 s. Figures only.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/runtime/create_runtime.h"
#include "audio/noise/store/load_model.h"
#include "base/base64.h"
#include "guide/monitor.h"
#include "guide/processing.h"
#include "guide/recording.h"

namespace {

using namespace ostrelle;

// Used by the test signal that the benchmarks below share; they build it before their timed loops,
// so generating it is not measured.
constexpr double kPi = 3.141592653589793;

// Makes n samples at 48 kHz: a 180 Hz tone with its octave at half strength, swelling and fading
// three times a second. The two tones together peak at about 1.3, so values stay near 10,400 at
// most and fit 16 bits. The same n gives the same signal in each run.
std::vector<std::int16_t> voice_like(std::size_t n) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double syllables = 0.5 + 0.5 * std::sin(2 * kPi * 3.0 * t);
        s[i] = static_cast<std::int16_t>(8000.0 * syllables * (std::sin(2 * kPi * 180 * t) + 0.5 * std::sin(2 * kPi * 360 * t)));
    }
    return s;
}

// The session factory lives for this call alone, so the returned runtime must be able to work
// without it.
base::Result<std::unique_ptr<audio::noise::NoiseModelRuntime>> load_real(const std::optional<std::string>& name) {
    audio::noise::OrtSessionFactory engine(audio::noise::testing::test_ort_host());
    return audio::noise::load_noise_model(name, audio::noise::embedded_catalog(), engine);
}

void BM_ProcessTenSecondsRealModel(benchmark::State& state) {
    const std::string wav = base::base64_encode(guide::guide_wav_bytes(voice_like(480000)));
    const auto factory = guide::noise_cancellation_factory(load_real);
    bool active = false;
    for (auto _ : state) {
        auto result = guide::guide_process_recording(wav, "fan", "<embedded encrypted models>", factory);
        // Holds the last iteration's outcome and is false when processing failed. A model_active
        // of 0 therefore warns that the times do not describe the real model.
        active = result && result->model_active;
        benchmark::DoNotOptimize(result);
    }
    state.counters["model_active"] = active ? 1 : 0;
    // Each iteration handles 10 s of audio, so processing it in half a second of measured time
    // reads as 20.
    state.counters["audio_seconds_per_second"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessTenSecondsRealModel)->Unit(benchmark::kMillisecond);

void BM_MonitorIteration(benchmark::State& state) {
    guide::MonitorAnalyzer analyzer;
    // 480 samples are 10 ms of signal. One analyzer serves all the iterations, so its construction
    // is not timed.
    const auto batch = voice_like(480);
    for (auto _ : state) {
        const auto reading = analyzer.analyze(batch);
        auto json = guide::guide_monitor_metrics_json(reading);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_MonitorIteration)->Unit(benchmark::kMicrosecond);

// The same analysis without the JSON text, so the difference from BM_MonitorIteration is the cost
// of the metrics payload.
void BM_MonitorAnalysisOnly(benchmark::State& state) {
    guide::MonitorAnalyzer analyzer;
    const auto batch = voice_like(480);
    for (auto _ : state) benchmark::DoNotOptimize(analyzer.analyze(batch));
}
BENCHMARK(BM_MonitorAnalysisOnly)->Unit(benchmark::kMicrosecond);

void BM_RecordingOfTenSeconds(benchmark::State& state) {
    const auto samples = voice_like(480000);
    std::size_t text = 0;
    for (auto _ : state) {
        auto recording = guide::guide_recording_from_samples(samples);
        text = recording.wav_base64.size();
        benchmark::DoNotOptimize(recording);
    }
    // The length from the last iteration, which stands for all of them because the input does not
    // change.
    state.counters["base64_bytes"] = static_cast<double>(text);
}
BENCHMARK(BM_RecordingOfTenSeconds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
