// The key names and codes, against the whole tables written out here as data: a wrong or swapped
// entry in the program's tables shows as a mismatch with them.
#include "hotkey/key_codes.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrelle::hotkey {
namespace {

// Checks the lookups between key names, scan codes and legacy key codes against the tables below,
// sweeping code ranges much wider than the tables, so that an extra code fails as surely as a
// missing one. The scan code table is walked in both directions, name to code and code to name.
// The Windows and macOS tables are each tested with the other argument absent, and the last test
// passes both to settle which one decides. The tests share just these constant tables, so they can
// run in any order.
struct NamedScanCode {
    const char* name;
    // Bit 8 keeps apart keys that share a low byte: Enter is 0x01C and NumpadEnter is 0x11C, both
    // with low byte 0x1C.
    ScanCode scan;
};

// Every key name the program knows, with its scan code (bit 8: reported with the extended flag).
constexpr NamedScanCode kKeyTable[] = {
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

// Windows virtual-key codes of older settings files.
const std::map<std::uint32_t, std::string> kWindowsTable = {
    {0x08, "Backspace"},
    {0x09, "Tab"},
    {0x0D, "Enter"},
    {0x13, "Pause"},
    {0x14, "CapsLock"},
    {0x1B, "Escape"},
    {0x20, "Space"},
    {0x21, "PageUp"},
    {0x22, "PageDown"},
    {0x23, "End"},
    {0x24, "Home"},
    {0x25, "ArrowLeft"},
    {0x26, "ArrowUp"},
    {0x27, "ArrowRight"},
    {0x28, "ArrowDown"},
    {0x2C, "PrintScreen"},
    {0x2D, "Insert"},
    {0x2E, "Delete"},
    {0x30, "Digit0"},
    {0x31, "Digit1"},
    {0x32, "Digit2"},
    {0x33, "Digit3"},
    {0x34, "Digit4"},
    {0x35, "Digit5"},
    {0x36, "Digit6"},
    {0x37, "Digit7"},
    {0x38, "Digit8"},
    {0x39, "Digit9"},
    {0x41, "KeyA"},
    {0x42, "KeyB"},
    {0x43, "KeyC"},
    {0x44, "KeyD"},
    {0x45, "KeyE"},
    {0x46, "KeyF"},
    {0x47, "KeyG"},
    {0x48, "KeyH"},
    {0x49, "KeyI"},
    {0x4A, "KeyJ"},
    {0x4B, "KeyK"},
    {0x4C, "KeyL"},
    {0x4D, "KeyM"},
    {0x4E, "KeyN"},
    {0x4F, "KeyO"},
    {0x50, "KeyP"},
    {0x51, "KeyQ"},
    {0x52, "KeyR"},
    {0x53, "KeyS"},
    {0x54, "KeyT"},
    {0x55, "KeyU"},
    {0x56, "KeyV"},
    {0x57, "KeyW"},
    {0x58, "KeyX"},
    {0x59, "KeyY"},
    {0x5A, "KeyZ"},
    {0x60, "Numpad0"},
    {0x61, "Numpad1"},
    {0x62, "Numpad2"},
    {0x63, "Numpad3"},
    {0x64, "Numpad4"},
    {0x65, "Numpad5"},
    {0x66, "Numpad6"},
    {0x67, "Numpad7"},
    {0x68, "Numpad8"},
    {0x69, "Numpad9"},
    {0x6A, "NumpadMultiply"},
    {0x6B, "NumpadAdd"},
    {0x6D, "NumpadSubtract"},
    {0x6E, "NumpadDecimal"},
    {0x6F, "NumpadDivide"},
    {0x70, "F1"},
    {0x71, "F2"},
    {0x72, "F3"},
    {0x73, "F4"},
    {0x74, "F5"},
    {0x75, "F6"},
    {0x76, "F7"},
    {0x77, "F8"},
    {0x78, "F9"},
    {0x79, "F10"},
    {0x7A, "F11"},
    {0x7B, "F12"},
    {0x7C, "F13"},
    {0x7D, "F14"},
    {0x7E, "F15"},
    {0x7F, "F16"},
    {0x80, "F17"},
    {0x81, "F18"},
    {0x82, "F19"},
    {0x83, "F20"},
    {0x84, "F21"},
    {0x85, "F22"},
    {0x86, "F23"},
    {0x87, "F24"},
    {0x90, "NumLock"},
    {0x91, "ScrollLock"},
    {0xBA, "Semicolon"},
    {0xBB, "Equal"},
    {0xBC, "Comma"},
    {0xBD, "Minus"},
    {0xBE, "Period"},
    {0xBF, "Slash"},
    {0xC0, "Backquote"},
    {0xDB, "BracketLeft"},
    {0xDC, "Backslash"},
    {0xDD, "BracketRight"},
    {0xDE, "Quote"},
};

// macOS virtual key codes of older settings files.
const std::map<std::uint16_t, std::string> kMacTable = {
    {0x00, "KeyA"},
    {0x01, "KeyS"},
    {0x02, "KeyD"},
    {0x03, "KeyF"},
    {0x04, "KeyH"},
    {0x05, "KeyG"},
    {0x06, "KeyZ"},
    {0x07, "KeyX"},
    {0x08, "KeyC"},
    {0x09, "KeyV"},
    {0x0B, "KeyB"},
    {0x0C, "KeyQ"},
    {0x0D, "KeyW"},
    {0x0E, "KeyE"},
    {0x0F, "KeyR"},
    {0x10, "KeyY"},
    {0x11, "KeyT"},
    {0x12, "Digit1"},
    {0x13, "Digit2"},
    {0x14, "Digit3"},
    {0x15, "Digit4"},
    {0x16, "Digit6"},
    {0x17, "Digit5"},
    {0x18, "Equal"},
    {0x19, "Digit9"},
    {0x1A, "Digit7"},
    {0x1B, "Minus"},
    {0x1C, "Digit8"},
    {0x1D, "Digit0"},
    {0x1E, "BracketRight"},
    {0x1F, "KeyO"},
    {0x20, "KeyU"},
    {0x21, "BracketLeft"},
    {0x22, "KeyI"},
    {0x23, "KeyP"},
    {0x24, "Enter"},
    {0x25, "KeyL"},
    {0x26, "KeyJ"},
    {0x27, "Quote"},
    {0x28, "KeyK"},
    {0x29, "Semicolon"},
    {0x2A, "Backslash"},
    {0x2B, "Comma"},
    {0x2C, "Slash"},
    {0x2D, "KeyN"},
    {0x2E, "KeyM"},
    {0x2F, "Period"},
    {0x30, "Tab"},
    {0x31, "Space"},
    {0x32, "Backquote"},
    {0x33, "Backspace"},
    {0x35, "Escape"},
    {0x40, "F17"},
    {0x41, "NumpadDecimal"},
    {0x43, "NumpadMultiply"},
    {0x45, "NumpadAdd"},
    {0x47, "NumLock"},
    {0x4B, "NumpadDivide"},
    {0x4C, "NumpadEnter"},
    {0x4E, "NumpadSubtract"},
    {0x4F, "F18"},
    {0x50, "F19"},
    {0x51, "NumpadEqual"},
    {0x52, "Numpad0"},
    {0x53, "Numpad1"},
    {0x54, "Numpad2"},
    {0x55, "Numpad3"},
    {0x56, "Numpad4"},
    {0x57, "Numpad5"},
    {0x58, "Numpad6"},
    {0x59, "Numpad7"},
    {0x5B, "Numpad8"},
    {0x5C, "Numpad9"},
    {0x60, "F5"},
    {0x61, "F6"},
    {0x62, "F7"},
    {0x63, "F3"},
    {0x64, "F8"},
    {0x65, "F9"},
    {0x67, "F11"},
    {0x69, "F13"},
    {0x6A, "F16"},
    {0x6B, "F14"},
    {0x6D, "F10"},
    {0x6F, "F12"},
    {0x71, "F15"},
    {0x73, "Home"},
    {0x74, "PageUp"},
    {0x75, "Delete"},
    {0x76, "F4"},
    {0x77, "End"},
    {0x78, "F2"},
    {0x79, "PageDown"},
    {0x7A, "F1"},
    {0x7B, "ArrowLeft"},
    {0x7C, "ArrowRight"},
    {0x7D, "ArrowDown"},
    {0x7E, "ArrowUp"},
};

// Both directions over the whole table, and no pair outside it: an entry moved, dropped or swapped
// with another in the program's table fails here.
TEST(KeyCodes, ScanCodesAreTheTableBothWaysAndNothingElse) {
    // Guards the reference table itself: 0x001 to 0x053 are 83 rows, F11 and F12 two, F13 to F24
    // twelve and the extended keys 18, together 115. Adding or removing a key means changing this
    // number too.
    ASSERT_EQ(std::size(kKeyTable), 115u);
    // Filled by the loop below, then used as the expected answer for every code, named or not. A
    // later row would silently replace an earlier one with the same code, so each row of the table
    // needs a code of its own.
    std::map<ScanCode, std::string> by_scan;
    for (const auto& key : kKeyTable) {
        // The expected code is wrapped in an optional, so a name the program does not know fails
        // as a mismatch with nullopt and the loop goes on to the next row.
        EXPECT_EQ(code_to_scan_code(key.name), std::optional<ScanCode>(key.scan)) << key.name;
        by_scan[key.scan] = key.name;
    }
    // Two passes over 256 low bytes cover 512 codes: the 115 in the table must give their names
    // and the other 397 must give nothing.
    for (int extended = 0; extended < 2; ++extended) {
        for (int low = 0; low < 256; ++low) {
            // Joins the two arguments the lookup takes into the single form the table uses. Low
            // byte 0x1D becomes 0x01D, ControlLeft, in the first pass and 0x11D, ControlRight, in
            // the second, so a lookup that ignored the flag would fail.
            const auto scan = static_cast<ScanCode>(low | (extended != 0 ? kExtendedScanCode : 0));
            const auto expected = by_scan.find(scan);
            // The two branches need a common type, so the name is wrapped in an optional; nullopt
            // beside a plain string would not compile.
            EXPECT_EQ(scan_code_to_code(static_cast<std::uint8_t>(low), extended != 0),
                      expected == by_scan.end() ? std::nullopt : std::optional<std::string>(expected->second))
                << "scan code 0x" << std::hex << scan;
        }
    }
}

// Names match exactly or not at all: another letter case, a trailing space or an empty string is
// not corrected to a near key. NumpadEqual is the case to remember: macOS code 0x51 yields that
// name, yet it has no scan code, so a name from the legacy lookup need not lead to a key.
TEST(KeyCodes, UnknownNamesHaveNoScanCode) {
    for (const char* name : {"keya", "KEYA", "", "IntlBackslash", "ContextMenu", "NumpadEqual", "KeyA ", "Lang1"}) {
        EXPECT_EQ(code_to_scan_code(name), std::nullopt) << name;
    }
}

// Each legacy code alone gives its table's name, and every code outside the tables gives none.
TEST(KeyCodes, LegacyCodesAreTheTables) {
    // The range goes past 0xFF, so a lookup that kept just the low byte would fail: 0x141 would
    // come out as KeyA, the name of 0x41. Gaps inside the table, such as 0x10, must give nullopt
    // as well.
    for (std::uint32_t vk = 0; vk <= 0x1FF; ++vk) {
        const auto expected = kWindowsTable.find(vk);
        EXPECT_EQ(legacy_key_code_to_code(vk, std::nullopt),
                  expected == kWindowsTable.end() ? std::nullopt : std::optional<std::string>(expected->second))
            << "vk 0x" << std::hex << vk;
    }
    // The counter is wider than the 16-bit argument because a uint16_t can never exceed 0xFFFF: it
    // would wrap to 0 and the loop would not end. The casts below lose nothing, as the values stop
    // at 0xFFFF.
    for (std::uint32_t mac = 0; mac <= 0xFFFF; ++mac) {
        const auto expected = kMacTable.find(static_cast<std::uint16_t>(mac));
        // With the Windows code absent, no fallback can hide a missing macOS name. The two
        // numberings are unrelated: 0x08 is KeyC here and Backspace in the Windows table.
        EXPECT_EQ(legacy_key_code_to_code(std::nullopt, static_cast<std::uint16_t>(mac)),
                  expected == kMacTable.end() ? std::nullopt : std::optional<std::string>(expected->second))
            << "mac 0x" << std::hex << mac;
    }
}

// The Windows code counts only when the macOS code is absent or has no name. In the first case
// 0x42 alone would be KeyB, but macOS 0x00 is KeyA and decides. With 0x10 and 0x34 neither table
// has an entry, so the result is nullopt.
TEST(KeyCodes, MacCodeWinsWhenItHasAName) {
    struct Case {
        std::optional<std::uint32_t> vk;
        // Absent has to differ from zero, since 0x00 is a real macOS code.
        std::optional<std::uint16_t> mac;
        std::optional<std::string> expected;
    };
    // The nameless macOS codes are a gap inside the table (0x34), the first value after its last
    // entry (0x7F) and the top of the 16-bit range. 0x10041 ends in 0x0041, so a lookup that cut
    // it to 16 bits would answer KeyA instead of nothing.
    const Case cases[] = {
        {0x42, 0x00, "KeyA"},  // the macOS code wins when it has a name
        {0x41, 0x34, "KeyA"},  // a macOS code without a name falls back
        {0x41, 0x7F, "KeyA"},
        {0x41, 0xFFFF, "KeyA"},
        {0x10, 0x34, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {0x10041, std::nullopt, std::nullopt},  // the whole 32-bit value is compared
        {0x10041, 0x0C, "KeyQ"},
    };
    for (const auto& c : cases) {
        // Codes print in decimal here, so 0x41 reads as 65, and an absent code prints as 0, just
        // like macOS code 0x00.
        EXPECT_EQ(legacy_key_code_to_code(c.vk, c.mac), c.expected)
            << "vk " << c.vk.value_or(0) << " mac " << c.mac.value_or(0);
    }
}

}  // namespace
}  // namespace ostrelle::hotkey
