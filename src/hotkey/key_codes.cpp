/*
 * Translates between key names, scan codes and the virtual-key numbers of Windows and macOS. One
 * list of name and scan code pairs serves both directions: names are found by a linear search,
 * scan codes through a 512-slot index derived from that list, so the two cannot drift apart when a
 * row is added. Two further tables turn old numeric key codes straight into names and do not pass
 * through scan codes. The tables are constants built at compile time and never written afterwards,
 * so lookups share no mutable state and may be made in any order from any thread.
 */
#include "hotkey/key_codes.h"

#include <array>

namespace ostrelle::hotkey {

namespace {

// One row of the key list. The name is a view of a string literal, so it stays valid for the whole
// run of the program.
struct KeyEntry {
    std::string_view name;
    ScanCode scan_code;
};

// Every key name the program knows, with its scan code.
constexpr KeyEntry kKeys[] = {
    {"Escape", 0x001},
    {"Digit1", 0x002},
    {"Digit2", 0x003},
    {"Digit3", 0x004},
    {"Digit4", 0x005},
    {"Digit5", 0x006},
    {"Digit6", 0x007},
    {"Digit7", 0x008},
    {"Digit8", 0x009},
    {"Digit9", 0x00A},
    {"Digit0", 0x00B},
    {"Minus", 0x00C},
    {"Equal", 0x00D},
    {"Backspace", 0x00E},
    {"Tab", 0x00F},
    {"KeyQ", 0x010},
    {"KeyW", 0x011},
    {"KeyE", 0x012},
    {"KeyR", 0x013},
    {"KeyT", 0x014},
    {"KeyY", 0x015},
    {"KeyU", 0x016},
    {"KeyI", 0x017},
    {"KeyO", 0x018},
    {"KeyP", 0x019},
    {"BracketLeft", 0x01A},
    {"BracketRight", 0x01B},
    {"Enter", 0x01C},
    {"ControlLeft", 0x01D},
    {"KeyA", 0x01E},
    {"KeyS", 0x01F},
    {"KeyD", 0x020},
    {"KeyF", 0x021},
    {"KeyG", 0x022},
    {"KeyH", 0x023},
    {"KeyJ", 0x024},
    {"KeyK", 0x025},
    {"KeyL", 0x026},
    {"Semicolon", 0x027},
    {"Quote", 0x028},
    {"Backquote", 0x029},
    {"ShiftLeft", 0x02A},
    {"Backslash", 0x02B},
    {"KeyZ", 0x02C},
    {"KeyX", 0x02D},
    {"KeyC", 0x02E},
    {"KeyV", 0x02F},
    {"KeyB", 0x030},
    {"KeyN", 0x031},
    {"KeyM", 0x032},
    {"Comma", 0x033},
    {"Period", 0x034},
    {"Slash", 0x035},
    {"ShiftRight", 0x036},
    {"NumpadMultiply", 0x037},
    {"AltLeft", 0x038},
    {"Space", 0x039},
    {"CapsLock", 0x03A},
    {"F1", 0x03B},
    {"F2", 0x03C},
    {"F3", 0x03D},
    {"F4", 0x03E},
    {"F5", 0x03F},
    {"F6", 0x040},
    {"F7", 0x041},
    {"F8", 0x042},
    {"F9", 0x043},
    {"F10", 0x044},
    {"Pause", 0x045},
    {"ScrollLock", 0x046},
    {"Numpad7", 0x047},
    {"Numpad8", 0x048},
    {"Numpad9", 0x049},
    {"NumpadSubtract", 0x04A},
    {"Numpad4", 0x04B},
    {"Numpad5", 0x04C},
    {"Numpad6", 0x04D},
    {"NumpadAdd", 0x04E},
    {"Numpad1", 0x04F},
    {"Numpad2", 0x050},
    {"Numpad3", 0x051},
    {"Numpad0", 0x052},
    {"NumpadDecimal", 0x053},
    {"F11", 0x057},
    {"F12", 0x058},
    {"F13", 0x064},
    {"F14", 0x065},
    {"F15", 0x066},
    {"F16", 0x067},
    {"F17", 0x068},
    {"F18", 0x069},
    {"F19", 0x06A},
    {"F20", 0x06B},
    {"F21", 0x06C},
    {"F22", 0x06D},
    {"F23", 0x06E},
    {"F24", 0x076},
    {"NumpadEnter", 0x11C},
    {"ControlRight", 0x11D},
    {"NumpadDivide", 0x135},
    {"PrintScreen", 0x137},
    {"AltRight", 0x138},
    {"NumLock", 0x145},
    {"Home", 0x147},
    {"ArrowUp", 0x148},
    {"PageUp", 0x149},
    {"ArrowLeft", 0x14B},
    {"ArrowRight", 0x14D},
    {"End", 0x14F},
    {"ArrowDown", 0x150},
    {"PageDown", 0x151},
    {"Insert", 0x152},
    {"Delete", 0x153},
    {"MetaLeft", 0x15B},
    {"MetaRight", 0x15C},
};
// Catches a row lost or added by accident; a deliberate change to the list must change this number
// too. It checks the count only: a repeated name or scan code would still pass.
static_assert(std::size(kKeys) == 115);

// Direct index by scan code (low byte, plus 256 for the extended flag) into kKeys; -1 for none.
constexpr std::array<std::int16_t, 512> make_scan_index() {
    // Slots hold a row number, not a name. The signed 16-bit type has room for rows 0 to 114 and
    // for the -1 marker.
    std::array<std::int16_t, 512> index{};
    // Zero cannot mean "no key", as row 0 is Escape. Left at their initial zero, unused scan codes
    // would all read as Escape.
    for (auto& slot : index) slot = -1;
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        const ScanCode code = kKeys[i].scan_code;
        // The flag picks the upper half: Enter, 0x01C, goes to slot 28 and NumpadEnter, 0x11C, to
        // 28 + 256 = 284. Without it pairs such as Numpad7 (0x047) and Home (0x147) would collide.
        // Each scan code must appear once in the list, since a later row would overwrite the slot
        // of an earlier one and break the round trip from name to code and back.
        index[(code & 0xFF) + ((code & kExtendedScanCode) != 0 ? 256 : 0)] = static_cast<std::int16_t>(i);
    }
    return index;
}
constexpr auto kScanIndex = make_scan_index();

// Windows virtual-key codes (US positions), by code.
constexpr std::array<std::string_view, 256> make_vk_table() {
    // Slots not assigned below stay empty views, which legacy_key_code_to_code treats as having no
    // name. The Shift, Control, Alt and Windows keys are among them.
    std::array<std::string_view, 256> table{};
    table[0x08] = "Backspace";
    table[0x09] = "Tab";
    // Windows gives both Enter keys this one code, so NumpadEnter cannot be recovered from it.
    table[0x0D] = "Enter";
    table[0x13] = "Pause";
    table[0x14] = "CapsLock";
    table[0x1B] = "Escape";
    table[0x20] = "Space";
    // With Num Lock off, Windows reports the codes 0x21 to 0x28, 0x2D and 0x2E for numpad keys as
    // well, so a code from this group yields the navigation key's name whichever of the two was
    // pressed.
    table[0x21] = "PageUp";
    table[0x22] = "PageDown";
    table[0x23] = "End";
    table[0x24] = "Home";
    table[0x25] = "ArrowLeft";
    table[0x26] = "ArrowUp";
    table[0x27] = "ArrowRight";
    table[0x28] = "ArrowDown";
    table[0x2C] = "PrintScreen";
    table[0x2D] = "Insert";
    table[0x2E] = "Delete";
    table[0x30] = "Digit0";
    table[0x31] = "Digit1";
    table[0x32] = "Digit2";
    table[0x33] = "Digit3";
    table[0x34] = "Digit4";
    table[0x35] = "Digit5";
    table[0x36] = "Digit6";
    table[0x37] = "Digit7";
    table[0x38] = "Digit8";
    table[0x39] = "Digit9";
    table[0x41] = "KeyA";
    table[0x42] = "KeyB";
    table[0x43] = "KeyC";
    table[0x44] = "KeyD";
    table[0x45] = "KeyE";
    table[0x46] = "KeyF";
    table[0x47] = "KeyG";
    table[0x48] = "KeyH";
    table[0x49] = "KeyI";
    table[0x4A] = "KeyJ";
    table[0x4B] = "KeyK";
    table[0x4C] = "KeyL";
    table[0x4D] = "KeyM";
    table[0x4E] = "KeyN";
    table[0x4F] = "KeyO";
    table[0x50] = "KeyP";
    table[0x51] = "KeyQ";
    table[0x52] = "KeyR";
    table[0x53] = "KeyS";
    table[0x54] = "KeyT";
    table[0x55] = "KeyU";
    table[0x56] = "KeyV";
    table[0x57] = "KeyW";
    table[0x58] = "KeyX";
    table[0x59] = "KeyY";
    table[0x5A] = "KeyZ";
    table[0x60] = "Numpad0";
    table[0x61] = "Numpad1";
    table[0x62] = "Numpad2";
    table[0x63] = "Numpad3";
    table[0x64] = "Numpad4";
    table[0x65] = "Numpad5";
    table[0x66] = "Numpad6";
    table[0x67] = "Numpad7";
    table[0x68] = "Numpad8";
    table[0x69] = "Numpad9";
    table[0x6A] = "NumpadMultiply";
    table[0x6B] = "NumpadAdd";
    table[0x6D] = "NumpadSubtract";
    table[0x6E] = "NumpadDecimal";
    table[0x6F] = "NumpadDivide";
    table[0x70] = "F1";
    table[0x71] = "F2";
    table[0x72] = "F3";
    table[0x73] = "F4";
    table[0x74] = "F5";
    table[0x75] = "F6";
    table[0x76] = "F7";
    table[0x77] = "F8";
    table[0x78] = "F9";
    table[0x79] = "F10";
    table[0x7A] = "F11";
    table[0x7B] = "F12";
    table[0x7C] = "F13";
    table[0x7D] = "F14";
    table[0x7E] = "F15";
    table[0x7F] = "F16";
    table[0x80] = "F17";
    table[0x81] = "F18";
    table[0x82] = "F19";
    table[0x83] = "F20";
    table[0x84] = "F21";
    table[0x85] = "F22";
    table[0x86] = "F23";
    table[0x87] = "F24";
    table[0x90] = "NumLock";
    table[0x91] = "ScrollLock";
    // The character on these punctuation keys varies with the keyboard layout. The names follow
    // the US layout: 0xBA is Semicolon whatever the key types elsewhere.
    table[0xBA] = "Semicolon";
    table[0xBB] = "Equal";
    table[0xBC] = "Comma";
    table[0xBD] = "Minus";
    table[0xBE] = "Period";
    table[0xBF] = "Slash";
    table[0xC0] = "Backquote";
    table[0xDB] = "BracketLeft";
    table[0xDC] = "Backslash";
    table[0xDD] = "BracketRight";
    table[0xDE] = "Quote";
    return table;
}
constexpr auto kVirtualKeys = make_vk_table();

// macOS virtual key codes, 0 to 0x7E.
constexpr std::array<std::string_view, 0x7F> make_mac_table() {
    // The size is one more than the highest code, 0x7E, so the size test in
    // legacy_key_code_to_code is also the range check. Gaps such as 0x0A stay empty.
    std::array<std::string_view, 0x7F> table{};
    // Zero is a real key here, so a missing macOS code has to be an empty optional and cannot be
    // written as 0.
    table[0x00] = "KeyA";
    table[0x01] = "KeyS";
    table[0x02] = "KeyD";
    table[0x03] = "KeyF";
    table[0x04] = "KeyH";
    table[0x05] = "KeyG";
    table[0x06] = "KeyZ";
    table[0x07] = "KeyX";
    table[0x08] = "KeyC";
    table[0x09] = "KeyV";
    table[0x0B] = "KeyB";
    table[0x0C] = "KeyQ";
    table[0x0D] = "KeyW";
    table[0x0E] = "KeyE";
    table[0x0F] = "KeyR";
    table[0x10] = "KeyY";
    table[0x11] = "KeyT";
    table[0x12] = "Digit1";
    table[0x13] = "Digit2";
    table[0x14] = "Digit3";
    table[0x15] = "Digit4";
    // The macOS numbers follow no alphabetical or numeric order: 6 does come before 5 here, and 9
    // before 7 further down. Do not sort the names.
    table[0x16] = "Digit6";
    table[0x17] = "Digit5";
    table[0x18] = "Equal";
    table[0x19] = "Digit9";
    table[0x1A] = "Digit7";
    table[0x1B] = "Minus";
    table[0x1C] = "Digit8";
    table[0x1D] = "Digit0";
    table[0x1E] = "BracketRight";
    table[0x1F] = "KeyO";
    table[0x20] = "KeyU";
    table[0x21] = "BracketLeft";
    table[0x22] = "KeyI";
    table[0x23] = "KeyP";
    table[0x24] = "Enter";
    table[0x25] = "KeyL";
    table[0x26] = "KeyJ";
    table[0x27] = "Quote";
    table[0x28] = "KeyK";
    table[0x29] = "Semicolon";
    table[0x2A] = "Backslash";
    table[0x2B] = "Comma";
    table[0x2C] = "Slash";
    table[0x2D] = "KeyN";
    table[0x2E] = "KeyM";
    table[0x2F] = "Period";
    table[0x30] = "Tab";
    table[0x31] = "Space";
    table[0x32] = "Backquote";
    table[0x33] = "Backspace";
    table[0x35] = "Escape";
    table[0x40] = "F17";
    table[0x41] = "NumpadDecimal";
    table[0x43] = "NumpadMultiply";
    table[0x45] = "NumpadAdd";
    table[0x47] = "NumLock";
    table[0x4B] = "NumpadDivide";
    table[0x4C] = "NumpadEnter";
    table[0x4E] = "NumpadSubtract";
    table[0x4F] = "F18";
    table[0x50] = "F19";
    table[0x51] = "NumpadEqual";
    table[0x52] = "Numpad0";
    table[0x53] = "Numpad1";
    table[0x54] = "Numpad2";
    table[0x55] = "Numpad3";
    table[0x56] = "Numpad4";
    table[0x57] = "Numpad5";
    table[0x58] = "Numpad6";
    table[0x59] = "Numpad7";
    table[0x5B] = "Numpad8";
    table[0x5C] = "Numpad9";
    table[0x60] = "F5";
    table[0x61] = "F6";
    table[0x62] = "F7";
    table[0x63] = "F3";
    table[0x64] = "F8";
    table[0x65] = "F9";
    table[0x67] = "F11";
    table[0x69] = "F13";
    table[0x6A] = "F16";
    table[0x6B] = "F14";
    table[0x6D] = "F10";
    table[0x6F] = "F12";
    table[0x71] = "F15";
    table[0x73] = "Home";
    table[0x74] = "PageUp";
    table[0x75] = "Delete";
    table[0x76] = "F4";
    table[0x77] = "End";
    table[0x78] = "F2";
    table[0x79] = "PageDown";
    table[0x7A] = "F1";
    table[0x7B] = "ArrowLeft";
    table[0x7C] = "ArrowRight";
    table[0x7D] = "ArrowDown";
    table[0x7E] = "ArrowUp";
    return table;
}
constexpr auto kMacKeys = make_mac_table();

}  // namespace

// Walks the list from the top and returns the first match. "NumpadEnter" gives 0x11C, extended bit
// included, while "enter" gives none because case counts. An empty name matches no row.
std::optional<ScanCode> code_to_scan_code(std::string_view code) {
    for (const auto& key : kKeys) {
        // Comparing lengths first rejects many rows without looking at their characters.
        if (key.name.size() == code.size() && key.name == code) return key.scan_code;
    }
    return std::nullopt;
}

std::optional<std::string> scan_code_to_code(std::uint8_t low_byte, bool extended) {
    // The same slot formula as make_scan_index; the two must change together. A byte is at most
    // 255, so the highest slot is 255 + 256 = 511 and no input can leave the array.
    const auto slot = kScanIndex[low_byte + (extended ? 256u : 0u)];
    // Must come before the cast below, which would turn -1 into a huge row number.
    if (slot < 0) return std::nullopt;
    return std::string(kKeys[static_cast<std::size_t>(slot)].name);
}

// The two numbering schemes overlap, so each number is looked up only in its own table: 0x24 is
// Enter as a macOS code but Home as a Windows one. Given both, the result is Enter.
std::optional<std::string> legacy_key_code_to_code(std::optional<std::uint32_t> vk_code,
                                                   std::optional<std::uint16_t> mac_key_code) {
    // The tests run left to right, so the range is checked before the table is read. A macOS code
    // that is out of range or falls in a gap is no error; the Windows code then gets its turn.
    if (mac_key_code && *mac_key_code < kMacKeys.size() && !kMacKeys[*mac_key_code].empty()) {
        return std::string(kMacKeys[*mac_key_code]);
    }
    if (vk_code && *vk_code < kVirtualKeys.size() && !kVirtualKeys[*vk_code].empty()) {
        return std::string(kVirtualKeys[*vk_code]);
    }
    return std::nullopt;
}

}  // namespace ostrelle::hotkey
