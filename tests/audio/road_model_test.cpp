// The road with the models the program carries, on the real ONNX Runtime: the engine, its DSP
// worker and the driver on the simulated machine, paced by the machine's manual clock. With voice
// activity observed and suppression off the model path hands back the microphone exactly, six hops
// later than the plain pass-through; switching suppression on and off while recording loses no frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/noise/ort/ort_host.h"
#include "audio/noise/store/load_model.h"
#include "audio/resampler.h"
#include "audio/road_fixture.h"

namespace ostrelle::audio {
namespace {

constexpr std::size_t kModelDelay = 2880;

noise::ModelLoader embedded_models() {
    return [](const std::optional<std::string>& name) {
        noise::OrtSessionFactory engine(noise::testing::test_ort_host());
        return noise::load_noise_model(name, noise::embedded_catalog(), engine);
    };
}

class RoadModelTest : public RoadTest {
protected:
    // Full-scale noise of `seconds`, its first sample loud so that its arrival is unmistakable.
    void make_source(std::size_t seconds) {
        wav.resize(48000 * seconds);
        source.resize(wav.size());
        std::uint32_t seed = 777;
        for (std::size_t i = 0; i < wav.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            source[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768);
            if (i == 0) source[i] = 20000;
            wav[i] = static_cast<float>(source[i]) / 32768.0f;
        }
    }
    std::int16_t expected(std::size_t i) const { return float_to_i16_truncating(static_cast<float>(source[i]) * (1.0f / 32768.0f)); }

    // The first source sample from `from` on whose recording at `delay` differs, or npos.
    std::size_t first_mismatch(const std::vector<std::int16_t>& got, std::size_t delay, std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i) {
            if (delay + i >= got.size() || got[delay + i] != expected(i)) return i;
        }
        return std::string::npos;
    }

    std::vector<float> wav;
    std::vector<std::int16_t> source;
};

TEST_F(RoadModelTest, VoiceActivityWithoutSuppressionDelaysTheMicrophoneBySixHopsExactly) {
    model_loader = embedded_models();
    make_machine(true);
    make_source(4);
    const std::string usb = add_microphone("USB Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::wav(wav, 48000, 1));
    start_engine("USB Mic");
    ASSERT_TRUE(run_until([&] { return status->get().code == Code::Ready; }, 2s));
    start_recording();
    std::size_t mark = 0;
    for (int i = 0; i < 2000 && machine->audio().playing_count(usb) == 0; ++i) {
        mark = take_recorded().size();
        run(1ms);
    }
    ASSERT_EQ(machine->audio().playing_count(usb), 1u);

    // Nothing switched on: the loaded model is not used and the road's own latency shows.
    run(200ms);
    auto got = take_recorded();
    const auto first = std::find_if(got.begin() + static_cast<std::ptrdiff_t>(mark), got.end(), [](std::int16_t s) { return s != 0; });
    ASSERT_NE(first, got.end());
    const auto passthrough = static_cast<std::size_t>(first - got.begin());
    EXPECT_EQ(first_mismatch(got, passthrough, 0, 4800), std::string::npos) << "plain pass-through";

    // Voice activity on: the model path runs and, suppression being off, hands the input back
    // exactly, 2,880 samples later than the pass-through did. The switch itself restarts the
    // stream (six hops of silence and a repeat), so the comparison starts a little after it.
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::SetVadEnabled{true}}));
    run(100ms);
    const std::size_t switched = take_recorded().size();
    run(500ms);
    got = take_recorded();
    const std::size_t delayed = passthrough + kModelDelay;
    ASSERT_GT(switched, delayed + 4800);
    const std::size_t from = switched - delayed + 2 * kModelDelay;
    const std::size_t to = got.size() - delayed;
    ASSERT_GT(to, from + 9600);
    EXPECT_EQ(first_mismatch(got, delayed, from, to), std::string::npos)
        << "delay " << delayed << " = " << passthrough << " + " << kModelDelay;

    // Suppression on for a while, then off again while the recording runs: afterwards the same
    // delay holds sample for sample, so no frame was lost or repeated on the way.
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::SetNcEnabled{true}}));
    run(400ms);
    const std::size_t on_end = take_recorded().size();
    got = take_recorded();
    EXPECT_NE(first_mismatch(got, delayed, to, on_end - delayed), std::string::npos) << "suppression changed nothing";
    ASSERT_TRUE(commands.send(EngineCommand{EngineCommand::SetNcEnabled{false}}));
    run(600ms);
    got = take_recorded();
    const std::size_t after = on_end - delayed + kModelDelay + 4800;
    ASSERT_GT(got.size() - delayed, after + 9600);
    ASSERT_LT(got.size() - delayed, source.size());
    EXPECT_EQ(first_mismatch(got, delayed, after, got.size() - delayed), std::string::npos);
}

}  // namespace
}  // namespace ostrelle::audio
