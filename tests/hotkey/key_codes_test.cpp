#include "hotkey/key_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrelle::hotkey {
namespace {

// Every (low byte, extended) pair that names a key must map back to the same scan code, and no two
// pairs may share a name: the two lookups are exact inverses.
TEST(KeyCodes, ScanCodeLookupsAreExactInverses) {
    std::set<std::string> names;
    for (int extended = 0; extended < 2; ++extended) {
        for (int low = 0; low < 256; ++low) {
            const auto name = scan_code_to_code(static_cast<std::uint8_t>(low), extended != 0);
            if (!name) continue;
            EXPECT_TRUE(names.insert(*name).second) << *name << " named twice";
            const auto scan = code_to_scan_code(*name);
            ASSERT_TRUE(scan.has_value()) << *name;
            EXPECT_EQ(*scan, static_cast<ScanCode>(low | (extended != 0 ? kExtendedScanCode : 0))) << *name;
        }
    }
    EXPECT_EQ(names.size(), 115u);
}

TEST(KeyCodes, KnownScanCodes) {
    struct Case {
        const char* name;
        ScanCode scan;
    };
    const Case cases[] = {
        {"Escape", 0x01},
        {"Digit0", 0x0B},
        {"KeyQ", 0x10},
        {"Enter", 0x1C},
        {"KeyA", 0x1E},
        {"ShiftLeft", 0x2A},
        {"NumpadMultiply", 0x37},
        {"F10", 0x44},
        {"Pause", 0x45},
        {"NumLock", 0x145},
        {"NumpadDecimal", 0x53},
        {"F11", 0x57},
        {"F13", 0x64},
        {"F23", 0x6E},
        {"F24", 0x76},
        {"NumpadEnter", 0x11C},
        {"ControlRight", 0x11D},
        {"NumpadDivide", 0x135},
        {"PrintScreen", 0x137},
        {"AltRight", 0x138},
        {"ArrowLeft", 0x14B},
        {"ArrowRight", 0x14D},
        {"Delete", 0x153},
        {"MetaRight", 0x15C},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_to_scan_code(c.name), std::optional<ScanCode>(c.scan)) << c.name;
        EXPECT_EQ(scan_code_to_code(static_cast<std::uint8_t>(c.scan & 0xFF), (c.scan & kExtendedScanCode) != 0),
                  std::optional<std::string>(c.name))
            << c.name;
    }
}

TEST(KeyCodes, UnknownNamesAndPairsHaveNoCode) {
    for (const char* name : {"keya", "KEYA", "", "IntlBackslash", "ContextMenu", "NumpadEqual", "KeyA "}) {
        EXPECT_EQ(code_to_scan_code(name), std::nullopt) << name;
    }
    EXPECT_EQ(scan_code_to_code(0x00, false), std::nullopt);
    EXPECT_EQ(scan_code_to_code(0x54, false), std::nullopt);
    EXPECT_EQ(scan_code_to_code(0x01, true), std::nullopt);
    EXPECT_EQ(scan_code_to_code(0x5B, false), std::nullopt);
}

TEST(KeyCodes, LegacyKeyCodes) {
    struct Case {
        std::optional<std::uint32_t> vk;
        std::optional<std::uint16_t> mac;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {120, std::nullopt, "F9"},
        {0x42, 0x00, "KeyA"},  // the macOS code wins when it has a name
        {0x41, 0x34, "KeyA"},  // a macOS code without a name falls back
        {0x41, 0x7F, "KeyA"},
        {0x41, 0xFFFF, "KeyA"},
        {0x10, std::nullopt, std::nullopt},  // Shift
        {std::nullopt, std::nullopt, std::nullopt},
        {0x10041, std::nullopt, std::nullopt},  // the whole 32-bit value is compared
        {std::nullopt, 0x51, "NumpadEqual"},
        {std::nullopt, 0x0A, std::nullopt},
        {std::nullopt, 0x5A, std::nullopt},
        {0x0D, std::nullopt, "Enter"},
        {0x13, std::nullopt, "Pause"},
        {0x2C, std::nullopt, "PrintScreen"},
        {0x30, std::nullopt, "Digit0"},
        {0x5A, std::nullopt, "KeyZ"},
        {0x5B, std::nullopt, std::nullopt},
        {0x69, std::nullopt, "Numpad9"},
        {0x6C, std::nullopt, std::nullopt},
        {0x87, std::nullopt, "F24"},
        {0x91, std::nullopt, "ScrollLock"},
        {0xC0, std::nullopt, "Backquote"},
        {0xDE, std::nullopt, "Quote"},
        {0xE2, std::nullopt, std::nullopt},
        {std::nullopt, 0x17, "Digit5"},
        {std::nullopt, 0x1D, "Digit0"},
        {std::nullopt, 0x47, "NumLock"},
        {std::nullopt, 0x5C, "Numpad9"},
        {std::nullopt, 0x63, "F3"},
        {std::nullopt, 0x71, "F15"},
        {std::nullopt, 0x7A, "F1"},
        {std::nullopt, 0x7E, "ArrowUp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(legacy_key_code_to_code(c.vk, c.mac), c.expected)
            << "vk " << c.vk.value_or(0) << " mac " << c.mac.value_or(0);
    }
}

// Every name the legacy tables give must be a name the program knows, NumpadEqual aside (it has
// no scan code and is stored but never fires).
TEST(KeyCodes, LegacyTablesOnlyGiveKnownNames) {
    for (std::uint32_t vk = 0; vk < 256; ++vk) {
        if (auto name = legacy_key_code_to_code(vk, std::nullopt)) {
            EXPECT_TRUE(code_to_scan_code(*name).has_value()) << "vk " << vk << " " << *name;
        }
    }
    for (std::uint32_t mac = 0; mac < 0x7F; ++mac) {
        auto name = legacy_key_code_to_code(std::nullopt, static_cast<std::uint16_t>(mac));
        if (name && *name != "NumpadEqual") {
            EXPECT_TRUE(code_to_scan_code(*name).has_value()) << "mac " << mac << " " << *name;
        }
    }
}

}  // namespace
}  // namespace ostrelle::hotkey
