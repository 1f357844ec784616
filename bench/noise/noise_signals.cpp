/*
 * Builds speech and noise mixtures at kRate and measures how close a denoised signal comes to the
 * clean speech. classify_frames splits the clean speech into speech and pause frames, and mix uses
 * the speech frames to set the level of the noise from make_noise. The same SpeechFrames then
 * steer pause_attenuation and log_spectral_distance, so they must come from the clean signal
 * behind the mixture. The measures compare sample by sample without searching for a delay, so a
 * delayed output has to pass through align first. No changing state is kept between calls, and the
 * noise generator has a fixed seed.
 */
#include "noise/noise_signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio/noise/fft/fft.h"
#include "base/wav.h"

namespace ostrelle::bench {

namespace {

// 480 samples are 10 ms at kRate. Frame indices in SpeechFrames count in this unit: frame f starts
// at sample f * 480.
constexpr std::size_t kFrame = 480;

// Mean square of frame f. Samples past the end of x count as zero, because the sum is divided by
// the full frame length even when the frame is cut short.
double frame_power(const std::vector<float>& x, std::size_t f) {
    double sum = 0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum / kFrame;
}

// The added 1e-20 keeps the logarithm finite: zero power gives -200 dB, which classify_frames can
// still compare with its thresholds.
double db(double power) { return 10.0 * std::log10(power + 1e-20); }

}  // namespace

// Throws when the file cannot be read; the samples must be held as 16-bit integers for std::get to
// succeed.
std::vector<float> load_speech(const std::filesystem::path& wav, float gain) {
    auto audio = base::read_wav_file(wav);
    if (!audio) throw std::runtime_error(audio.error().chain());
    const auto& s = std::get<std::vector<std::int16_t>>(audio->samples);
    // Step through the input per output sample. At 22.05 kHz it is 22050 / 48000 = 0.459375, so
    // one second of input gives about 48000 output samples.
    const double ratio = static_cast<double>(audio->format.sample_rate) / kRate;
    const auto n = static_cast<std::size_t>(static_cast<double>(s.size()) / ratio);
    std::vector<float> out(n);
    constexpr int kHalf = 16;
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) * ratio;
        const auto centre = static_cast<long>(pos);
        double sum = 0;
        // The 32 input samples around pos. Those before the start or past the end are skipped,
        // which treats the signal as silent outside its range.
        for (long k = centre - kHalf + 1; k <= centre + kHalf; ++k) {
            if (k < 0 || k >= static_cast<long>(s.size())) continue;
            const double x = pos - static_cast<double>(k);
            // The sinc is 0/0 when pos falls exactly on an input sample, so its limit of 1 is used
            // there.
            const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            // Raised cosine that falls from 1 at the centre to 0 at a distance of 16 samples, so
            // the sinc ends without a step.
            const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / kHalf);
            sum += s[static_cast<std::size_t>(k)] * sinc * w;
        }
        out[i] = static_cast<float>(sum / 32768.0 * gain);
    }
    return out;
}

// Each name listed here has a branch in make_noise, which throws for a name it does not know; add
// a kind in both places.
const std::vector<NoiseKind>& noise_kinds() {
    static const std::vector<NoiseKind> kinds = {
        {"pink", true}, {"hum", true}, {"fan", true}, {"babble", false}, {"clicks", false}};
    return kinds;
}

// The fixed seed makes the result repeatable: the same kind, length and talkers give the same
// samples. Callers can therefore rebuild a mixture instead of storing it.
std::vector<float> make_noise(const std::string& kind, std::size_t n, const std::vector<std::vector<float>>& talkers) {
    std::mt19937 rng(1234);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<float> x(n, 0.0f);
    if (kind == "pink") {
        // Pink noise as a sum of first-order filters with different time constants, all fed by the
        // same white sample.
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (auto& v : x) {
            const double w = white(rng);
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            v = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
            // Set after v is computed, so each output uses the b6 of the sample before; moving
            // this line up would change the filter.
            b6 = w * 0.115926;
        }
    } else if (kind == "hum") {
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            double v = 0;
            // Harmonics of 50 Hz up to 400 Hz with amplitude 1/h. The added h is a phase in
            // radians, so the harmonics do not all start at zero together.
            for (int h = 1; h <= 8; ++h) v += std::sin(2 * std::numbers::pi * 50.0 * h * t + h) / h;
            x[i] = static_cast<float>(v + 0.05 * white(rng));
        }
    } else if (kind == "fan") {
        double low = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            // One-pole low-pass for the rumble. Its steady power is 0.2² / (1 - 0.98²), about
            // 1.01, against 0.09 for the white part and 0.1 for the two blade tones.
            low = 0.98 * low + 0.2 * white(rng);
            const double blade = 0.4 * std::sin(2 * std::numbers::pi * 120.0 * t) + 0.2 * std::sin(2 * std::numbers::pi * 240.0 * t);
            x[i] = static_cast<float>(low + 0.3 * white(rng) + blade);
        }
    } else if (kind == "babble") {
        for (std::size_t t = 0; t < talkers.size(); ++t) {
            // Each talker starts 3.7 s further into its recording than the one before (talker 1 at
            // sample 177600), wrapped to its length. Recordings shorter than n repeat.
            const std::size_t offset = (t * 37 * kRate / 10) % std::max<std::size_t>(talkers[t].size(), 1);
            for (std::size_t i = 0; i < n; ++i) x[i] += talkers[t][(i + offset) % talkers[t].size()];
        }
    } else if (kind == "clicks") {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = static_cast<float>(0.02 * white(rng));
            if (u(rng) < 8.0 / kRate) {  // about eight key clicks a second
                const double amp = 2.0 + 2.0 * u(rng);
                for (std::size_t k = 0; k < 600 && i + k < n; ++k) {
                    x[i + k] += static_cast<float>(amp * std::exp(-static_cast<double>(k) / 60.0) * white(rng));
                }
            }
        }
    } else {
        throw std::invalid_argument("unknown noise " + kind);
    }
    // Scales to a mean power of 1, which mix relies on when it computes its gain. The 1e-20 keeps
    // an all-zero signal at zero instead of dividing by zero.
    double power = 0;
    for (float v : x) power += static_cast<double>(v) * v;
    const double scale = 1.0 / std::sqrt(power / static_cast<double>(n) + 1e-20);
    for (auto& v : x) v = static_cast<float>(v * scale);
    return x;
}

// Looks at whole frames and drops a shorter remainder. Frames from -90 to -50 dB go in neither
// list, so quiet speech edges count neither as speech nor as pause. Exact zeros come out at -200
// dB and are pauses.
SpeechFrames classify_frames(const std::vector<float>& clean) {
    SpeechFrames f;
    for (std::size_t i = 0; (i + 1) * kFrame <= clean.size(); ++i) {
        const double p = db(frame_power(clean, i));
        if (p > -50.0) f.speech.push_back(i);
        if (p < -90.0) f.pauses.push_back(i);
    }
    return f;
}

// The noise must have unit power and be at least as long as clean. Speech level is averaged over
// the speech frames alone, so silence around an utterance does not shift the SNR.
std::vector<float> mix(const std::vector<float>& clean, const std::vector<float>& noise, const SpeechFrames& frames,
                       double snr_db) {
    double speech_power = 0;
    for (std::size_t f : frames.speech) speech_power += frame_power(clean, f);
    speech_power /= static_cast<double>(std::max<std::size_t>(frames.speech.size(), 1));
    // With speech power 0.01 and 10 dB the noise needs power 0.001, a gain of about 0.032. Without
    // speech frames the gain is 0 and the clean signal comes back.
    const double gain = std::sqrt(speech_power / std::pow(10.0, snr_db / 10.0));
    std::vector<float> out(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) out[i] = static_cast<float>(clean[i] + gain * noise[i]);
    return out;
}

// Scale-invariant: the estimate is compared with alpha * clean, its projection on the clean
// signal, so a plain change of volume costs nothing. For clean {1, 1} and estimate {3, 1}, alpha
// is 2, target 8 and error 2, giving about 6 dB. The estimate must be at least as long as clean,
// and clean must not be all zero.
double si_sdr(const std::vector<float>& estimate, const std::vector<float>& clean) {
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        dot += static_cast<double>(estimate[i]) * clean[i];
        energy += static_cast<double>(clean[i]) * clean[i];
    }
    const double alpha = dot / energy;
    double target = 0, error = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const double t = alpha * clean[i];
        target += t * t;
        error += (estimate[i] - t) * (estimate[i] - t);
    }
    return 10.0 * std::log10(target / (error + 1e-20));
}

// Powers are summed over all pauses before the logarithm, so the loud ones weigh most. A tenth of
// the amplitude gives 20 dB; with no pause frames the result is 0.
double pause_attenuation(const std::vector<float>& noisy, const std::vector<float>& out, const SpeechFrames& frames) {
    double in = 0, left = 0;
    for (std::size_t f : frames.pauses) {
        in += frame_power(noisy, f);
        left += frame_power(out, f);
    }
    return db(in) - db(left);
}

// Compares spectra over 960 samples, the speech frame and the one before it, so bins lie 50 Hz
// apart. Both signals get the same window, and out must be at least as long as clean.
double log_spectral_distance(const std::vector<float>& out, const std::vector<float>& clean, const SpeechFrames& frames) {
    audio::noise::Fft fft(960);
    std::vector<audio::noise::Complex> a(960), b(960);
    double total = 0;
    std::size_t counted = 0;
    for (std::size_t f : frames.speech) {
        // Frame 0 has no frame before it, and the unsigned start would wrap around.
        if (f == 0 || (f + 1) * kFrame > clean.size()) continue;
        const std::size_t start = (f - 1) * kFrame;
        for (std::size_t n = 0; n < 960; ++n) {
            const float w = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) / 960.0f);
            a[n] = {w * out[start + n], 0.0f};
            b[n] = {w * clean[start + n], 0.0f};
        }
        fft.forward(a);
        fft.forward(b);
        double sum = 0;
        for (std::size_t k = 1; k <= 160; ++k) {
            // The 1e-10 floor keeps nearly empty bins from producing huge differences in dB.
            const double d = db(audio::noise::norm(a[k]) + 1e-10) - db(audio::noise::norm(b[k]) + 1e-10);
            sum += d * d;
        }
        // Root mean square over the 160 bins of one frame; the frames are then averaged with equal
        // weight.
        total += std::sqrt(sum / 160.0);
        ++counted;
    }
    return total / static_cast<double>(std::max<std::size_t>(counted, 1));
}

std::vector<float> resample(const std::vector<float>& x, std::uint32_t rate) {
    // For 10 kHz the step is 4.8 input samples and the cutoff 0.95 / 4.8, about 0.198 of 24 kHz or
    // 4750 Hz, just below the new limit of 5000 Hz.
    const double step = static_cast<double>(kRate) / rate;
    const double cutoff = 0.95 / step;  // of the input's Nyquist frequency
    constexpr long kHalf = 64;
    const auto n = static_cast<std::size_t>(static_cast<double>(x.size()) / step);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) * step;
        const auto centre = static_cast<long>(pos);
        double sum = 0;
        for (long k = centre - kHalf + 1; k <= centre + kHalf; ++k) {
            if (k < 0 || k >= static_cast<long>(x.size())) continue;
            const double d = pos - static_cast<double>(k);
            const double arg = std::numbers::pi * cutoff * d;
            const double sinc = d == 0 ? 1.0 : std::sin(arg) / arg;
            const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * d / kHalf);
            // The factor cutoff keeps the level: a sinc stretched by 1 / cutoff has that much more
            // area, so without it the output would be louder.
            sum += x[static_cast<std::size_t>(k)] * cutoff * sinc * w;
        }
        out[i] = static_cast<float>(sum);
    }
    return out;
}

namespace {

// Sizes at 10 kHz, the rate stoi resamples to: a frame is 25.6 ms, the half-frame hop 12.8 ms, and
// a segment of 30 hops 384 ms.
constexpr std::size_t kStoiFrame = 256, kStoiFft = 512, kStoiBands = 15, kStoiSegment = 30;

// Two such windows half a frame apart add up to about one, so drop_silent_frames can overlap-add
// its frames without rescaling.
std::vector<double> stoi_window() {
    // A Hann window of 258 points without its two zero ends.
    std::vector<double> w(kStoiFrame);
    for (std::size_t i = 0; i < kStoiFrame; ++i) {
        w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i + 1) / (kStoiFrame + 1));
    }
    return w;
}

// Keeps the frames of `x` (and the same frames of `y`) within 40 dB of `x`'s loudest, overlap-added
// back into two signals.
void drop_silent_frames(std::vector<float>& x, std::vector<float>& y) {
    const auto w = stoi_window();
    const std::size_t hop = kStoiFrame / 2;
    std::vector<double> energy;
    // Only x decides which frames stay, but y is read at the same positions, so y must be at least
    // as long as x.
    for (std::size_t start = 0; start + kStoiFrame <= x.size(); start += hop) {
        double sum = 0;
        for (std::size_t i = 0; i < kStoiFrame; ++i) sum += std::pow(w[i] * x[start + i], 2);
        energy.push_back(20.0 * std::log10(std::sqrt(sum) + 1e-20));
    }
    // Shorter than one frame: both signals stay as they are, and stoi later returns 0 for want of
    // frames.
    if (energy.empty()) return;
    const double loudest = *std::max_element(energy.begin(), energy.end());
    std::vector<float> kept_x, kept_y;
    std::size_t kept = 0;
    for (std::size_t f = 0; f < energy.size(); ++f) {
        if (energy[f] <= loudest - 40.0) continue;
        // Kept frames are packed together, closing the gaps: if frames 0 and 5 stay, they land at
        // samples 0 and 128. The resize preserves what is there and zeroes the new part, so +=
        // adds the overlapping halves.
        kept_x.resize(kept * hop + kStoiFrame, 0.0f);
        kept_y.resize(kept * hop + kStoiFrame, 0.0f);
        for (std::size_t i = 0; i < kStoiFrame; ++i) {
            kept_x[kept * hop + i] += static_cast<float>(w[i] * x[f * hop + i]);
            kept_y[kept * hop + i] += static_cast<float>(w[i] * y[f * hop + i]);
        }
        ++kept;
    }
    x = std::move(kept_x);
    y = std::move(kept_y);
}

// Third-octave band magnitudes, [frame][band].
std::vector<std::array<double, kStoiBands>> third_octaves(const std::vector<float>& x) {
    const auto w = stoi_window();
    audio::noise::RealFft fft(kStoiFft);
    std::vector<float> frame(kStoiFft);
    std::vector<audio::noise::Complex> spectrum(kStoiFft / 2 + 1);
    std::array<std::size_t, kStoiBands + 1> edges{};
    // Bins are 10000 / 512, about 19.5 Hz, apart. The first band starts at 133.6 Hz (bin 7) and
    // the next at 168.4 Hz (bin 9), so band 0 is bins 7 and 8.
    auto nearest_bin = [](double hz) {
        return static_cast<std::size_t>(std::lround(hz / (10000.0 / static_cast<double>(kStoiFft))));
    };
    for (std::size_t b = 0; b < kStoiBands; ++b) {
        edges[b] = nearest_bin(150.0 * std::pow(2.0, (2.0 * static_cast<double>(b) - 1.0) / 6.0));
    }
    // Upper edge of the last band, about 4276 Hz or bin 219, still inside the 257 bins of the
    // spectrum.
    edges[kStoiBands] = nearest_bin(150.0 * std::pow(2.0, (2.0 * (kStoiBands - 1) + 1.0) / 6.0));
    std::vector<std::array<double, kStoiBands>> out;
    for (std::size_t start = 0; start + kStoiFrame <= x.size(); start += kStoiFrame / 2) {
        // The window fills the first 256 entries; the rest stay zero to pad the frame to the
        // transform's 512 points.
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (std::size_t i = 0; i < kStoiFrame; ++i) frame[i] = static_cast<float>(w[i] * x[start + i]);
        fft.forward(frame, spectrum);
        std::array<double, kStoiBands> bands{};
        for (std::size_t b = 0; b < kStoiBands; ++b) {
            double sum = 0;
            // The upper edge is excluded, so a bin on a shared edge counts in one band.
            for (std::size_t k = edges[b]; k < edges[b + 1]; ++k) sum += audio::noise::norm(spectrum[k]);
            bands[b] = std::sqrt(sum);
        }
        out.push_back(bands);
    }
    return out;
}

}  // namespace

double stoi(const std::vector<float>& out, const std::vector<float>& clean) {
    std::vector<float> x = resample(clean, 10000), y = resample(out, 10000);
    // Makes the lengths equal, so that both signals yield the same frames below and xb and yb have
    // the same size.
    y.resize(x.size(), 0.0f);
    drop_silent_frames(x, y);
    const auto xb = third_octaves(x), yb = third_octaves(y);
    // Less than one segment of speech left after dropping silence scores 0; past this point
    // counted is at least 15.
    if (xb.size() < kStoiSegment) return 0.0;
    // 1 + 10^(15/20) is about 6.62: a scaled degraded envelope may reach at most that multiple of
    // the clean one.
    const double clip = 1.0 + std::pow(10.0, 15.0 / 20.0);
    double total = 0;
    std::size_t counted = 0;
    // The segment moves on by one frame at a time, so 100 frames give 71 segments and 71 * 15
    // correlations to average.
    for (std::size_t end = kStoiSegment; end <= xb.size(); ++end) {
        for (std::size_t b = 0; b < kStoiBands; ++b) {
            std::array<double, kStoiSegment> xs{}, ys{};
            double xn = 0, yn = 0;
            for (std::size_t m = 0; m < kStoiSegment; ++m) {
                xs[m] = xb[end - kStoiSegment + m][b];
                ys[m] = yb[end - kStoiSegment + m][b];
                xn += xs[m] * xs[m];
                yn += ys[m] * ys[m];
            }
            // Brings the degraded envelope to the clean one's energy within this segment and band,
            // so that level differences do not count and the clip compares like with like.
            const double scale = std::sqrt(xn) / (std::sqrt(yn) + 1e-20);
            double xmean = 0, ymean = 0;
            for (std::size_t m = 0; m < kStoiSegment; ++m) {
                ys[m] = std::min(ys[m] * scale, xs[m] * clip);
                xmean += xs[m];
                ymean += ys[m];
            }
            xmean /= kStoiSegment;
            ymean /= kStoiSegment;
            double dot = 0, xx = 0, yy = 0;
            for (std::size_t m = 0; m < kStoiSegment; ++m) {
                const double a = xs[m] - xmean, c = ys[m] - ymean;
                dot += a * c;
                xx += a * a;
                yy += c * c;
            }
            // Correlation of the two envelopes with their means removed. The small term makes a
            // flat envelope count as 0 instead of 0/0.
            total += dot / (std::sqrt(xx * yy) + 1e-20);
            ++counted;
        }
    }
    return total / static_cast<double>(counted);
}

// Tries each shift and keeps the one with the largest dot product. If out lags by 10 samples,
// out[i + 10] matches reference[i], best becomes 10, and the result is moved 10 samples earlier.
// out must be at least as long as reference.
std::vector<float> align(const std::vector<float>& out, const std::vector<float>& reference, int max_shift) {
    int best = 0;
    double best_score = -1e300;
    for (int s = -max_shift; s <= max_shift; ++s) {
        double score = 0;
        // Staying max_shift away from both ends keeps i + s inside the signal for each shift
        // tried. Scoring every third sample cuts the work to a third.
        for (std::size_t i = static_cast<std::size_t>(max_shift); i + static_cast<std::size_t>(max_shift) < reference.size(); i += 3) {
            score += static_cast<double>(out[static_cast<std::size_t>(static_cast<long>(i) + s)]) * reference[i];
        }
        if (score > best_score) {
            best_score = score;
            best = s;
        }
    }
    // The length is kept; positions with no source sample after the shift stay zero.
    std::vector<float> shifted(out.size(), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const long src = static_cast<long>(i) + best;
        if (src >= 0 && src < static_cast<long>(out.size())) shifted[i] = out[static_cast<std::size_t>(src)];
    }
    return shifted;
}

std::vector<std::int16_t> to_i16(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Clamping comes first because a mixture can exceed full scale, and the cast to 16 bits
        // would not hold the value. Both limits map to ±32767.
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
    }
    return out;
}

std::vector<float> to_float(const std::vector<std::int16_t>& x) {
    std::vector<float> out(x.size());
    // Divides by 32768 while to_i16 multiplies by 32767, so a round trip lowers the level by about
    // 0.003 %, which si_sdr ignores.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i]) / 32768.0f;
    return out;
}

}  // namespace ostrelle::bench
