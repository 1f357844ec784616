/*
 * Runs the guide recording commands without a speech model, feeding them generated WAV data and a
 * processor that only converts samples. The processing tests call process_guide_recording
 * directly, while the session tests go through start and stop, which share one active session. The
 * last test denies microphone access and checks that the entry points refuse before a session
 * exists.
 */
#include "commands/guide_commands.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "family_fixture.h"

namespace ostrelle::commands {
namespace {

using testing::FamilyTest;
using virtual_mic::MicrophoneAccess;

// The model is not what these tests look at: a processor that hands its input back.
class PassThrough final : public guide::SampleProcessor {
public:
    bool model_active() const override { return false; }
    void process_frame(std::span<const std::int16_t> input, std::span<float> output) override {
        // Dividing by 32768 maps 16-bit samples into the range from -1 up to just below 1: the
        // 1000 used below becomes about 0.0305. Output longer than the input is filled with zeros,
        // so input is never read past its end.
        for (std::size_t i = 0; i < output.size(); ++i) output[i] = i < input.size() ? input[i] / 32768.0f : 0.0f;
    }
};

// The factory ignores its string argument and makes a new processor on each call.
guide::ProcessorFactory pass_through() {
    return [](const std::string&) { return std::make_unique<PassThrough>(); };
}

// Encodes a recording in the form process_guide_recording takes: base64 text around WAV bytes,
// here a constant level of 1000.
std::string wav_base64(std::size_t samples) {
    std::vector<std::int16_t> pcm(samples, 1000);
    return base::base64_encode(guide::guide_wav_bytes(pcm));
}

class GuideCommandsTest : public FamilyTest {};

TEST_F(GuideCommandsTest, ProcessingErrorsCarryTheirPrefix) {
    // Valid base64, but four bytes are too few for a WAV header. The first input fails at the
    // base64 step and this one at the WAV step, yet both must give the same message.
    const std::string header_only = base::base64_encode(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'});
    for (const std::string& input : {std::string("not base64 at all!"), header_only}) {
        auto result = process_guide_recording(app(), input, "room", pass_through());
        ASSERT_FALSE(result) << input;
        EXPECT_EQ(result.error(), "Guide processing failed: Failed to decode guide recording") << input;
    }
}

TEST_F(GuideCommandsTest, OnlyTheKnownEnvironmentsAddNoise) {
    for (const auto& [environment, added] : {std::pair{"room", false}, std::pair{"fan", true}}) {
        auto result = process_guide_recording(app(), wav_base64(48000), environment, pass_through());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->synthetic_noise_added, added) << environment;
        EXPECT_FALSE(result->model_active);
    }
}

TEST_F(GuideCommandsTest, StoppingWithoutASessionIsARecordingError) {
    auto result = stop_guide_recording(app(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Guide recording failed: No guide recording session is active");
    stop_guide_input_monitor();  // none runs: nothing happens
}

TEST_F(GuideCommandsTest, AnAbsentDeviceFailsWhenTheSessionEnds) {
    // Starting succeeds although no device has this name; the capture failure comes out at the
    // stop. Until then the session counts as active, which is why the second start is refused.
    ASSERT_TRUE(start_guide_recording(app(), *state, platform(), "No Such Microphone", 1000, 0));
    auto again = start_guide_recording(app(), *state, platform(), "No Such Microphone", 1000, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Guide recording failed: A guide recording session is already active");
    auto stopped = stop_guide_recording(app(), true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Guide recording failed: Failed to capture guide sample");
}

TEST_F(GuideCommandsTest, TheMicrophoneIsNotTouchedWithoutAccess) {
    access->current = MicrophoneAccess::Denied;
    const std::string denied =
        "Microphone access is turned off for Ostrelle. Turn it on in your privacy settings, then try again.";
    // The denial text comes back as it stands, without the "Guide recording failed: " prefix that
    // the session errors carry.
    EXPECT_EQ(record_guide_sample(app(), *state, platform(), "default", 1000).error(), denied);
    EXPECT_EQ(run_guide_sample(app(), *state, platform(), "default", "room", 1000, pass_through()).error(), denied);
    EXPECT_EQ(start_guide_recording(app(), *state, platform(), "default", 1000, 0).error(), denied);
    EXPECT_EQ(start_guide_input_monitor(app(), *state, platform(), "default").error(), denied);
    // A start that registered its session before checking access would show up here as a different
    // error.
    EXPECT_EQ(stop_guide_recording(app(), true).error(), "Guide recording failed: No guide recording session is active")
        << "no session was started";
}

}  // namespace
}  // namespace ostrelle::commands
