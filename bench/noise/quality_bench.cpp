// Quality of the program's noise suppression beside the Speex preprocessor and RNNoise, all three in
// the same run on the same mixtures: speech with one second of silence before and after, mixed with
// each noise family at −5..20 dB SNR. Prints SI-SDR improvement, STOI, attenuation of the noise in
// the speech pauses and log-spectral distance to the clean speech, per SNR, per noise family and
// over everything. Figures only; nothing is asserted.
//
// The evaluation set is a JSON file named by `--set FILE` (tools/noise-train/bench_set.py writes
// one from the training's held-out talkers and noise recordings):
//   {"speech": ["talker/a.wav", ...],
//    "noise": [{"family": "keyboard", "files": ["keys.wav"]}, {"family": "pink"}, ...]}
// Paths are relative to the file. A family without files is one the bench generates (pink, hum,
// fan, babble, clicks; babble from the other utterances of the set). WAV files are 16-bit PCM at
// any rate; a noise recording shorter than a mixture repeats. Without the file: espeak-ng speech
// and the generated families.
//
// By default a small run (the first utterance at 0 and 10 dB SNR); `--full` runs every utterance
// at every SNR.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <speex/speex_preprocess.h>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/store/load_model.h"
#include "denoise.h"
#include "noise/noise_signals.h"

namespace {

using namespace ostrelle;
using bench::SpeechFrames;
namespace fs = std::filesystem;

// samples are at kRate with their peak at 0.5. The silence around an utterance is not stored here;
// clean_of in main adds it.
struct Utterance {
    std::string name;
    std::vector<float> samples;
};

// The name labels the row in the per-family table and, for a generated family, is also the kind
// passed to make_noise.
struct Family {
    std::string name;
    std::vector<std::vector<float>> recordings;  // empty: generated
};

// Both lists must be non-empty: even the small run uses the first utterance and each noise family.
struct EvalSet {
    std::string source;
    std::vector<Utterance> speech;
    std::vector<Family> noise;
};

// Peak at −6 dBFS, so that recorded and synthetic speech sit at the same level.
std::vector<float> normalised(std::vector<float> x) {
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::abs(v));
    // An all-zero signal is left alone, since there is no peak to divide by. A peak of 0.8 is
    // multiplied by 0.625 to reach 0.5.
    if (peak > 0) {
        for (float& v : x) v *= 0.5f / peak;
    }
    return x;
}

// Ends the program with status 2. The message goes to stderr, apart from the tables on stdout, and
// [[noreturn]] lets callers carry on after a failed check without a return.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_noise_quality: %s\n", what.c_str());
    std::exit(2);
}

EvalSet read_set(const fs::path& file) {
    std::ifstream in(file);
    if (!in) fail("cannot read " + file.string());
    nlohmann::json j;
    // Parsing has its own try block, so text that is not JSON is reported before any audio is
    // loaded.
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        fail(file.string() + ": " + e.what());
    }
    const fs::path base = file.parent_path();
    EvalSet set{file.string(), {}, {}};
    // A missing key or wrong type makes the JSON library throw, and load_speech throws for an
    // unreadable WAV. Both end here with the set file's name in the message.
    try {
        for (const auto& s : j.at("speech")) {
            const fs::path wav = base / s.get<std::string>();
            // Speech is brought to a common peak here; noise recordings are loaded as they are,
            // because family_noise scales them to unit power for the length needed.
            set.speech.push_back({wav.filename().string(), normalised(bench::load_speech(wav, 1.0f))});
        }
        for (const auto& n : j.at("noise")) {
            Family family{n.at("family").get<std::string>(), {}};
            if (n.contains("files")) {
                for (const auto& f : n.at("files")) family.recordings.push_back(bench::load_speech(base / f.get<std::string>(), 1.0f));
            } else if (std::none_of(bench::noise_kinds().begin(), bench::noise_kinds().end(),
                                    [&](const bench::NoiseKind& k) { return family.name == k.name; })) {
                fail(file.string() + ": noise family \"" + family.name + "\" has no files and is not one the bench generates");
            }
            set.noise.push_back(std::move(family));
        }
    } catch (const std::exception& e) {
        fail(file.string() + ": " + e.what());
    }
    if (set.speech.empty() || set.noise.empty()) fail(file.string() + ": no speech or no noise");
    return set;
}

// Five utterances and the five generated noise kinds. The small run scores the first utterance,
// but the other four still serve as the talkers of its babble.
EvalSet default_set() {
    EvalSet set{"espeak-ng speech, generated noise", {}, {}};
    set.speech.push_back({"speech", normalised(bench::load_speech(audio::noise::testing::speech_wav(), 1.0f))});
    for (const char* wav : {OSTRELLE_BENCH_TALKER_1, OSTRELLE_BENCH_TALKER_2, OSTRELLE_BENCH_TALKER_3, OSTRELLE_BENCH_TALKER_4}) {
        set.speech.push_back({fs::path(wav).filename().string(), normalised(bench::load_speech(wav, 1.0f))});
    }
    for (const auto& kind : bench::noise_kinds()) set.noise.push_back({kind.name, {}});
    return set;
}

// `samples` of the family's noise at unit power; recordings are taken in turn and repeated.
std::vector<float> family_noise(const Family& family, std::size_t samples, std::size_t index, const EvalSet& set,
                                std::size_t utterance) {
    // The utterance under test is left out of the babble, so its own voice is not part of the
    // noise. A set with a single utterance has no other voice and falls back on that one.
    if (family.recordings.empty()) {
        std::vector<std::vector<float>> talkers;
        for (std::size_t i = 0; i < set.speech.size(); ++i) {
            if (i != utterance) talkers.push_back(set.speech[i].samples);
        }
        if (talkers.empty()) talkers.push_back(set.speech[utterance].samples);
        return bench::make_noise(family.name, samples, talkers);
    }
    // main passes the utterance number as index: with two recordings, utterance 3 gets the second
    // one. The SNR plays no part, so an utterance meets the same noise at each SNR.
    const auto& rec = family.recordings[index % family.recordings.size()];
    std::vector<float> x(samples);
    double power = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        // Reads from the start of the recording and wraps at its end. An empty recording gives
        // silence, which the 1e-20 below keeps at zero.
        x[i] = rec.empty() ? 0.0f : rec[i % rec.size()];
        power += static_cast<double>(x[i]) * x[i];
    }
    const double scale = 1.0 / std::sqrt(power / static_cast<double>(samples) + 1e-20);
    for (float& v : x) v = static_cast<float>(v * scale);
    return x;
}

// Runs the mixture as 16-bit mono with default options. The model is loaded through the callback,
// on the name denoise_audio hands it. The result is not passed to align, unlike that of the other
// two systems, so a delay left in it would lower its scores.
std::vector<float> ours(const std::vector<float>& noisy) {
    base::WavAudio wav{{bench::kRate, 1}, bench::to_i16(noisy)};
    tools::DenoiseOptions options;
    auto out = tools::denoise_audio(wav, options, [](const std::optional<std::string>& name) {
        audio::noise::OrtSessionFactory engine(audio::noise::testing::test_ort_host());
        return audio::noise::load_noise_model(name, audio::noise::embedded_catalog(), engine);
    });
    if (!out) fail("ostrelle-denoise failed: " + out.error().chain());
    return bench::to_float(*out);
}

// Works on 16-bit samples, as the Speex interface requires, in frames of 480 samples or 10 ms.
std::vector<float> speex(const std::vector<float>& noisy) {
    SpeexPreprocessState* st = speex_preprocess_state_init(480, static_cast<int>(bench::kRate));
    int on = 1;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    std::vector<std::int16_t> samples = bench::to_i16(noisy);
    // The state adapts from frame to frame, so frames go in order through one state. Each is
    // overwritten in place; a remainder shorter than 480 samples stays unprocessed.
    for (std::size_t i = 0; i + 480 <= samples.size(); i += 480) speex_preprocess_run(st, samples.data() + i);
    speex_preprocess_state_destroy(st);
    // Speex works in place but with its own overlap: find its shift against the input.
    return bench::align(bench::to_float(samples), noisy, 960);
}

// Raw floats in the machine's byte order with no header; a reader has to take the length from the
// file size.
void write_f32(const fs::path& path, const std::vector<float>& x) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    if (!out) fail("cannot write " + path.string());
}

std::vector<float> read_f32(const fs::path& path) {
    // Opened at the end so that tellg gives the size in bytes; the seek back to 0 is needed before
    // reading. Bytes beyond a whole number of floats are ignored.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail("cannot read " + path.string());
    std::vector<float> x(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    return x;
}

// The position is the system's number everywhere: 0, 1 and 2 select the branch in main, the slot
// in each table row and the printed column.
constexpr std::size_t kSystems = 3;
const char* const kSystemNames[kSystems] = {"ostrelle", "speex", "rnnoise"};

// Sums over the runs, not means; print divides by runs. sdr holds the improvement over the noisy
// input, not the SI-SDR itself.
struct Scores {
    double sdr = 0, stoi = 0, attenuation = 0, lsd = 0;
    int runs = 0;
};

// order remembers the rows as they were first added, because the map sorts by text and would put
// "5 dB" after "20 dB".
struct Table {
    std::map<std::string, std::array<Scores, kSystems>> rows;
    std::vector<std::string> order;

    void add(const std::string& row, std::size_t system, double sdr, double stoi, double att, double lsd) {
        // This test has to come before rows[row], which creates the row if it is missing.
        if (!rows.contains(row)) order.push_back(row);
        Scores& s = rows[row][system];
        s.sdr += sdr;
        s.stoi += stoi;
        s.attenuation += att;
        s.lsd += lsd;
        ++s.runs;
    }
};

void print(const char* title, const Table& table, bool with_rnnoise) {
    std::printf("\n%s\n", title);
    std::printf("%-10s | %-23s | %-23s | %-23s | %-23s\n", "", "SI-SDR improvement dB", "STOI", "attenuation in pauses dB",
                "log-spectral distance dB");
    std::printf("%-10s |", "");
    for (int m = 0; m < 4; ++m) std::printf(" %7s %7s %7s |", "ostr.", "speex", "rnnoise");
    std::printf("\n");
    for (const auto& row : table.order) {
        const auto& s = table.rows.at(row);
        std::printf("%-10s |", row.c_str());
        // Prints one mean. A system without runs divides by 1 instead of 0, and the RNNoise column
        // shows a dash when that system did not run.
        auto cell = [&](std::size_t sys, double Scores::*field, const char* format) {
            if (sys == 2 && !with_rnnoise) {
                std::printf(" %7s", "-");
            } else {
                std::printf(format, s[sys].*field / std::max(s[sys].runs, 1));
            }
        };
        for (double Scores::*field : {&Scores::sdr, &Scores::stoi, &Scores::attenuation, &Scores::lsd}) {
            // STOI lies between 0 and 1 and gets a third decimal; the others are in dB.
            const char* format = field == &Scores::stoi ? " %7.3f" : " %7.2f";
            for (std::size_t sys = 0; sys < kSystems; ++sys) cell(sys, field, format);
            std::printf(" |");
        }
        std::printf("\n");
    }
}

// Drops any fraction, so SNRs that differ only after the decimal point would share a row.
std::string snr_label(double snr) { return std::to_string(static_cast<int>(snr)) + " dB"; }

}  // namespace

// Lists the mixtures, runs RNNoise over all of them through files, then rebuilds each mixture and
// scores the three systems on it. Each score is added to three tables, which are printed at the
// end.
int main(int argc, char** argv) {
    bool full = false;
    std::optional<fs::path> set_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full") {
            full = true;
        } else if (arg == "--set" && i + 1 < argc) {
            set_file = argv[++i];
        } else if (arg.rfind("--benchmark_", 0) == 0) {
            // The benchmark runner's flags: nothing to tune here.
        } else {
            fail("unknown argument " + arg + " (use --full, --set FILE)");
        }
    }
    const EvalSet set = set_file ? read_set(*set_file) : default_set();

    // With the default set, the small run makes 1 * 5 * 2 = 10 mixtures and the full run 5 * 5 * 6
    // = 150.
    const std::vector<double> snrs = full ? std::vector<double>{-5, 0, 5, 10, 15, 20} : std::vector<double>{0, 10};
    const std::size_t utterances = full ? set.speech.size() : 1;

    // Every mixture first, so that RNNoise runs once over all of them.
    struct Mixture {
        std::size_t utterance;
        std::size_t family;
        double snr;
    };
    std::vector<Mixture> mixtures;
    for (std::size_t u = 0; u < utterances; ++u) {
        for (std::size_t f = 0; f < set.noise.size(); ++f) {
            for (double snr : snrs) mixtures.push_back({u, f, snr});
        }
    }
    // One second of zeros on each side gives classify_frames at least 200 pause frames, so
    // pause_attenuation has something to measure even for speech without gaps. A 3 s utterance
    // becomes 5 s.
    auto clean_of = [&](std::size_t u) {
        std::vector<float> clean(bench::kRate, 0.0f);
        clean.insert(clean.end(), set.speech[u].samples.begin(), set.speech[u].samples.end());
        clean.resize(clean.size() + bench::kRate, 0.0f);
        return clean;
    };
    // Called twice for each mixture, once to write RNNoise's input and once to score. It has to
    // give identical samples both times, or RNNoise's output would be scored against another
    // mixture.
    auto noisy_of = [&](const Mixture& m, const std::vector<float>& clean, const SpeechFrames& frames) {
        const auto noise = family_noise(set.noise[m.family], clean.size(), m.utterance, set, m.utterance);
        return bench::mix(clean, noise, frames, m.snr);
    };

    // The random number keeps runs that go on at the same time out of each other's files.
    const fs::path work = fs::temp_directory_path() / ("ostrelle-bench-noise-" + std::to_string(std::random_device{}()));
    fs::create_directories(work);
    const fs::path rnnoise_dir = OSTRELLE_BENCH_RNNOISE_DIR;
    bool with_rnnoise = fs::exists(rnnoise_dir / "node_modules" / "@jitsi" / "rnnoise-wasm");
    if (!with_rnnoise) {
        std::printf("RNNoise is not installed (%s/node_modules: run scripts/setup); its columns stay empty\n",
                    rnnoise_dir.c_str());
    } else {
        std::string command = "node \"" + (rnnoise_dir / "denoise.mjs").string() + "\"";
        // One command line collects an input and an output path per mixture, so node starts and
        // loads its module once. The files are named by mixture index, which the scoring loop uses
        // to find them again.
        for (std::size_t i = 0; i < mixtures.size(); ++i) {
            const auto clean = clean_of(mixtures[i].utterance);
            const auto noisy = noisy_of(mixtures[i], clean, bench::classify_frames(clean));
            const fs::path in = work / (std::to_string(i) + ".in.f32"), out = work / (std::to_string(i) + ".out.f32");
            write_f32(in, noisy);
            command += " \"" + in.string() + "\" \"" + out.string() + "\"";
        }
        // A non-zero status gives up the RNNoise columns for the whole run, and the other two
        // systems are still scored.
        if (std::system(command.c_str()) != 0) {
            std::printf("RNNoise failed (%s); its columns stay empty\n", command.substr(0, 200).c_str());
            with_rnnoise = false;
        }
    }

    Table by_snr, by_family, overall;
    for (std::size_t i = 0; i < mixtures.size(); ++i) {
        const Mixture& m = mixtures[i];
        const auto clean = clean_of(m.utterance);
        const SpeechFrames frames = bench::classify_frames(clean);
        const auto noisy = noisy_of(m, clean, frames);
        // The noisy input's own score is the baseline for all three systems: from 3 dB before to
        // 11 dB after is an improvement of 8 dB.
        const double before = bench::si_sdr(noisy, clean);
        for (std::size_t sys = 0; sys < kSystems; ++sys) {
            std::vector<float> out;
            if (sys == 0) {
                out = ours(noisy);
            } else if (sys == 1) {
                out = speex(noisy);
            } else {
                // Skipping here leaves runs at 0 for this system; its output files may not exist.
                if (!with_rnnoise) continue;
                out = bench::align(read_f32(work / (std::to_string(i) + ".out.f32")), noisy, 960);
            }
            // The measures index out by the length of clean, so an output that came back short is
            // padded with silence and a longer one is cut.
            out.resize(clean.size(), 0.0f);
            const double sdr = bench::si_sdr(out, clean) - before;
            const double st = bench::stoi(out, clean);
            const double att = bench::pause_attenuation(noisy, out, frames);
            const double lsd = bench::log_spectral_distance(out, clean, frames);
            by_snr.add(snr_label(m.snr), sys, sdr, st, att, lsd);
            by_family.add(set.noise[m.family].name, sys, sdr, st, att, lsd);
            overall.add("all", sys, sdr, st, att, lsd);
        }
    }
    // Has to wait until the loop is done, since the loop reads RNNoise's outputs from this
    // directory.
    fs::remove_all(work);

    std::printf("Noise suppression quality: ostrelle beside the Speex preprocessor and RNNoise 0.2\n");
    std::printf("set: %s; %zu utterance(s) x %zu noise families x %zu SNRs = %zu mixtures%s\n", set.source.c_str(), utterances,
                set.noise.size(), snrs.size(), mixtures.size(), full ? "" : " (small run; --full for all)");
    print("per SNR, mean over noise families and utterances:", by_snr, with_rnnoise);
    print("per noise family, mean over SNRs and utterances:", by_family, with_rnnoise);
    print("over all mixtures:", overall, with_rnnoise);
    return 0;
}
