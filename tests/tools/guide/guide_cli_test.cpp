// ostrelle-guide on a simulated microphone: a recording printed as JSON, a WAV file processed with
// both WAVs written, the monitor's events as lines, and its command-line refusals.
#include "guide_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "guide/guide_sim.h"
#include "guide/recording.h"

namespace ostrelle::tools {
namespace {

using namespace std::chrono_literals;

// Takes the place of the noise model: it hands the input back as floats and reports an active
// model, so the commands can be tested without loading one.
class PassThrough final : public guide::SampleProcessor {
public:
    bool model_active() const override { return true; }
    void process_frame(std::span<const std::int16_t> input, std::span<float> output) override {
        // Zeroed first, so that positions beyond the input are silence and not leftover values.
        // The output must be at least as long as the input.
        std::fill(output.begin(), output.end(), 0.0f);
        // Dividing by 32768 maps 16-bit samples to -1 up to just below 1: -32768 gives -1.0 and
        // 16384 gives 0.5.
        for (std::size_t i = 0; i < input.size(); ++i) output[i] = static_cast<float>(input[i]) / 32768.0f;
    }
};

class GuideCliTest : public ::testing::Test, public guide::testing::SimMicrophones {
protected:
    // Empties both streams first, so that afterwards they hold the text of this command alone. The
    // command runs inside drive, which hands back its exit code.
    int run(std::vector<std::string> args) {
        out.str("");
        err.str("");
        return drive([&] {
            return run_guide_cli(args, context(), [](const std::string&) { return std::make_unique<PassThrough>(); },
                                 out, err);
        });
    }
    std::ostringstream out, err;
    // Only the path is set here; tests that write files create the folder themselves.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("ostrelle-guide-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // remove_all does not treat a missing folder as an error, so a test that created none passes
    // too.
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(GuideCliTest, RecordsProcessesAndMonitors) {
    // The name is what the --device arguments below have to match.
    add("Microphone (USB)", {48000, 1, platform::SampleFormat::I16, std::nullopt},
        platform::sim::SimAudioSource::sine(440, 0.25));
    ASSERT_EQ(run({"record", "--device", "Microphone (USB)", "--ms", "1000"}), 0) << err.str();
    const base::Json recording = base::parse_json(out.str()).value();
    EXPECT_EQ(recording["waveform"].size(), 64u);

    std::filesystem::create_directories(dir);
    const std::string wav = (dir / "in.wav").string();
    {
        // The WAV bytes inside the recording's JSON become the input file of the next command, so
        // recording and processing are tested as a chain.
        const auto bytes = *base::base64_decode(recording["wavBase64"].get<std::string>());
        std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    // The out folder does not exist yet, so the command has to create it.
    ASSERT_EQ(run({"process", "--in", wav, "--env", "fan", "--out-dir", (dir / "out").string()}), 0) << err.str();
    const base::Json result = base::parse_json(out.str()).value();
    EXPECT_TRUE(result["modelActive"].get<bool>());
    EXPECT_TRUE(result["syntheticNoiseAdded"].get<bool>());
    // A 44-byte header and 48000 samples of 2 bytes make 96044: the 1000 ms recorded, at 48 kHz
    // mono. The clean file has the same size, so processing keeps the length.
    EXPECT_EQ(std::filesystem::file_size(dir / "out" / "original.wav"), 96044u);
    EXPECT_EQ(std::filesystem::file_size(dir / "out" / "clean.wav"), 96044u);

    ASSERT_EQ(run({"monitor", "--device", "Microphone (USB)", "--ms", "100"}), 0) << err.str();
    std::istringstream lines(out.str());
    std::string line;
    std::vector<base::Json> events;
    while (std::getline(lines, line)) events.push_back(base::parse_json(line).value());
    // However many readings came in the time, the stop closes with level 0 and the default metrics.
    ASSERT_GE(events.size(), 2u);
    for (const base::Json& event : events) EXPECT_EQ(event["window"], "guide");
    EXPECT_EQ(events[events.size() - 2]["event"], "audio-level");
    EXPECT_EQ(events.back()["event"], "noise-metrics");
    EXPECT_FALSE(events.back()["payload"]["inUse"].get<bool>());
}

TEST_F(GuideCliTest, ErrorsGoToStandardErrorWithExitCode1) {
    // This test adds no microphone, so the lookup by name fails.
    EXPECT_EQ(run({"record", "--device", "Nowhere", "--ms", "1000"}), 1);
    EXPECT_EQ(err.str(), "ostrelle-guide: Failed to capture guide sample: Input device 'Nowhere' not found\n");
    std::filesystem::create_directories(dir);
    // The file exists and can be read, so the refusal comes from decoding its content.
    std::ofstream(dir / "bad.wav") << "not a wav";
    EXPECT_EQ(run({"process", "--in", (dir / "bad.wav").string(), "--env", "room"}), 1);
    EXPECT_EQ(err.str(), "ostrelle-guide: Failed to decode guide recording: Expected a RIFF/WAVE file\n");
    EXPECT_EQ(run({"monitor", "--device", "NoSuch", "--ms", "100"}), 1);
    EXPECT_EQ(err.str(), "ostrelle-guide: Input device 'NoSuch' not found\n");
    // Covers the monitor command alone, as run empties the stream each time.
    EXPECT_EQ(out.str(), "");
    // Refused command lines give 2 and not 1. In order: no command, a missing --ms, a value that
    // is not a number, an unknown command, a process without --env, and an option given twice.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {}, {"record", "--device", "x"}, {"record", "--device", "x", "--ms", "ten"}, {"play"},
             {"process", "--in", "x"}, {"monitor", "--device", "x", "--ms", "1", "--ms", "2"}}) {
        EXPECT_EQ(run(bad), 2);
    }
}

}  // namespace
}  // namespace ostrelle::tools
