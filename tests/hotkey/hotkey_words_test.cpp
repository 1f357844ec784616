/*
 * Checks how hotkey settings are packed into bit words: one for the input to suppress, one for the
 * binding in force with a generation count. publish_hotkey_binding stores both in
 * HotkeySharedState, together with the flag that forwards hook events. Each publish builds on the
 * generation already stored there, so the expected values depend on the calls before them.
 */
#include "hotkey/runtime/hotkey_words.h"

#include <gtest/gtest.h>

namespace ostrelle::hotkey {
namespace {

HotkeySettings settings(HotkeyTrigger trigger, HotkeyModifiers modifiers, bool suppress, bool enabled = true) {
    HotkeySettings s;
    s.enabled = enabled;
    s.binding = HotkeyBinding{std::move(trigger), modifiers};
    s.suppress_input = suppress;
    return s;
}

TEST(HotkeyWords, SuppressionWord) {
    const HotkeyModifiers ctrl_shift{true, true, false, false};
    const HotkeyModifiers alt_meta{false, false, true, true};
    EXPECT_EQ(suppression_word_for(settings(KeyboardTrigger{"F9"}, ctrl_shift, true)),
              word::kArmed | 0x43 | word::kCtrl | word::kShift);
    // Home's number doesn't fit in eight bits, so the key field must be wider than a byte.
    EXPECT_EQ(suppression_word_for(settings(KeyboardTrigger{"Home"}, {}, true)), word::kArmed | 0x147);
    // Meta leaves no bit in the word: alt_meta yields kAlt alone. Buttons are numbered 1 for
    // middle, 2 for X1 and 3 for X2.
    EXPECT_EQ(suppression_word_for(settings(MouseTrigger{MouseButton::X2}, alt_meta, true)),
              word::kArmed | word::kMouse | 3 | word::kAlt);
    EXPECT_EQ(suppression_word_for(settings(MouseTrigger{MouseButton::Middle}, {}, true)),
              word::kArmed | word::kMouse | 1);
    // Zero means nothing to suppress: suppression off, shortcut disabled, a key without a number,
    // or no binding at all.
    EXPECT_EQ(suppression_word_for(settings(KeyboardTrigger{"F9"}, {}, false)), 0u);
    EXPECT_EQ(suppression_word_for(settings(KeyboardTrigger{"F9"}, {}, true, false)), 0u);
    EXPECT_EQ(suppression_word_for(settings(KeyboardTrigger{"NumpadEqual"}, {}, true)), 0u);
    EXPECT_EQ(suppression_word_for(HotkeySettings{}), 0u);
}

TEST(HotkeyWords, EveryPublishStartsANewGenerationWithoutMarks) {
    const HotkeySettings f9 = settings(KeyboardTrigger{"F9"}, {true, false, true, false}, false);
    // The binding word is armed although suppress_input is false; that setting affects only the
    // suppression word.
    const std::uint64_t first = next_binding_word(0, f9);
    EXPECT_EQ(first, word::kArmed | word::kGenerationUnit | 0x43 | word::kCtrl | word::kAlt);
    // The marks of the old word are dropped, so the new one differs from first by exactly one
    // generation.
    const std::uint64_t second = next_binding_word(first | word::kKeyDown | word::kTwinDown, f9);
    EXPECT_EQ(second, first + word::kGenerationUnit);

    // A binding that can't be armed here still uses up a generation: first holds 1, so each of
    // these calls gives 2 and no other bits.
    EXPECT_EQ(next_binding_word(first, settings(MouseTrigger{MouseButton::X1}, {}, true)), 2 * word::kGenerationUnit);
    EXPECT_EQ(next_binding_word(first, settings(KeyboardTrigger{"NumpadEqual"}, {}, false)), 2 * word::kGenerationUnit);
    EXPECT_EQ(next_binding_word(first, settings(KeyboardTrigger{"F9"}, {}, false, false)), 2 * word::kGenerationUnit);
    EXPECT_EQ(next_empty_binding_word(first), 2 * word::kGenerationUnit);

    // The 27-bit generation wraps without touching bits 62 and 63.
    EXPECT_EQ(next_empty_binding_word(word::kGenerationMask | word::kArmed | 0x43), 0u);
}

TEST(HotkeyWords, PublishForwardsHookEventsForMouseBindingsOnly) {
    // A new state starts at generation 0, so the first publish stores one unit.
    HotkeySharedState state;
    publish_hotkey_binding(state, settings(MouseTrigger{MouseButton::X1}, {}, true));
    EXPECT_TRUE(state.forward_hook_events->load());
    EXPECT_EQ(state.suppression_word->load(), word::kArmed | word::kMouse | 2);
    EXPECT_EQ(state.binding_word->load(), word::kGenerationUnit);

    publish_hotkey_binding(state, settings(KeyboardTrigger{"F9"}, {}, false));
    EXPECT_FALSE(state.forward_hook_events->load());
    EXPECT_EQ(state.suppression_word->load(), 0u);
    EXPECT_EQ(state.binding_word->load(), 2 * word::kGenerationUnit | word::kArmed | 0x43);

    publish_hotkey_binding(state, settings(MouseTrigger{MouseButton::X1}, {}, true, false));
    EXPECT_FALSE(state.forward_hook_events->load());
}

TEST(HotkeyWords, NumpadTwins) {
    int twins = 0;
    // The counter is an int because a std::uint8_t could never reach 256 and the loop would not
    // end. A count of 11 plus the eleven codes below proves that no other byte is a twin.
    for (int low = 0; low < 256; ++low) twins += is_numpad_twin(static_cast<std::uint8_t>(low)) ? 1 : 0;
    EXPECT_EQ(twins, 11);
    for (std::uint8_t low : {0x1C, 0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53}) {
        EXPECT_TRUE(is_numpad_twin(low)) << int{low};
    }
    EXPECT_FALSE(is_numpad_twin(0x4C)) << "Numpad5 has no twin";
}

}  // namespace
}  // namespace ostrelle::hotkey
