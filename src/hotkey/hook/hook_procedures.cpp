#include "hotkey/hook/hook_procedures.h"

#include <utility>

#include "hotkey/key_codes.h"
#include "logging/log.h"

namespace ostrelle::hotkey {

namespace {

constexpr std::string_view kHookLogTarget = "ostrelle::hotkey::hook";

// Mouse buttons are remembered as 2^32 + number + 1, so they never equal a key's scan code.
constexpr std::uint64_t kMouseInputBase = 1ull << 32;

thread_local std::optional<HookThreadState> t_hook_state;

bool is_key_message(std::uint32_t message) {
    using namespace platform::input_message;
    return message == key_down || message == key_up || message == sys_key_down || message == sys_key_up;
}

// One attempt at setting or clearing a mark; a lost race leaves the word as the other writer left it.
void mark_once(std::atomic<std::uint64_t>& binding_word, std::uint64_t w, std::uint64_t mark, bool set) {
    const std::uint64_t wanted = set ? (w | mark) : (w & ~mark);
    if (wanted != w) binding_word.compare_exchange_strong(w, wanted);
}

// The release of a swallowed key must clear its mark: while suppression is armed the poller counts
// the mark as the key being down, so a lost clear would hold the shortcut. Retried until it holds
// or the word belongs to another publish.
void clear_key_mark(std::atomic<std::uint64_t>& binding_word, std::uint64_t w) {
    constexpr std::uint64_t kIdentity = word::kArmed | word::kGenerationMask | word::kScanCodeMask;
    const std::uint64_t identity = w & kIdentity;
    while ((w & word::kKeyDown) != 0) {
        if (binding_word.compare_exchange_weak(w, w & ~word::kKeyDown)) return;
        if ((w & kIdentity) != identity) return;
    }
}

std::uint64_t held_modifier_bits(std::uint16_t mask) {
    return ((mask & modifier_mask::kCtrl) != 0 ? word::kCtrl : 0) |
           ((mask & modifier_mask::kShift) != 0 ? word::kShift : 0) |
           ((mask & modifier_mask::kAlt) != 0 ? word::kAlt : 0);
}

constexpr std::uint64_t kModifierBits = word::kCtrl | word::kShift | word::kAlt;

bool suppresses_key(std::uint64_t s, std::uint64_t key) {
    return (s & word::kArmed) != 0 && (s & word::kMouse) == 0 && (s & word::kLow32Mask) == key;
}

}  // namespace

std::uint16_t modifier_mask_bit(std::uint32_t vk) {
    using namespace platform::vk;
    switch (vk) {
        case shift:
            return 0x001;
        case left_shift:
            return 0x002;
        case right_shift:
            return 0x004;
        case control:
            return 0x008;
        case left_control:
            return 0x010;
        case right_control:
            return 0x020;
        case menu:
            return 0x040;
        case left_menu:
            return 0x080;
        case right_menu:
            return 0x100;
        default:
            return 0;
    }
}

void send_hook_event(HookThreadState& state, HotkeyInputEvent event) {
    if (!state.shared.capture_active->load() && !state.shared.forward_hook_events->load()) return;
    if (!state.sender) return;
    // The channel is unbounded: the send never waits. A controller that is gone drops the event.
    (void)state.sender->send(HotkeyRuntimeCommand::input(std::move(event)));
}

platform::HookVerdict keyboard_hook_step(HookThreadState& state, const platform::KeyboardHookEvent& event) {
    using platform::HookVerdict;
    if (!is_key_message(event.message)) return HookVerdict::Pass;
    const bool up = event.message == platform::input_message::key_up ||
                    event.message == platform::input_message::sys_key_up;
    if (const std::uint16_t bit = modifier_mask_bit(event.vk_code); bit != 0) {
        state.modifier_mask = up ? static_cast<std::uint16_t>(state.modifier_mask & ~bit)
                                 : static_cast<std::uint16_t>(state.modifier_mask | bit);
    }
    const auto low = static_cast<std::uint8_t>(event.scan_code & 0xFF);
    const bool extended = (event.flags & platform::key_flag::extended) != 0;
    const std::uint64_t key = low | (extended ? kExtendedScanCode : 0u);

    // Marks for the poller: the bound key itself, or its numpad twin.
    auto& binding_word = *state.shared.binding_word;
    const std::uint64_t w = binding_word.load();
    if ((w & word::kArmed) != 0) {
        if ((w & word::kScanCodeMask) == key) {
            if (up && suppresses_key(state.shared.suppression_word->load(), key)) {
                clear_key_mark(binding_word, w);
            } else if (up) {
                mark_once(binding_word, w, word::kKeyDown, false);
            } else {
                // A fresh press with the binding's modifiers is also remembered until the poller
                // looks, in case the key is up again by then. Fresh by what this hook saw: the
                // poller clears the mark of a press it owns, and a repeat must not look like a tap.
                const bool fresh = state.bound_key_down != key;
                const bool matching = held_modifier_bits(state.modifier_mask) == (w & kModifierBits);
                mark_once(binding_word, w, word::kKeyDown | (fresh && matching ? word::kTapped : 0), true);
            }
            if (up) {
                state.bound_key_down.reset();
            } else {
                state.bound_key_down = key;
            }
            wake_keyboard_poller(state.shared);
        } else if (is_numpad_twin(static_cast<std::uint8_t>(w & 0xFF)) && (w & word::kLowByteMask) == low) {
            mark_once(binding_word, w, word::kTwinDown, !up);
            wake_keyboard_poller(state.shared);
        }
    }

    const bool capturing = state.shared.capture_active->load();
    if (capturing || state.shared.forward_hook_events->load()) {
        if (auto name = scan_code_to_code(low, extended)) {
            send_hook_event(state, HotkeyInputEvent{KeyboardTrigger{std::move(*name)}, std::nullopt, up});
        }
    }

    // One swallowed press takes its repeats and its release along; so does a passed press of the
    // suppressed key: swallowing its repeat or release would leave the key down everywhere else.
    if (up) {
        if (state.passed_input == key) state.passed_input.reset();
        if (state.swallowed_input == key) {
            state.swallowed_input.reset();
            return HookVerdict::Swallow;
        }
        return HookVerdict::Pass;
    }
    if (capturing) return HookVerdict::Pass;
    if (state.swallowed_input) return *state.swallowed_input == key ? HookVerdict::Swallow : HookVerdict::Pass;
    if (state.passed_input == key) return HookVerdict::Pass;
    const std::uint64_t s = state.shared.suppression_word->load();
    if (!suppresses_key(s, key)) return HookVerdict::Pass;
    if (held_modifier_bits(state.modifier_mask) == (s & kModifierBits)) {
        state.swallowed_input = key;
        return HookVerdict::Swallow;
    }
    state.passed_input = key;
    return HookVerdict::Pass;
}

platform::HookVerdict mouse_hook_step(HookThreadState& state, const platform::MouseHookEvent& event) {
    using platform::HookVerdict;
    namespace message = platform::input_message;
    MouseButton button = MouseButton::Middle;
    switch (event.message) {
        case message::middle_button_down:
        case message::middle_button_up:
            break;
        case message::x_button_down:
        case message::x_button_up: {
            const auto which = static_cast<std::uint16_t>(event.mouse_data >> 16);
            if (which == platform::x_button_1) {
                button = MouseButton::X1;
            } else if (which == platform::x_button_2) {
                button = MouseButton::X2;
            } else {
                return HookVerdict::Pass;
            }
            break;
        }
        default:
            return HookVerdict::Pass;
    }
    const bool up = event.message == message::middle_button_up || event.message == message::x_button_up;

    HotkeyModifiers sampled;
    if (state.input != nullptr) {
        const auto down = [&](std::uint32_t vk) { return (state.input->async_key_state(vk) & platform::key_state_down) != 0; };
        sampled.ctrl = down(platform::vk::control);
        sampled.shift = down(platform::vk::shift);
        sampled.alt = down(platform::vk::menu);
    }
    send_hook_event(state, HotkeyInputEvent{MouseTrigger{button}, sampled, up});

    const std::uint64_t number = static_cast<std::uint64_t>(button) + 1;
    const std::uint64_t key = kMouseInputBase + number;
    const bool capturing = state.shared.capture_active->load();
    HookVerdict verdict = HookVerdict::Pass;
    if (up) {
        if (state.swallowed_input == key) {
            state.swallowed_input.reset();
            verdict = HookVerdict::Swallow;
        }
    } else if (capturing) {
        // Nothing is remembered while capturing.
    } else if (state.swallowed_input) {
        if (*state.swallowed_input == key) verdict = HookVerdict::Swallow;
    } else {
        const std::uint64_t s = state.shared.suppression_word->load();
        const bool armed = (s & word::kArmed) != 0 && (s & word::kMouse) != 0 && (s & word::kLow32Mask) == number;
        if (armed && modifier_bits(sampled) == (s & kModifierBits)) {
            state.swallowed_input = key;
            verdict = HookVerdict::Swallow;
        }
    }
    // A click that records a binding reaches no other application.
    if (capturing) verdict = HookVerdict::Swallow;
    return verdict;
}

platform::HookVerdict keyboard_hook_proc(const platform::KeyboardHookEvent& event) {
    if (!t_hook_state) return platform::HookVerdict::Pass;
    return keyboard_hook_step(*t_hook_state, event);
}

platform::HookVerdict mouse_hook_proc(const platform::MouseHookEvent& event) {
    if (!t_hook_state) return platform::HookVerdict::Pass;
    return mouse_hook_step(*t_hook_state, event);
}

void hotkey_hook_thread(HookThreadState state) {
    platform::Input& input = *state.input;
    t_hook_state.emplace(std::move(state));
    const platform::ModuleHandle module = input.module_handle();
    const auto keyboard = input.install_keyboard_hook(keyboard_hook_proc, module);
    const HotkeySharedState& shared = t_hook_state->shared;
    if (keyboard) {
        // From here on every event of the bound key reaches the procedure, which wakes the poller:
        // the poller may rest in between.
        shared.keyboard_hook_live->store(true);
        wake_keyboard_poller(shared);
    } else {
        LOG_ERROR(kHookLogTarget, "Failed to install global keyboard hook",
                  logging::field("error", keyboard.error().text()));
    }
    const auto mouse = input.install_mouse_hook(mouse_hook_proc, module);
    if (!mouse) {
        LOG_ERROR(kHookLogTarget, "Failed to install global mouse hook", logging::field("error", mouse.error().text()));
    }
    if (keyboard || mouse) {
        LOG_INFO(kHookLogTarget, "Global input hooks installed", logging::field("keyboard", keyboard.has_value()),
                 logging::field("mouse", mouse.has_value()));
        input.message_loop();
        if (keyboard) {
            shared.keyboard_hook_live->store(false);
            wake_keyboard_poller(shared);
        }
    }
    // A failure to remove a hook leaves nothing to act on: the thread ends either way.
    if (mouse) (void)input.remove_hook(*mouse);
    if (keyboard) (void)input.remove_hook(*keyboard);
    t_hook_state.reset();
    LOG_INFO(kHookLogTarget, "Global input hooks removed");
}

}  // namespace ostrelle::hotkey
