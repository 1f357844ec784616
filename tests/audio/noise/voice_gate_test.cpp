/*
 * Feeds a voice gate hops of constant ones, so that the output samples are the gain it applied. A
 * hop first decides between open and closed from the speech probability, the threshold and the
 * hold time left, then scales its samples, so one hop shows both the decision and its fade. Mode,
 * hold and gain carry over from hop to hop, which makes the order of calls in each test matter.
 * The last test covers the limits put on user settings before they become a gate config.
 */
#include "audio/noise/vad/voice_gate.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"

namespace ostrelle::audio::noise {
namespace {

struct Hop {
    float first, last;  // gain on the hop's first and last sample (input all ones)
};

// The buffer is filled anew for each call because process_hop scales it in place. One hop of 480
// samples uses up 10 ms of hold.
Hop gate_hop(VoiceGateState& gate, std::optional<float> p, bool has_sidecar = true) {
    std::vector<float> hop(480, 1.0f);
    gate.process_hop(p, has_sidecar, hop);
    return {hop.front(), hop.back()};
}

// A newly configured gate is open with the whole release as its hold, so a test can begin with low
// probabilities.
VoiceGateState open_gate(float threshold, std::uint32_t release_ms) {
    VoiceGateState gate;
    gate.configure(GateConfig{threshold, release_ms}, true);
    return gate;
}

TEST(VoiceGate, HoldsForTheReleaseThenFadesOutOverOneHopAndBackIn) {
    VoiceGateState gate = open_gate(0.5f, 300);
    EXPECT_EQ(gate_hop(gate, 0.9f).last, 1.0f);
    // Hop 30 is the one that spends the hold (30 * 10 ms = 300 ms); the 29 before it must pass at
    // exactly full gain.
    for (int hop = 1; hop <= 29; ++hop) {
        const Hop h = gate_hop(gate, 0.1f);
        ASSERT_EQ(h.first, 1.0f) << hop;
        ASSERT_EQ(h.last, 1.0f) << hop;
        ASSERT_EQ(gate.mode, GateMode::Open) << hop;
    }
    const Hop closing = gate_hop(gate, 0.1f);
    EXPECT_EQ(gate.mode, GateMode::Closed);
    // The fade begins inside the closing hop, one step below 1, and must land on exactly 0 so that
    // the next hop is silent from its first sample.
    EXPECT_NEAR(closing.first, 1.0f - kGateStep, 1e-6f);
    EXPECT_EQ(closing.last, 0.0f);
    const Hop silent = gate_hop(gate, 0.1f);
    EXPECT_EQ(silent.first, 0.0f);
    EXPECT_EQ(silent.last, 0.0f);
    const Hop opening = gate_hop(gate, 0.6f);
    EXPECT_EQ(gate.mode, GateMode::Open);
    EXPECT_NEAR(opening.first, kGateStep, 1e-6f);
    EXPECT_NEAR(opening.last, 1.0f, 1e-5f);
}

TEST(VoiceGate, DecisionTable) {
    struct Case {
        const char* what;
        float threshold;
        std::uint32_t release;
        std::optional<float> p;
        bool sidecar;
        GateMode after;
    };
    // Each case gives a new gate one hop. Release 10 is spent by it (10 - 10 = 0) and closes,
    // while release 20 still has 10 ms left. Comparisons with NaN are false, so NaN never reaches
    // the threshold. Without a sidecar even probability 0 leaves the gate open.
    const Case cases[] = {
        {"a probability equal to the threshold opens", 0.5f, 0, 0.5f, true, GateMode::Open},
        {"release 0 closes on the first hop below", 0.5f, 0, 0.49f, true, GateMode::Closed},
        {"release 10 closes on the first hop below", 0.5f, 10, 0.49f, true, GateMode::Closed},
        {"release 20 holds one hop", 0.5f, 20, 0.49f, true, GateMode::Open},
        {"NaN counts as below", 0.5f, 0, std::numeric_limits<float>::quiet_NaN(), true, GateMode::Closed},
        {"no probability opens", 0.5f, 0, std::nullopt, true, GateMode::Open},
        {"no sidecar opens", 0.5f, 0, 0.0f, false, GateMode::Open},
    };
    for (const Case& c : cases) {
        VoiceGateState gate = open_gate(c.threshold, c.release);
        gate_hop(gate, c.p, c.sidecar);
        EXPECT_EQ(gate.mode, c.after) << c.what;
    }
}

TEST(VoiceGate, ANewReleaseShortensTheHoldLeftButNeverLengthensIt) {
    VoiceGateState gate = open_gate(0.5f, 300);
    for (int i = 0; i < 5; ++i) gate_hop(gate, 0.1f);  // 250 ms left
    // The hold left becomes the smaller of the two: min(250, 100) = 100.
    gate.configure(GateConfig{0.5f, 100}, true);
    EXPECT_EQ(gate.remaining, 100u);
    EXPECT_EQ(gate.hold, 100u);
    for (int i = 0; i < 5; ++i) gate_hop(gate, 0.1f);  // 50 ms left
    // Here min(50, 100) keeps 50, so repeated settings changes cannot prolong a hold; the new
    // threshold applies at once.
    gate.configure(GateConfig{0.6f, 100}, true);
    EXPECT_EQ(gate.remaining, 50u);
    EXPECT_EQ(gate.threshold, 0.6f);
}

TEST(VoiceGate, SwitchedOffWhileClosedPassesTheNextHopsAtFullLevel) {
    VoiceGateState gate = open_gate(0.5f, 0);
    gate_hop(gate, 0.1f);
    gate_hop(gate, 0.1f);
    ASSERT_EQ(gate.mode, GateMode::Closed);
    gate.configure(std::nullopt, true);
    // The gain jumps to 1 on the first sample instead of fading in from the closed state.
    const Hop h = gate_hop(gate, 0.1f);
    EXPECT_EQ(h.first, 1.0f);
    EXPECT_EQ(h.last, 1.0f);
    EXPECT_FALSE(gate.shown_state().has_value());
}

TEST(VoiceGate, SwitchedOnWithoutSidecarWarnsOnceAndNeverMutes) {
    logging::LogCapture log;
    VoiceGateState gate;
    gate.configure(GateConfig{0.5f, 0}, false);
    // The threshold differs from the first call, so the single warning does not depend on the
    // settings being equal.
    gate.configure(GateConfig{0.7f, 0}, false);
    EXPECT_EQ(log.count(logging::Level::Warn, "ostrelle::audio::noise",
                        "Voice gate enabled but the loaded model has no VAD sidecar; the gate will stay open "
                        "(fail-open) until a VAD model is loaded"),
              1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(gate_hop(gate, std::nullopt, false).last, 1.0f);
}

TEST(VoiceGateSettings, AreLimitedOnlyWhenHandedToAModel) {
    const VadGateSettings wide{true, 0.01f, 5000};
    const auto limited = limited_gate_config(wide);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->threshold, 0.05f);
    EXPECT_EQ(limited->release_ms, 2000u);
    EXPECT_EQ(limited_gate_config({true, 0.99f, 10})->threshold, 0.95f);
    EXPECT_FALSE(limited_gate_config({false, 0.5f, 300}).has_value());
    // The settings keep the values as entered, 0.01 and 5000; only the config made from them is
    // limited.
    EXPECT_EQ(debug_form(wide), "VadGateSettings { enabled: true, threshold: 0.01, release_ms: 5000 }");
}

}  // namespace
}  // namespace ostrelle::audio::noise
