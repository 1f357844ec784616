#include "hotkey/hook/keyboard_poller.h"

#include <utility>

#include "hotkey/key_codes.h"

namespace ostrelle::hotkey {

KeyboardPoller::KeyboardPoller(base::Sender<HotkeyRuntimeCommand> sender, HotkeySharedState shared,
                               platform::Input& input)
    : sender_(std::move(sender)), shared_(std::move(shared)), input_(input) {}

bool KeyboardPoller::cycle() {
    auto& binding_word = *shared_.binding_word;
    const std::uint64_t w = binding_word.load();
    // A press the hook saw go down and up again since the last look. While the hook's mark still
    // says down, the key state may not show the press yet (the hook runs first): left for later.
    const bool tapped = (w & word::kTapped) != 0 && (w & word::kKeyDown) == 0;
    if (tapped) binding_word.fetch_and(~word::kTapped);
    const std::uint64_t identity = w & ~(word::kMarks | word::kTapped);
    const std::uint64_t base = w & ~word::kMarks;
    // A new publish (a new generation) starts afresh, even for the same binding.
    if (identity != last_word_) {
        last_word_ = identity;
        reported_ = was_down_ = owned_ = false;
    }
    if ((w & word::kArmed) == 0 || shared_.capture_active->load()) {
        reported_ = was_down_ = owned_ = false;
        return true;
    }

    const platform::WindowHandle window = input_.foreground_window();
    const std::uint32_t thread = window != 0 ? input_.window_thread_id(window) : 0;
    const platform::KeyboardLayout layout = input_.keyboard_layout(thread);
    const std::uint32_t prefix = (w & kExtendedScanCode) != 0 ? platform::extended_scan_prefix : 0;
    const std::uint32_t vk =
        input_.scan_code_to_vk(static_cast<std::uint32_t>(w & word::kLowByteMask) | prefix, layout);

    bool held = false;
    if (vk != 0) {
        // A swallowed key never reaches the key state: while suppression is armed for it, the
        // hook's mark is what says it is down, and the mark is not stale.
        const std::uint64_t s = shared_.suppression_word->load();
        const bool swallowing = (s & word::kArmed) != 0 && (s & word::kMouse) == 0 &&
                                (s & word::kScanCodeMask) == (w & word::kScanCodeMask);
        const bool down = (input_.async_key_state(vk) & platform::key_state_down) != 0 ||
                          (swallowing && (w & word::kKeyDown) != 0);
        if (!down) {
            // Marks left by a release the hook did not see.
            if ((w & word::kMarks) != 0) {
                std::uint64_t expected = w;
                binding_word.compare_exchange_strong(expected, base);
            }
            was_down_ = owned_ = false;
        } else {
            std::uint64_t marks = w & word::kMarks;
            if (!was_down_) owned_ = marks == 0;
            if (owned_ && marks != 0) {
                std::uint64_t expected = w;
                binding_word.compare_exchange_strong(expected, base);
                marks = 0;
            }
            was_down_ = true;
            // A press of the twin alone, which the hook saw, does not count.
            held = owned_ || !is_numpad_twin(static_cast<std::uint8_t>(w & 0xFF)) ||
                   (marks & word::kKeyDown) != 0 || (marks & word::kTwinDown) == 0;
        }
    }

    const auto down = [&](std::uint32_t key) { return (input_.async_key_state(key) & platform::key_state_down) != 0; };
    const HotkeyModifiers sampled{down(platform::vk::control), down(platform::vk::shift), down(platform::vk::menu), false};
    held = held && modifier_bits(sampled) == (w & (word::kCtrl | word::kShift | word::kAlt));

    const auto name = scan_code_to_code(static_cast<std::uint8_t>(w & 0xFF), (w & kExtendedScanCode) != 0);
    const auto report = [&](const HotkeyModifiers& modifiers, bool released) {
        if (!name) return true;
        return sender_.send(HotkeyRuntimeCommand::input(HotkeyInputEvent{KeyboardTrigger{*name}, modifiers, released}))
            .has_value();
    };
    if (held != reported_) {
        if (!report(sampled, !held)) return false;
        reported_ = held;
    }
    if (held) {
        // Any press marked by now is the one being held.
        binding_word.fetch_and(~word::kTapped);
    } else if (tapped) {
        // Down and up again between two looks: the hook saw the press with the binding's modifiers.
        const HotkeyModifiers bound{(w & word::kCtrl) != 0, (w & word::kShift) != 0, (w & word::kAlt) != 0, false};
        if (!report(bound, false) || !report(bound, true)) return false;
    }
    return true;
}

void keyboard_poller_thread(KeyboardPoller poller, base::Clock& clock) {
    while (poller.cycle()) clock.sleep_for(kPollInterval);
}

}  // namespace ostrelle::hotkey
