// Cost of the program's noise suppression with the real models on ONNX Runtime, beside the Speex
// preprocessor in the same run: the thread's CPU time per 10 ms frame (median and 99th percentile,
// over the frames that call the model and over all frames), the real-time factor by thread CPU time,
// the FFT's share, heap allocations per frame after warm-up (the program's own apart from the
// runtime's), resident memory with the models loaded, and ostrelle-denoise's whole path. Thread CPU
// time, not wall time: other work on the machine does not count against the path. Figures only;
// nothing is asserted.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <speex/speex_preprocess.h>

#include "audio/noise/fft/fft.h"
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

// CPU time of the calling thread, in microseconds.
double thread_cpu_us() {
    // This clock advances only while the calling thread runs, so work done on other threads is not
    // in the figure. Both parts are brought to microseconds: 2 s and 500 ns give 2000000.5.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Counts the allocations made inside the runtime's calls, so the program's own can be told apart.
class CountingSession final : public InferenceSession {
public:
    // The tally is held by reference and must outlive the session. In frames() it is declared
    // before the NoiseCancellation that ends up owning the sessions, so it is destroyed after
    // them.
    CountingSession(std::unique_ptr<InferenceSession> inner, std::size_t& tally) : inner_(std::move(inner)), tally_(tally) {}
    const std::vector<std::string>& input_names() const override { return inner_->input_names(); }
    const std::vector<std::string>& output_names() const override { return inner_->output_names(); }
    // The counter lives for this one call and is read right after the inner run, so the tally gets
    // what was allocated in between, whether the run succeeded or failed.
    base::Status run(std::span<const TensorInput> inputs, std::span<const char* const> outputs) override {
        ostrelle::testing::AllocationCount counter;
        auto result = inner_->run(inputs, outputs);
        tally_ += counter.allocations();
        return result;
    }
    // Reading an output is tallied as well as running the model, because an allocation made here
    // would otherwise be charged to the program's own share.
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
    // A failure is passed on as it came. A session that was created is moved into a
    // CountingSession, which refers to the tally and not to this engine, so the wrapper does not
    // need the engine to stay alive.
    tl::expected<std::unique_ptr<InferenceSession>, SessionFailure> create_session(std::span<const std::uint8_t> bytes) override {
        auto s = inner_.create_session(bytes);
        if (!s) return s;
        return std::unique_ptr<InferenceSession>(std::make_unique<CountingSession>(std::move(*s), tally_));
    }

private:
    OrtSessionFactory inner_;
    std::size_t& tally_;
};

// Looks for the line that starts with "VmRSS:", cuts off those six characters and lets stol skip
// the blanks and stop at the unit. The result is -1 when the file cannot be read or has no such
// line.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};
// Takes its own copy because sorting would destroy the caller's frame order. The indexes round
// down: of 200 values, p50 is the one at index 100 and p99 the one at index 198. For any non-empty
// list both stay below the size, and an empty list gives zeros.
Percentiles percentiles(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

// Divides the busy time by the audio time, 10000 us for each frame. Frames that take 100 us on
// average give 0.01, which print_row shows as 1 %. The list must not be empty, since its size is
// the divisor.
double real_time_factor(const std::vector<double>& frame_us) {
    double busy = 0;
    for (double us : frame_us) busy += us;
    return busy / (10000.0 * static_cast<double>(frame_us.size()));
}

// The last column is computed over all frames, not over the model frames alone, so the cheap
// frames lower it. An empty other_frames prints dashes instead of zeros that would look like
// measurements.
void print_row(const char* label, const std::vector<double>& all, const std::vector<double>& model_frames,
               const std::vector<double>& other_frames) {
    const Percentiles a = percentiles(all), m = percentiles(model_frames), o = percentiles(other_frames);
    std::printf("%-28s | %8.1f %8.1f %8.1f | %8.1f %8.1f | ", label, a.p50, a.p99, a.max, m.p50, m.p99);
    if (other_frames.empty()) {
        std::printf("%8s %8s", "-", "-");
    } else {
        std::printf("%8.1f %8.1f", o.p50, o.p99);
    }
    std::printf(" | %9.2f %%\n", 100.0 * real_time_factor(all));
}

void print_header() {
    std::printf("thread CPU per 10 ms frame, us | all frames                 | model-call frames | other frames      | real-time\n");
    std::printf("%-28s | %8s %8s %8s | %8s %8s | %8s %8s | %11s\n", "", "p50", "p99", "max", "p50", "p99", "p50", "p99",
                "one core");
}

// Runs the input through a fresh NoiseCancellation, one frame at a time. The loader wraps each
// session in a counter that adds to in_runtime, while a second counter around process_frame sees
// the whole call; the difference between them is the program's own share.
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
    // Without an active model the rows would time something other than suppression, and the loop
    // below dereferences runtime() for every measured frame.
    if (!p.is_active()) {
        std::printf("%s: the model did not load\n", label);
        return;
    }
    std::vector<float> out(480);
    // 100 frames of 10 ms are one second, as long as the silent lead that main puts before the
    // speech.
    constexpr std::size_t kWarmup = 100;
    std::vector<double> all, model_frames, other_frames;
    std::size_t total_allocations = 0, measured = 0;
    in_runtime = 0;
    // Only whole frames are processed: 1000 samples give two frames, and the last 40 samples are
    // left out.
    for (std::size_t f = 0; (f + 1) * 480 <= input.size(); ++f) {
        const auto frame = std::span(input).subspan(f * 480, 480);
        // The runtime's tally restarts at the very frame where total_allocations starts to grow.
        // If it kept warm-up counts, the unsigned subtraction in the last printf would come out
        // too low or wrap around.
        if (f == kWarmup) in_runtime = 0;
        ostrelle::testing::AllocationCount counter;
        const double start = thread_cpu_us();
        p.process_frame(frame, out, false, false, nullptr);
        const double us = thread_cpu_us() - start;
        if (f < kWarmup) continue;
        // Read before the push_back calls, so that growth of the result vectors is not counted as
        // the path's allocations.
        total_allocations += counter.allocations();
        ++measured;
        all.push_back(us);
        // The frame that completes a pair calls the model; the other only stores its hop.
        (p.runtime()->pair_pending() ? other_frames : model_frames).push_back(us);
    }
    print_row(label, all, model_frames, other_frames);
    // The total includes the runtime's allocations, so they are subtracted to get the program's
    // own. With 300 in total, 200 of them in the runtime, over 100 frames, this prints 1.00 and
    // 2.00.
    std::printf("%-28s   heap allocations per frame: ours %.2f, inside ONNX Runtime %.2f\n", "",
                static_cast<double>(total_allocations - in_runtime) / static_cast<double>(measured),
                static_cast<double>(in_runtime) / static_cast<double>(measured));
}

// The Speex preprocessor's denoiser on the same audio, 480-sample frames, one state.
void speex_frames(const std::vector<std::int16_t>& input) {
    // The state is created for 480-sample frames, and each run call below must pass exactly that
    // many samples.
    SpeexPreprocessState* st = speex_preprocess_state_init(480, static_cast<int>(bench::kRate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<std::int16_t> frame(480);
    std::vector<double> all;
    for (std::size_t f = 0; (f + 1) * 480 <= input.size(); ++f) {
        // speex_preprocess_run overwrites its frame, so each one is copied out of the shared input
        // first. The copy is made before the clock is read and does not count.
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(f * 480), 480, frame.begin());
        const double start = thread_cpu_us();
        speex_preprocess_run(st, frame.data());
        const double us = thread_cpu_us() - start;
        // Skips the same 100 frames as the warm-up in frames(), so both rows cover the same
        // stretch of audio.
        if (f >= 100) all.push_back(us);
    }
    speex_preprocess_state_destroy(st);
    // There is no split into model and other frames here, so the full list fills both of the first
    // two groups and the third shows dashes.
    print_row("Speex preprocessor (denoise)", all, all, {});
}

// The two 960-point transforms a hop costs, forward and inverse, as the path uses them.
void fft_share() {
    // A real transform of 960 points has 960 / 2 + 1 = 481 distinct bins, hence the size of the
    // spectrum.
    RealFft fft(960);
    std::vector<float> time(960);
    std::vector<Complex> spectrum(481);
    // Fills the buffer with a fixed, scattered pattern between -0.5 and 0.499, the same in every
    // run. For i = 1, 7919 % 1000 is 919, which becomes 0.419.
    for (std::size_t i = 0; i < time.size(); ++i) time[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
    constexpr int kHops = 20000;
    const double start = thread_cpu_us();
    for (int i = 0; i < kHops; ++i) {
        fft.forward(time, spectrum);
        fft.inverse(spectrum, time);
        time[0] *= 0.5f;  // keeps the values bounded
    }
    const double us = (thread_cpu_us() - start) / kHops;
    // One hop stands for 10 ms, or 10000 us, so 20 us per hop would print as 0.200 %.
    std::printf("960-point FFT, forward + inverse of one hop: %.2f us thread CPU (%.3f %% of one core at 100 hops/s)\n",
                us, us * 100.0 / 10000.0);
}

}  // namespace

int main() {
    // Taken before the test audio is built, so the printed figures let the audio's memory be told
    // apart from the models'.
    const long before = resident_kib();
    std::vector<float> clean(bench::kRate, 0.0f);
    const auto speech = bench::load_speech(audio::noise::testing::speech_wav(), 0.5f);
    clean.insert(clean.end(), speech.begin(), speech.end());
    const auto noise = bench::make_noise("pink", clean.size(), {});
    // The frames are classified on the clean signal, before noise is added, and the noise is made
    // to the length of clean, silent lead included.
    const auto noisy = bench::mix(clean, noise, bench::classify_frames(clean), 5.0);
    const auto samples = bench::to_i16(noisy);

    std::printf("Noise suppression speed and memory (real models on ONNX Runtime, one thread)\n");
    {
        // This instance uses the plain session factory, without counters, and is destroyed at the
        // end of the block, before the per-frame rows are measured.
        NoiseCancellation loaded(kEmbeddedModelSource, [](const std::optional<std::string>& name) {
            OrtSessionFactory engine(audio::noise::testing::test_ort_host());
            return load_noise_model(name, embedded_catalog(), engine);
        });
        // Read after the object is constructed but before load_model, so the increase printed
        // below covers loading alone.
        const long before_load = resident_kib();
        const auto start = Clock::now();
        loaded.load_model();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::printf("loading the models (runtime, sessions, warm-up): %.1f ms\n", ms);
        std::printf("resident memory: %ld KiB at start, %ld KiB before loading, %ld KiB with the models loaded (+%ld KiB)\n",
                    before, before_load, resident_kib(), resident_kib() - before_load);
    }
    print_header();
    frames("ostrelle: suppression", true, false, false, samples);
    frames("ostrelle: + VAD + gate", true, true, true, samples);
    speex_frames(samples);
    fft_share();

    // The whole path of ostrelle-denoise: 44.1 kHz stereo in, mixed down, resampled, processed.
    std::vector<std::int16_t> stereo;
    const std::size_t frames44 = samples.size() * 44100 / bench::kRate;
    for (std::size_t i = 0; i < frames44; ++i) {
        // Takes the nearest earlier sample, with no filtering. At 48000 samples per second, i =
        // 147 reads sample 160. Since frames44 is rounded down, the index stays inside samples.
        const std::int16_t s = samples[i * bench::kRate / 44100];
        stereo.push_back(s);
        stereo.push_back(s);
    }
    base::WavAudio wav{{44100, 2}, stereo};
    tools::DenoiseOptions options;
    options.vad = options.gate = true;
    const double start = thread_cpu_us();
    auto out = tools::denoise_audio(wav, options, [](const std::optional<std::string>& name) {
        OrtSessionFactory engine(audio::noise::testing::test_ort_host());
        return load_noise_model(name, embedded_catalog(), engine);
    });
    const double seconds = (thread_cpu_us() - start) / 1e6;
    // Uses the count of stereo frames. The size of stereo would be twice that and would halve the
    // real-time factor.
    const double audio_seconds = static_cast<double>(frames44) / 44100.0;
    std::printf("ostrelle-denoise's whole path (44.1 kHz stereo mixed down, resampled, suppression, VAD and gate; %.1f s of "
                "audio, loading included): real-time factor %.4f of one core by thread CPU\n",
                audio_seconds, seconds / audio_seconds);
    // Only a failure of the whole-path run changes the exit status; a model that does not load in
    // frames() just prints a line.
    return out ? 0 : 1;
}
