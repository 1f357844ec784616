/*
 * Runs the denoise command in-process on WAV files in a temporary folder and checks what comes
 * out. Each test prepares its input, calls run_denoise through the fixture with command-line
 * arguments and a model loader, then looks at the exit code, the error text and the output file.
 * The successful runs use models from the embedded catalog and check length, time alignment and
 * how much noise is removed. The failing runs check the message and that no output file appears.
 */
#include "denoise.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/store/load_model.h"
#include "base/wav.h"

namespace ostrelle::tools {
namespace {

namespace fs = std::filesystem;

// The loader used unless a test gives its own. A load failure comes back in the Result, for
// run_denoise to report.
base::Result<std::unique_ptr<audio::noise::NoiseModelRuntime>> real_models(const std::optional<std::string>& name) {
    audio::noise::OrtSessionFactory engine(audio::noise::testing::test_ort_host());
    return audio::noise::load_noise_model(name, audio::noise::embedded_catalog(), engine);
}

class Denoise : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("ostrelle-denoise-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, base::WavFormat format, const std::vector<std::int16_t>& samples) {
        const fs::path p = dir_ / name;
        // EXPECT and not ASSERT, whose bare return does not compile in a function that returns a
        // value.
        EXPECT_TRUE(base::write_wav_file(p, format, samples));
        return p;
    }

    // The arguments start after the program name; error receives the text the command would show.
    int run(std::vector<std::string> args, std::string& error,
            const audio::noise::ModelLoader& loader = real_models) {
        return run_denoise(args, loader, error);
    }

    fs::path dir_;
};

// A 440 Hz tone of amplitude 8000 with uniform noise of up to 3000 either way. The sum stays
// within 11000, so the cast to 16 bits cannot overflow, and the fixed seed makes it repeatable.
std::vector<std::int16_t> noisy_tone(std::size_t n, std::uint32_t rate, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-3000, 3000);
    std::vector<std::int16_t> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<std::int16_t>(8000.0 * std::sin(2 * std::numbers::pi * 440.0 * t) + d(rng));
    }
    return x;
}

TEST_F(Denoise, ObservationAloneReturnsTheInputTimeAligned) {
    // 48123 samples, an uneven length: a tail dropped or padded to whole blocks of, say, 480
    // samples would show in the size check.
    const auto in = noisy_tone(48000 + 123, 48000, 1);
    const fs::path input = write("in.wav", {48000, 1}, in), output = dir_ / "out.wav";
    std::string error;
    ASSERT_EQ(run({"--suppression", "off", "--vad", input.string(), output.string()}, error), 0) << error;
    auto out = base::read_wav_file(output);
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(out->format, (base::WavFormat{48000, 1}));
    const auto& samples = std::get<std::vector<std::int16_t>>(out->samples);
    ASSERT_EQ(samples.size(), in.size());
    int worst = 0;
    for (std::size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::abs(samples[i] - in[i]));
    // One step of tolerance for rounding. A delay left in the output would break this, since the
    // noise makes neighbouring samples differ by far more.
    EXPECT_LE(worst, 1);
}

TEST_F(Denoise, OtherRatesAndChannelsComeOutAsLongAndAlignedAt48kMono) {
    // A click at 0.5 s in a stereo 44.1 kHz file: it comes out at 0.5 s in 48 kHz.
    const std::size_t frames = 44100;
    std::vector<std::int16_t> stereo(2 * frames, 0);
    // Frame 22050 is 0.5 s at 44100 Hz. Samples are interleaved, so its left and right values are
    // at indexes 44100 and 44101.
    stereo[2 * 22050] = stereo[2 * 22050 + 1] = 30000;
    const fs::path input = write("in44.wav", {44100, 2}, stereo), output = dir_ / "out.wav";
    std::string error;
    ASSERT_EQ(run({"--suppression", "off", "--gate", "--threshold", "0.5", input.string(), output.string()}, error), 0)
        << error;
    auto out = base::read_wav_file(output);
    ASSERT_TRUE(out);
    const auto& samples = std::get<std::vector<std::int16_t>>(out->samples);
    // One second in, one second out: 44100 frames become 48000.
    EXPECT_EQ(samples.size(), 48000u);
    // Resampling can spread a click over several samples, so the highest one marks its place; 0.5
    // s at 48000 Hz is sample 24000.
    const auto peak = std::max_element(samples.begin(), samples.end()) - samples.begin();
    EXPECT_NEAR(static_cast<double>(peak), 24000.0, 1.0);
}

TEST_F(Denoise, SuppressionLowersNoiseAlone) {
    std::mt19937 rng(5);
    // With a deviation of 1500 the 16-bit limit is almost 22 deviations away, so the casts below
    // do not overflow in practice.
    std::normal_distribution<double> d(0.0, 1500.0);
    std::vector<std::int16_t> noise(3 * 48000);
    for (auto& s : noise) s = static_cast<std::int16_t>(d(rng));
    const fs::path input = write("noise.wav", {48000, 1}, noise), output = dir_ / "out.wav";
    std::string error;
    ASSERT_EQ(run({input.string(), output.string()}, error), 0) << error;
    const auto out = std::get<std::vector<std::int16_t>>(base::read_wav_file(output)->samples);
    double in_energy = 0, out_energy = 0;
    // Leaves out the first second, so the start of the suppression does not weigh on the result;
    // the last two seconds are measured.
    for (std::size_t i = 48000; i < noise.size(); ++i) {
        in_energy += static_cast<double>(noise[i]) * noise[i];
        out_energy += static_cast<double>(out[i]) * out[i];
    }
    // More than 10 dB means that less than a tenth of the input's energy is left.
    EXPECT_GT(10.0 * std::log10(in_energy / out_energy), 10.0);
}

TEST_F(Denoise, BadInputGetsOneLineAndNoOutput) {
    const fs::path output = dir_ / "out.wav";
    std::ofstream(dir_ / "text.wav") << "this is not audio";
    // 8-bit PCM: a WAV the reader does not take.
    std::vector<std::uint8_t> eight = *base::encode_wav({8000, 1}, std::vector<std::int16_t>(8, 0));
    // The low byte of a little-endian 16-bit field: 16 turns into 8 while the sample data stays as
    // encoded.
    eight[34] = 8;  // bits per sample
    std::ofstream(dir_ / "eight.wav", std::ios::binary).write(reinterpret_cast<const char*>(eight.data()), static_cast<std::streamsize>(eight.size()));
    write("empty.wav", {48000, 1}, {});
    // Readable as a WAV; its rate of 50 Hz is refused later, when the resampler is created.
    write("slow.wav", {50, 1}, std::vector<std::int16_t>(100, 1));
    struct Case {
        std::vector<std::string> args;
        // 1 when the files cannot be processed, 2 when the command line is refused.
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{(dir_ / "missing.wav").string(), output.string()}, 1, "cannot read"},
        {{(dir_ / "text.wav").string(), output.string()}, 1, "cannot read"},
        {{(dir_ / "eight.wav").string(), output.string()}, 1, "cannot read"},
        {{(dir_ / "empty.wav").string(), output.string()}, 1, "holds no audio"},
        {{(dir_ / "slow.wav").string(), output.string()}, 1, "Failed to create resampler"},
        {{output.string()}, 2, "give one input and one output file"},
        {{"--suppression", "maybe", "a.wav", "b.wav"}, 2, "--suppression takes on or off"},
        {{"--threshold", "high", "a.wav", "b.wav"}, 2, "not a number: high"},
        {{"--loud", "a.wav", "b.wav"}, 2, "unknown option --loud"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(run(c.args, error), c.code) << c.args.front();
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Compares two truths: the usage text must be there with code 2 and must be absent with
        // code 1.
        EXPECT_EQ(c.code == 2, error.find("usage:") != std::string::npos) << error;
        if (c.code == 1) {
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
        // The rows share this path, so a file left by one row would fail the later ones too.
        EXPECT_FALSE(fs::exists(output)) << c.args.front();
    }
}

TEST_F(Denoise, AModelThatWillNotLoadSaysWhyAndWritesNothing) {
    const fs::path input = write("in.wav", {48000, 1}, noisy_tone(4800, 48000, 2)), output = dir_ / "out.wav";
    std::string error;
    // The input file is valid, so the failure comes from this loader. Its error has a cause
    // inside, and the expected text joins the two with a colon.
    const int code = run({input.string(), output.string()}, error, [](const std::optional<std::string>&)
                             -> base::Result<std::unique_ptr<audio::noise::NoiseModelRuntime>> {
        return base::fail(base::Error("Failed to load model 'v3'", base::Error("no runtime here")));
    });
    EXPECT_EQ(code, 1);
    EXPECT_NE(error.find("the noise model could not be loaded: Failed to load model 'v3': no runtime here"), std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace ostrelle::tools
