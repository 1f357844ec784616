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
        polling_ = false;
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
            // Marks left by a release the hook did not see: the key was down at the last look. A
            // mark on a key the key state has not shown down yet is a press on its way: the hook
            // runs before the system changes the key state, and a look woken by the hook comes in
            // between.
            if ((w & word::kMarks) != 0 && was_down_) {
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
            // A press of the twin alone, which the hook saw, does not count. When the hook saw the
            // press begin, its mark says whether the bound key is down: with both marks clear the
            // last key of the pair is on its way up (the hook sees a release before the key state).
            held = owned_ || !is_numpad_twin(static_cast<std::uint8_t>(w & 0xFF)) || (marks & word::kKeyDown) != 0;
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
        // Any press marked by now is the one being held. Only when there is one: the hook's single
        // attempts at its marks lose to any other write.
        if ((binding_word.load() & word::kTapped) != 0) binding_word.fetch_and(~word::kTapped);
    } else if (tapped) {
        // Down and up again between two looks: the hook saw the press with the binding's modifiers.
        const HotkeyModifiers bound{(w & word::kCtrl) != 0, (w & word::kShift) != 0, (w & word::kAlt) != 0, false};
        if (!report(bound, false) || !report(bound, true)) return false;
    }
    // A key of the binding can be down while the key state, a hook mark or a report says so; the
    // marks are read again, as the hook may have set one since (it rang the wake too).
    const bool marked = (binding_word.load() & (word::kMarks | word::kTapped)) != 0;
    polling_ = was_down_ || reported_ || marked || !shared_.keyboard_hook_live->load();
    return true;
}

void keyboard_poller_thread(KeyboardPoller poller, base::Clock& clock) {
    platform::Doorbell& wake = poller.wake();
    while (poller.cycle()) {
        if (poller.polling()) {
            wake.wait_for(clock, kPollInterval);
        } else {
            wake.wait_until(clock, base::TimePoint::max());
        }
    }
}

}  // namespace ostrelle::hotkey
