/*
 * Judges a candidate shortcut by trying it: the bound key becomes a scan code, then a virtual key,
 * which is registered with Windows for a moment and released again. A refusal that carries a
 * reason is the answer; otherwise the shortcut goes on to a series of warnings about side effects.
 * Errors found elsewhere are turned into the same conflict form, a path the probe also takes for
 * keys it cannot map. Probes share one lock and one test identifier, so they run one after
 * another.
 */
#include "hotkey/policy/availability.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "hotkey/key_codes.h"
#include "hotkey/policy/hotkey_policy.h"

namespace ostrelle::hotkey {

namespace {

// Win32 error 1409 (0x581) in HRESULT form. The probe compares against it to tell a shortcut that
// is already held from other refusals.
constexpr std::uint32_t kAlreadyRegisteredHresult = 0x80070581;

// Serialises probes: two at once would each find the other's test registration. A probe that
// ends by an exception releases it on the way out.
std::mutex& probe_lock() {
    // Constructed on the first call, which the language makes safe when several threads arrive
    // together.
    static std::mutex lock;
    return lock;
}

HotkeyConflict conflict(HotkeyConflictKind kind, std::string_view message) {
    return HotkeyConflict{kind, std::string(message)};
}

// Exact, case-sensitive match on the binding's key code name, so it does not depend on the virtual
// key the layout gives.
bool is_common_ctrl_letter(std::string_view code) {
    constexpr std::array<std::string_view, 16> kCodes = {"KeyA", "KeyB", "KeyC", "KeyF", "KeyI", "KeyN",
                                                         "KeyO", "KeyP", "KeyS", "KeyT", "KeyU", "KeyV",
                                                         "KeyW", "KeyX", "KeyY", "KeyZ"};
    return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// The first matching test wins, so the order sets which message is shown: Ctrl+Alt+C gets the
// AltGr text, while Ctrl+C gets the one about other apps.
HotkeyConflict warnings(const HotkeyBinding& binding, std::string_view code, std::uint32_t vk) {
    const HotkeyModifiers& m = binding.modifiers;
    if (vk == platform::vk::snapshot) {
        return conflict(HotkeyConflictKind::Potential,
                        "Print Screen may continue to activate the Windows screenshot tool.");
    }
    if (m.ctrl && m.alt) {
        return conflict(HotkeyConflictKind::Potential,
                        "Ctrl + Alt can interfere with AltGr input on some international keyboard layouts.");
    }
    // Control must be the sole modifier: Ctrl+Shift+C passes through without a warning.
    if (m.ctrl && !m.shift && !m.alt && !m.meta && is_common_ctrl_letter(code)) {
        return conflict(HotkeyConflictKind::Potential, "Other apps use this shortcut too.");
    }
    // Virtual keys 0x41 to 0x5A are the letters A to Z and 0x30 to 0x39 the top-row digits; numpad
    // digits have other values and are not matched.
    const bool letter = vk >= 0x41 && vk <= 0x5A;
    const bool digit = vk >= 0x30 && vk <= 0x39;
    if (!m.ctrl && !m.shift && !m.alt && (letter || digit)) {
        return conflict(HotkeyConflictKind::Potential, "Single-character shortcuts can activate while typing.");
    }
    // The default conflict: kind None with an empty message.
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const HotkeyConflict& c) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["kind"] = name(c.kind);
    json["message"] = c.message;
    return json;
}

HotkeyConflict hotkey_error_to_conflict(const HotkeyError& error) {
    using Kind = HotkeyError::Kind;
    // Starting from Invalid means that a kind without its own case below, KeyUnsupported among
    // them, is reported as invalid.
    HotkeyConflictKind kind = HotkeyConflictKind::Invalid;
    switch (error.kind) {
        case Kind::Reserved:
            kind = HotkeyConflictKind::Reserved;
            break;
        case Kind::AlreadyUsed:
            kind = HotkeyConflictKind::Registered;
            break;
        case Kind::Registration:
            kind = HotkeyConflictKind::Unavailable;
            break;
        default:
            break;
    }
    return HotkeyConflict{kind, error.text()};
}

HotkeyConflict probe_hotkey_availability(platform::Input& input, HotkeyBinding binding) {
    const auto* key = std::get_if<KeyboardTrigger>(&binding.trigger);
    // A mouse trigger cannot be registered as a system hotkey, so it is reported as free of
    // conflicts without a probe.
    if (key == nullptr) return {};

    const std::optional<ScanCode> scan = code_to_scan_code(key->code);
    // Zero stands for "no virtual key", both when the code has no scan code and when the system
    // maps the scan code to nothing; one test below covers the two.
    std::uint32_t vk = 0;
    if (scan) {
        // The low byte alone is ambiguous, as an extended key can share it with another key. The
        // program's own extended flag is therefore replaced by the prefix the platform call
        // expects.
        const std::uint32_t prefix = (*scan & kExtendedScanCode) != 0 ? platform::extended_scan_prefix : 0;
        vk = input.scan_code_to_vk((*scan & 0xFF) | prefix);
    }
    if (vk == 0) return hotkey_error_to_conflict(HotkeyError::of(HotkeyError::Kind::KeyUnsupported));
    // Answered before the lock and the system call, with the same text the policy check gives for
    // this key.
    if (vk == platform::vk::f12) {
        return conflict(HotkeyConflictKind::Reserved, kF12ReservedMessage);
    }

    std::lock_guard<std::mutex> guard(probe_lock());
    const HotkeyModifiers& m = binding.modifiers;
    const std::uint32_t flags = (m.alt ? platform::hotkey_modifier::alt : 0) |
                                (m.ctrl ? platform::hotkey_modifier::control : 0) |
                                (m.shift ? platform::hotkey_modifier::shift : 0);
    // Success and a refusal with code 0 both continue below to the removal; the other refusals
    // return at once, having left no test registration behind.
    if (auto registered = input.register_hotkey(kProbeHotkeyId, flags, vk); !registered) {
        if (registered.error().hresult() == kAlreadyRegisteredHresult) {
            return conflict(HotkeyConflictKind::Registered,
                            "This shortcut is already registered by Windows or another application. Ostrelle may "
                            "still receive it, but both actions could run.");
        }
        if (registered.error().code != 0) {
            return conflict(HotkeyConflictKind::Unavailable,
                            "Windows could not verify whether this shortcut is available. You can still save it.");
        }
        // Refused without a reason: treated as accepted.
    }
    // Nothing to act on if the test registration cannot be removed.
    (void)input.unregister_hotkey(kProbeHotkeyId);
    // Reached when the system raised no objection, so a registered or unavailable result takes
    // precedence over a warning.
    return warnings(binding, key->code, vk);
}

}  // namespace ostrelle::hotkey
