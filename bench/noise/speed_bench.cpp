// Cost of the program's noise suppression with the real models on ONNX Runtime: time per 10 ms
// frame (median and 99th percentile), the real-time factor of ostrelle-denoise's whole path, heap
// allocations per frame after warm-up (the program's own apart from the runtime's), and resident
// memory with the models loaded. Figures only; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/processor/noise_cancellation.h"
#include "audio/noise/store/load_model.h"
#include "audio/noise/store/protected_store.h"
#include "denoise.h"
#include "noise/noise_signals.h"
#include "support/alloc_counter.h"

namespace {

using namespace ostrelle;
using namespace ostrelle::audio::noise;
using Clock = std::chrono::steady_clock;

// Counts the allocations made inside the runtime's calls, so the program's own can be told apart.
class CountingSession final : public InferenceSession {
public:
    CountingSession(std::unique_ptr<InferenceSession> inner, std::size_t& tally) : inner_(std::move(inner)), tally_(tally) {}
    const std::vector<std::string>& input_names() const override { return inner_->input_names(); }
    const std::vector<std::string>& output_names() const override { return inner_->output_names(); }
    base::Status run(std::span<const TensorInput> inputs, std::span<const char* const> outputs) override {
        ostrelle::testing::AllocationCount counter;
        auto result = inner_->run(inputs, outputs);
        tally_ += counter.allocations();
        return result;
    }
    base::Result<std::span<const float>> float_output(std::size_t index) override {
        ostrelle::testing::AllocationCount counter;
        auto result = inner_->float_output(index);
        tally_ += counter.allocations();
        return result;
    }

private:
    std::unique_ptr<InferenceSession> inner_;
    std::size_t& tally_;
};

// The embedded models, each session wrapped in a counter.
class CountingEngine final : public SessionFactory {
public:
    explicit CountingEngine(std::size_t& tally) : inner_(audio::noise::testing::test_ort_host()), tally_(tally) {}
    base::Status prepare() override { return inner_.prepare(); }
    tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> create_session(std::span<const std::uint8_t> bytes) override {
        auto s = inner_.create_session(bytes);
        if (!s) return s;
        return std::unique_ptr<InferenceSession>(std::make_unique<CountingSession>(std::move(*s), tally_));
    }

private:
    OrtSessionFactory inner_;
    std::size_t& tally_;
};

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Percentiles {
    double p50, p99, max;
};
Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

void frames(const char* label, bool nc, bool vad, bool gate, const std::vector<std::int16_t>& input) {
    std::size_t in_runtime = 0;
    NoiseCancellation p(kEmbeddedModelSource, [&](const std::optional<std::string>& name) {
        CountingEngine engine(in_runtime);
        return load_noise_model(name, embedded_catalog(), engine);
    });
    p.set_enabled(nc);
    p.set_vad_enabled(vad);
    p.set_vad_gate({gate, 0.5f, 300});
    p.load_model();
    if (!p.is_active()) {
        std::printf("%s: the model did not load\n", label);
        return;
    }
    std::vector<float> out(480);
    constexpr std::size_t kWarmup = 100;
    std::vector<double> pair_us, store_us;
    std::size_t total_allocations = 0, measured = 0;
    in_runtime = 0;
    for (std::size_t f = 0; (f + 1) * 480 <= input.size(); ++f) {
        const auto frame = std::span(input).subspan(f * 480, 480);
        if (f == kWarmup) in_runtime = 0;
        ostrelle::testing::AllocationCount counter;
        const auto start = Clock::now();
        p.process_frame(frame, out, false, false, nullptr);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (f < kWarmup) continue;
        total_allocations += counter.allocations();
        ++measured;
        (p.runtime()->pair_pending() ? store_us : pair_us).push_back(us);
    }
    std::vector<double> all = pair_us;
    all.insert(all.end(), store_us.begin(), store_us.end());
    const Percentiles a = percentiles(all), pair = percentiles(pair_us), store = percentiles(store_us);
    double busy = 0;
    for (double us : all) busy += us;
    std::printf("%-28s per 10 ms frame: all p50 %6.1f us p99 %6.1f us | model-call frames p50 %6.1f us p99 %6.1f us | "
                "other frames p50 %5.1f us | real-time factor %.4f\n",
                label, a.p50, a.p99, pair.p50, pair.p99, store.p50, busy / (10000.0 * static_cast<double>(all.size())));
    std::printf("%-28s heap allocations per frame: ours %.2f, inside ONNX Runtime %.2f\n", "",
                static_cast<double>(total_allocations - in_runtime) / static_cast<double>(measured),
                static_cast<double>(in_runtime) / static_cast<double>(measured));
}

}  // namespace

int main() {
    const long before = resident_kib();
    std::vector<float> clean(bench::kRate, 0.0f);
    const auto speech = bench::load_speech(audio::noise::testing::speech_wav(), 0.5f);
    clean.insert(clean.end(), speech.begin(), speech.end());
    const auto noise = bench::make_noise("pink", clean.size(), {});
    const auto noisy = bench::mix(clean, noise, bench::classify_frames(clean), 5.0);
    const auto samples = bench::to_i16(noisy);

    std::printf("Noise suppression speed and memory (real models on ONNX Runtime, one thread)\n");
    {
        NoiseCancellation loaded(kEmbeddedModelSource, [](const std::optional<std::string>& name) {
            OrtSessionFactory engine(audio::noise::testing::test_ort_host());
            return load_noise_model(name, embedded_catalog(), engine);
        });
        const long before_load = resident_kib();
        const auto start = Clock::now();
        loaded.load_model();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("loading the models (runtime, sessions, warm-up): %.1f ms\n", ms);
        std::printf("resident memory: %ld KiB at start, %ld KiB before loading, %ld KiB with the models loaded (+%ld KiB)\n",
                    before, before_load, resident_kib(), resident_kib() - before_load);
    }
    frames("suppression", true, false, false, samples);
    frames("suppression + VAD + gate", true, true, true, samples);

    // The whole path of ostrelle-denoise: 44.1 kHz stereo in, mixed down, resampled, processed.
    std::vector<std::int16_t> stereo;
    const std::size_t frames44 = samples.size() * 44100 / bench::kRate;
    for (std::size_t i = 0; i < frames44; ++i) {
        const std::int16_t s = samples[i * bench::kRate / 44100];
        stereo.push_back(s);
        stereo.push_back(s);
    }
    base::WavAudio wav{{44100, 2}, stereo};
    tools::DenoiseOptions options;
    options.vad = options.gate = true;
    const auto start = Clock::now();
    auto out = tools::denoise_audio(wav, options, [](const std::optional<std::string>& name) {
        OrtSessionFactory engine(audio::noise::testing::test_ort_host());
        return load_noise_model(name, embedded_catalog(), engine);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double audio_seconds = static_cast<double>(frames44) / 44100.0;
    std::printf("ostrelle-denoise's whole path (44.1 kHz stereo mixed down, resampled, suppression, VAD and gate; %.1f s of "
                "audio, loading included): real-time factor %.4f of one core\n",
                audio_seconds, seconds / audio_seconds);
    return out ? 0 : 1;
}
