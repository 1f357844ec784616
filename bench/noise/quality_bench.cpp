// Quality of the program's noise suppression beside the Speex preprocessor: espeak-ng speech mixed
// with stationary (pink, hum, fan) and non-stationary (babble, clicks) noise from −5 to 20 dB SNR,
// through ostrelle-denoise's path and through Speex, side by side. Prints per SNR, averaged over the
// noises: SI-SDR improvement, attenuation of the noise in speech pauses, and speech distortion
// (log-spectral distance to the clean speech over speech frames). Figures only; nothing is asserted.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <speex/speex_preprocess.h>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/store/load_model.h"
#include "denoise.h"
#include "noise/noise_signals.h"

namespace {

using namespace ostrelle;
using bench::SpeechFrames;

struct Scores {
    double sdr_gain = 0, attenuation = 0, distortion = 0;
    int runs = 0;

    void add(double s, double a, double d) {
        sdr_gain += s;
        attenuation += a;
        distortion += d;
        ++runs;
    }
};

std::vector<float> ours(const std::vector<float>& noisy) {
    base::WavAudio wav{{bench::kRate, 1}, bench::to_i16(noisy)};
    tools::DenoiseOptions options;
    auto out = tools::denoise_audio(wav, options, [](const std::optional<std::string>& name) {
        audio::noise::OrtSessionFactory engine(audio::noise::testing::test_ort_host());
        return audio::noise::load_noise_model(name, audio::noise::embedded_catalog(), engine);
    });
    if (!out) {
        std::fprintf(stderr, "ostrelle-denoise failed: %s\n", out.error().chain().c_str());
        std::exit(1);
    }
    return bench::to_float(*out);
}

std::vector<float> speex(const std::vector<float>& noisy) {
    SpeexPreprocessState* st = speex_preprocess_state_init(480, static_cast<int>(bench::kRate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<std::int16_t> samples = bench::to_i16(noisy);
    for (std::size_t i = 0; i + 480 <= samples.size(); i += 480) speex_preprocess_run(st, samples.data() + i);
    speex_preprocess_state_destroy(st);
    // Speex works in place but with its own overlap: find its shift against the input.
    return bench::align(bench::to_float(samples), noisy, 960);
}

}  // namespace

int main() {
    // A second of silence around the sentences so the pauses are measurable.
    std::vector<float> clean(bench::kRate, 0.0f);
    const auto speech = bench::load_speech(audio::noise::testing::speech_wav(), 0.5f);
    clean.insert(clean.end(), speech.begin(), speech.end());
    clean.resize(clean.size() + bench::kRate, 0.0f);
    const SpeechFrames frames = bench::classify_frames(clean);
    std::vector<std::vector<float>> talkers;
    for (const char* wav : {OSTRELLE_BENCH_TALKER_1, OSTRELLE_BENCH_TALKER_2, OSTRELLE_BENCH_TALKER_3, OSTRELLE_BENCH_TALKER_4}) {
        talkers.push_back(bench::load_speech(wav, 0.5f));
    }

    const std::vector<double> snrs = {-5, 0, 5, 10, 15, 20};
    std::map<double, Scores> ours_by_snr, speex_by_snr;
    std::map<std::string, Scores> ours_by_noise, speex_by_noise;
    for (const auto& kind : bench::noise_kinds()) {
        const auto noise = bench::make_noise(kind.name, clean.size(), talkers);
        for (double snr : snrs) {
            const auto noisy = bench::mix(clean, noise, frames, snr);
            const double before = bench::si_sdr(noisy, clean);
            for (bool is_ours : {true, false}) {
                const auto out = is_ours ? ours(noisy) : speex(noisy);
                const double sdr = bench::si_sdr(out, clean) - before;
                const double att = bench::pause_attenuation(noisy, out, frames);
                const double lsd = bench::log_spectral_distance(out, clean, frames);
                (is_ours ? ours_by_snr : speex_by_snr)[snr].add(sdr, att, lsd);
                (is_ours ? ours_by_noise : speex_by_noise)[kind.name].add(sdr, att, lsd);
            }
        }
    }

    std::printf("Noise suppression quality: ostrelle vs Speex preprocessor (mean over %zu noises)\n",
                bench::noise_kinds().size());
    std::printf("%8s | %18s | %18s | %18s\n", "", "SI-SDR gain (dB)", "pause atten. (dB)", "distortion (dB)");
    std::printf("%8s | %8s %9s | %8s %9s | %8s %9s\n", "SNR (dB)", "ostrelle", "speex", "ostrelle", "speex", "ostrelle", "speex");
    auto row = [](const char* label, const Scores& o, const Scores& s) {
        std::printf("%8s | %8.2f %9.2f | %8.2f %9.2f | %8.2f %9.2f\n", label, o.sdr_gain / o.runs, s.sdr_gain / s.runs,
                    o.attenuation / o.runs, s.attenuation / s.runs, o.distortion / o.runs, s.distortion / s.runs);
    };
    for (double snr : snrs) row(std::to_string(static_cast<int>(snr)).c_str(), ours_by_snr[snr], speex_by_snr[snr]);
    std::printf("per noise, mean over SNRs:\n");
    for (const auto& kind : bench::noise_kinds()) row(kind.name, ours_by_noise[kind.name], speex_by_noise[kind.name]);
    return 0;
}
