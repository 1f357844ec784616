// Reading config.toml text: accepted values, defaults, and the refusal of each kind of bad value.
#include <gtest/gtest.h>

#include <cmath>

#include "config/app_config_toml.h"

namespace ostrelle::config {
namespace {

using hotkey::HotkeyBinding;
using hotkey::HotkeyMode;
using hotkey::HotkeyModifiers;
using hotkey::KeyboardTrigger;
using hotkey::MouseButton;
using hotkey::MouseTrigger;

// The required keys, so that each case can add what it tests.
std::string file(std::string_view top, std::string_view tables = "") {
    return std::string("muted = false\n") + std::string(top) + "\n[selected_device]\ntype = \"Default\"\n" +
           std::string(tables);
}

// The reader's message: the last line of its framed text.
std::string reason(const tl::expected<AppConfig, std::string>& result) {
    // A config that was read gives a text that no case expects, so a file accepted by mistake
    // shows up as a plain mismatch.
    if (result) return "(read)";
    // The view points into the caller's result, which outlives this call, and the return below
    // copies the part that is kept.
    auto text = std::string_view(result.error());
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // The trailing newlines must be gone by now, or the search would find the last of them and
    // leave an empty message. A text of a single line has no newline to find and is returned
    // whole.
    const auto cut = text.rfind('\n');
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// The file holds muted = false and the Default device, which are also the values of a fresh
// AppConfig, so comparing whole records checks the default of every other key at once.
TEST(AppConfigReader, MissingKeysTakeDefaults) {
    // The text is a temporary that is gone after this statement, so the config compared below must
    // not refer back to it.
    const auto config = read_app_config(std::string_view(file("")));
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(*config, AppConfig{});
}

// One file that must be read. The check is a predicate rather than an expected record, because NaN
// equals nothing, not even itself, and because a case can then look at just the fields it is
// about.
struct Accepted {
    const char* name;
    std::string text;
    std::function<bool(const AppConfig&)> check;
};

// Shows what the reader takes without complaint: both ends of the integer ranges, numbers in other
// notations, tables with some keys left out, unknown keys, and the several shapes a device or a
// hotkey may have.
TEST(AppConfigReader, AcceptsValuesAsTheyAre) {
    // Cases that set their own selected_device spell out the whole file, since file() already
    // defines that table and a second definition is a syntax error. Floats are narrowed, not
    // range-checked: 1e39 is past the f32 maximum of about 3.4e38 and becomes infinity. In the
    // non-ASCII case the first quote after the letter is escaped, and of the four that follow the
    // last three close the string, so a scanner that stops too early would break on it.
    const Accepted cases[] = {
        {"u32 max", file("vad_gate_release_ms = 4294967295"),
         [](const AppConfig& c) { return c.vad_gate_release_ms == 4294967295u; }},
        {"u32 zero in hex", file("driver_buffer_target_frames = 0x0"),
         [](const AppConfig& c) { return c.driver_buffer_target_frames == 0; }},
        {"integer threshold", file("vad_gate_threshold = 2"),
         [](const AppConfig& c) { return c.vad_gate_threshold == 2.0f; }},
        {"threshold rounded to f32", file("vad_gate_threshold = 0.35"),
         [](const AppConfig& c) { return c.vad_gate_threshold == 0.35f; }},
        {"nan", file("software_output_level_percent = nan"),
         [](const AppConfig& c) { return std::isnan(c.software_output_level_percent); }},
        {"-inf", file("software_output_level_percent = -inf"),
         [](const AppConfig& c) { return c.software_output_level_percent == -INFINITY; }},
        {"beyond f32 becomes inf", file("vad_gate_threshold = 1e39"),
         [](const AppConfig& c) { return c.vad_gate_threshold == INFINITY; }},
        {"theme light", file("theme = \"light\""),
         [](const AppConfig& c) { return c.theme == ThemePreference::Light; }},
        {"unknown keys skipped",
         file("extra = [1, 2]\nnested = { a = { b = 1 } }", "[[unknown]]\nx = 1\n[[unknown]]\ny = 2\n"),
         [](const AppConfig& c) { return c == AppConfig{}; }},
        {"non-ASCII in strings and comments",
         file("# caf\xC3\xA9\nnote = \"\"\"\xC3\xA9\\\"\"\"\"\"  # \xC3\xA9\nlit = '''\xC3\xA9'''\nq = '\xC3\xA9'"),
         [](const AppConfig& c) { return c == AppConfig{}; }},
        {"known key in other case skipped", file("Muted = true\nNC_ENABLED = false"),
         [](const AppConfig& c) { return !c.muted && c.nc_enabled; }},
        {"specific empty id", "muted = true\nselected_device = { type = \"Specific\", value = \"\" }\n",
         [](const AppConfig& c) { return c.muted && c.selected_device == DeviceSelection::specific(""); }},
        {"value before type", "muted = false\n[selected_device]\nvalue = \"Mic\"\ntype = \"Specific\"\n",
         [](const AppConfig& c) { return c.selected_device == DeviceSelection::specific("Mic"); }},
        {"device extra key", "muted = false\n[selected_device]\ntype = \"None\"\nname = 4\n",
         [](const AppConfig& c) { return c.selected_device == DeviceSelection::none(); }},
        {"device array form", "muted = false\nselected_device = [\"Specific\", \"USB\"]\n",
         [](const AppConfig& c) { return c.selected_device == DeviceSelection::specific("USB"); }},
        {"widget locked only", file("", "[widget]\nlocked = true\n"),
         [](const AppConfig& c) {
             // The table is present but gives just one key, so enabled keeps its default of true
             // and the position stays unset.
             return c.widget == WidgetConfig{true, true, std::nullopt};
         }},
        {"widget position extremes", file("", "[widget.position]\nx = -2147483648\ny = 2147483647\n"),
         [](const AppConfig& c) {
             // These are the two ends of the i32 range. One step further, 2147483648, is among the
             // refused cases below.
             return c.widget.position == WidgetPosition{INT32_MIN, INT32_MAX};
         }},
        {"onboarding", file("", "[onboarding]\nversion_seen = 0\nresult = \"dismissed\"\nexited_at = \"not a date\"\n"),
         [](const AppConfig& c) {
             // The exit time is kept as plain text and not checked to be a date. A version of 0
             // and a dismissed result are both present, yet this record does not count as
             // finished.
             return c.onboarding == OnboardingConfig{0, OnboardingResult::Dismissed, "not a date"} &&
                    !c.onboarding.finished();
         }},
        {"empty hotkey table", file("", "[hotkey]\n"),
         [](const AppConfig& c) { return c.hotkey == hotkey::HotkeySettings{}; }},
        {"hotkey binding",
         file("",
              "[hotkey]\nmode = \"push_to_talk\"\nrelease_delay_ms = 99999\n"
              "[hotkey.binding.trigger]\ntype = \"mouse\"\nbutton = \"x1\"\n"
              "[hotkey.binding.modifiers]\nshift = true\n"),
         [](const AppConfig& c) {
             // The file has no enabled key, but it does have a binding, and the hotkey comes out
             // enabled, whereas an empty [hotkey] table leaves it off. The delay of 99999 is not
             // refused: it is brought down to the limit of 2000. Modifiers are listed as ctrl,
             // shift, alt, meta, so the second flag is shift.
             return c.hotkey ==
                    hotkey::HotkeySettings{true,
                                           HotkeyMode::PushToTalk,
                                           HotkeyBinding{MouseTrigger{MouseButton::X1}, {false, true, false, false}},
                                           2000,
                                           false,
                                           false};
         }},
        {"hotkey flat legacy", file("", "[hotkey]\nvk_code = 120\nctrl = true\nshift = true\n"),
         [](const AppConfig& c) {
             // The flat form has the key code and the modifiers directly in [hotkey], with no
             // binding table. Code 120 becomes the key F9, ctrl and shift fill the first two
             // flags, and the hotkey is switched on just as with a nested binding.
             return c.hotkey.enabled &&
                    c.hotkey.binding == HotkeyBinding{KeyboardTrigger{"F9"}, HotkeyModifiers{true, true, false, false}};
         }},
        {"hotkey inline trigger with mac codes",
         file("", "[hotkey.binding]\nmac_key_code = 1\ntrigger = { type = \"keyboard\", mac_key_code = 0 }\n"),
         [](const AppConfig& c) {
             // There are two codes here, 1 on the binding and 0 inside the trigger. The one on the
             // binding decides, and 1 gives KeyS. The trigger is an inline table, which must read
             // the same as one under its own header.
             return c.hotkey.binding == HotkeyBinding{KeyboardTrigger{"KeyS"}, {}};
         }},
        {"hotkey keyless trigger",
         file("", "[hotkey]\nenabled = true\n[hotkey.binding.trigger]\ntype = \"keyboard\"\nvk_code = 16\n"),
         [](const AppConfig& c) { return !c.hotkey.enabled && !c.hotkey.binding; }},
        {"hotkey unknown keys at every level",
         file("",
              "[hotkey]\nEnabled = false\nx = 1\n[hotkey.binding]\ny = 2\n[hotkey.binding.trigger]\ntype = "
              "\"keyboard\"\n"
              "code = \"KeyA\"\nz = [3]\n[hotkey.binding.modifiers]\nw = {}\n"),
         [](const AppConfig& c) {
             // `Enabled` with a capital is an unknown key, so its false is skipped and the binding
             // switches the hotkey on. The case before is the reverse: enabled = true is dropped
             // to false when the trigger's code yields no key, so a hotkey is not left on without
             // a binding.
             return c.hotkey.enabled && c.hotkey.binding == HotkeyBinding{KeyboardTrigger{"KeyA"}, {}};
         }},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure reported in this pass of the loop, since the line
        // number is the same for all of them.
        SCOPED_TRACE(c.name);
        const auto config = read_app_config(std::string_view(c.text));
        // This has to be an assertion that ends the test, because the next line dereferences the
        // config. A failed check there lets the remaining cases run.
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_TRUE(c.check(*config));
    }
}

// One file that must be refused, with the last line of the error. The place of the error is left
// out, so a case can change its layout without a new expected text.
struct Refused {
    const char* name;
    std::string text;
    const char* reason;
};

// Range and type are refused differently: 4294967296 is an integer outside u32 and so an invalid
// value, while 300.0 is an invalid type although it is whole. Nothing is converted to fit: "true"
// and 1 are no booleans and "0.5" is no float, although an integer is taken for a float in the
// accepted cases. Names are compared exactly, so a capital or a trailing blank makes an unknown
// variant.
TEST(AppConfigReader, RefusesWithTheReadersMessage) {
    // When both required keys are absent, selected_device is the one named. A device is a type
    // with an optional value: None and Default refuse a value, even an empty string, and Specific
    // needs one. The array form takes exactly the type and the value, so ["Default"] is refused
    // for its length of 1 although the name is valid. A date-time in place of the device is
    // reported as a missing `type`, not as a wrong type. An empty position names x first, and one
    // with x alone names y.
    const Refused cases[] = {
        {"empty file", "", "missing field `selected_device`"},
        {"no muted", "[selected_device]\ntype = \"Specific\"\nvalue = \"Mic\"\n", "missing field `muted`"},
        {"neither required key", "nc_enabled = true\n", "missing field `selected_device`"},
        {"u32 -1", file("vad_gate_release_ms = -1"), "invalid value: integer `-1`, expected u32"},
        {"u32 2^32", file("vad_gate_release_ms = 4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"u32 float", file("vad_gate_release_ms = 300.0"), "invalid type: floating point `300.0`, expected u32"},
        {"bool as string", file("nc_enabled = \"true\""), "invalid type: string \"true\", expected a boolean"},
        {"bool as integer", file("nc_enabled = 1"), "invalid type: integer `1`, expected a boolean"},
        {"f32 as string", file("vad_gate_threshold = \"0.5\""), "invalid type: string \"0.5\", expected f32"},
        {"text as integer", file("autostart_reconciliation_version = 3"),
         "invalid type: integer `3`, expected a string"},
        {"theme case", file("theme = \"Dark\""), "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
        {"theme integer", file("theme = 1"), "wanted string or table"},
        {"device bare string", "muted = false\nselected_device = \"Default\"\n",
         "invalid type: string \"Default\", expected adjacently tagged enum DeviceSelection"},
        {"device lower case", "muted = false\n[selected_device]\ntype = \"default\"\n",
         "unknown variant `default`, expected one of `None`, `Default`, `Specific`"},
        {"device trailing blank", "muted = false\n[selected_device]\ntype = \"Specific \"\nvalue = \"x\"\n",
         "unknown variant `Specific `, expected one of `None`, `Default`, `Specific`"},
        {"device type integer", "muted = false\n[selected_device]\ntype = 2\n", "wanted string or table"},
        {"device no type", "muted = false\n[selected_device]\nvalue = \"x\"\n", "missing field `type`"},
        {"device date-time", "muted = false\nselected_device = 1979-05-27T07:32:00Z\n", "missing field `type`"},
        {"default with empty value", "muted = false\n[selected_device]\ntype = \"Default\"\nvalue = \"\"\n",
         "invalid type: string \"\", expected unit variant DeviceSelection::Default"},
        {"none with value", "muted = false\n[selected_device]\ntype = \"None\"\nvalue = 1\n",
         "invalid type: integer `1`, expected unit variant DeviceSelection::None"},
        {"specific without value", "muted = false\n[selected_device]\ntype = \"Specific\"\n", "missing field `value`"},
        {"specific integer value", "muted = false\n[selected_device]\ntype = \"Specific\"\nvalue = 5\n",
         "invalid type: integer `5`, expected a string"},
        {"device empty array", "muted = false\nselected_device = []\n",
         "invalid length 0, expected adjacently tagged enum DeviceSelection"},
        {"device one-element array", "muted = false\nselected_device = [\"Default\"]\n",
         "invalid length 1, expected adjacently tagged enum DeviceSelection"},
        {"device array tag integer", "muted = false\nselected_device = [1, \"x\"]\n",
         "invalid type: integer `1`, expected variant identifier"},
        {"device array default", "muted = false\nselected_device = [\"Default\", \"x\"]\n",
         "invalid type: string \"x\", expected unit variant DeviceSelection::Default"},
        {"position x only", file("", "[widget.position]\nx = 1\n"), "missing field `y`"},
        {"position empty", file("", "[widget.position]\n"), "missing field `x`"},
        {"position past i32", file("", "[widget.position]\nx = 2147483648\ny = 0\n"),
         "invalid value: integer `2147483648`, expected i32"},
        {"position float", file("", "[widget.position]\nx = 1.0\ny = 0\n"),
         "invalid type: floating point `1.0`, expected i32"},
        {"widget not a table", file("widget = true"), "invalid type: boolean `true`, expected struct WidgetConfig"},
        {"widget as array", file("widget = [true]"), "invalid type: sequence, expected struct WidgetConfig"},
        {"version_seen -1", file("", "[onboarding]\nversion_seen = -1\n"), "invalid value: integer `-1`, expected u32"},
        {"result case", file("", "[onboarding]\nresult = \"Dismissed\"\n"),
         "unknown variant `Dismissed`, expected `completed` or `dismissed`"},
        {"exited_at date-time", file("", "[onboarding]\nexited_at = 2024-01-01T00:00:00Z\n"),
         "invalid type: date-time `2024-01-01T00:00:00Z`, expected a string"},
        {"hotkey mode case", file("", "[hotkey]\nmode = \"PushToTalk\"\n"),
         "unknown variant `PushToTalk`, expected one of `toggle_mute`, `push_to_talk`, `push_to_mute`"},
        {"hotkey delay negative", file("", "[hotkey]\nrelease_delay_ms = -1\n"),
         "invalid value: integer `-1`, expected u32"},
        {"hotkey delay fraction", file("", "[hotkey]\nrelease_delay_ms = 150.5\n"),
         "invalid type: floating point `150.5`, expected u32"},
        {"hotkey trigger type", file("", "[hotkey.binding.trigger]\ntype = \"pen\"\n"),
         "unknown variant `pen`, expected `keyboard` or `mouse`"},
        {"hotkey trigger without type", file("", "[hotkey.binding.trigger]\ncode = \"KeyA\"\n"),
         "missing field `type`"},
        {"hotkey binding without trigger", file("", "[hotkey.binding.modifiers]\nctrl = true\n"),
         "missing field `trigger`"},
        {"hotkey mouse without button", file("", "[hotkey.binding.trigger]\ntype = \"mouse\"\n"),
         "missing field `button`"},
        {"hotkey button", file("", "[hotkey.binding.trigger]\ntype = \"mouse\"\nbutton = \"X1\"\n"),
         "unknown variant `X1`, expected one of `middle`, `x1`, `x2`"},
        {"hotkey mac code past u16",
         file("", "[hotkey.binding]\nmac_key_code = 70000\ntrigger = { type = \"keyboard\" }\n"),
         "invalid value: integer `70000`, expected u16"},
        {"hotkey vk past u32", file("", "[hotkey]\nvk_code = 4294967296\n"),
         "invalid value: integer `4294967296`, expected u32"},
        {"hotkey modifier string",
         file("",
              "[hotkey.binding.modifiers]\nctrl = \"yes\"\n[hotkey.binding.trigger]\ntype = \"mouse\"\nbutton = "
              "\"x1\"\n"),
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A mismatch does not end the loop, so one run lists every case whose message has changed.
        // The file's text is printed with it.
        EXPECT_EQ(reason(read_app_config(std::string_view(c.text))), c.reason) << c.text;
    }
}

// The first refused value in file order is the one reported, whatever the keys' names.
TEST(AppConfigReader, FirstRefusalInFileOrderWins) {
    // zeta is unknown and skipped, so the -1 is the first bad value. By name, and in the order the
    // writer lays the keys out, nc_enabled would come first, so a reader that walks the keys in
    // either of those orders fails here.
    EXPECT_EQ(reason(read_app_config(std::string_view(file("zeta = 1\nvad_gate_release_ms = -1\nnc_enabled = 2")))),
              "invalid value: integer `-1`, expected u32");
    // The same two bad values the other way round, which rules out a reader that simply checks one
    // of the keys ahead of the other.
    EXPECT_EQ(reason(read_app_config(std::string_view(file("nc_enabled = 2\nvad_gate_release_ms = -1")))),
              "invalid type: integer `2`, expected a boolean");
    // A refused value is reported before a missing required key.
    EXPECT_EQ(reason(read_app_config(std::string_view("theme = \"x\"\n"))),
              "unknown variant `x`, expected one of `system`, `light`, `dark`");
}

// These texts break TOML itself: a key or table defined twice, a string or header left open, an
// integer one past the i64 maximum, control characters, malformed headers, and non-ASCII bytes in
// bare keys, after numbers or after a backslash.
TEST(AppConfigReader, SyntaxErrorsComeFromTheTomlReader) {
    for (const char* text :
         {"muted = false\nmuted = true\n", "[widget]\n[widget]\n", "muted = \"open\n", "[bad\n",
          "x = 9223372036854775808\n", "muted = false\n[\x19]\n", "# bell \x07\n", "muted = false\n[\\widget]\n",
          "[[ {a]]\n", "[[[a]]]\n", "[ [a]]\n", "a = [\n  [\\x],\n]\n", "muted = false\nx = 1\xC3\xA9\n",
          "muted = false\nx = 2ms'o\xEF\xBB\xB5\n", "muted = false\nx = { y = 2m{'o\xEF\xBB\xB5 }\n",
          "s = \"\"\"a \\ \xC9\x86\"\"\"\n", "\xC3\xA9 = 1\n", "s = \"\"\"a\\\xC3\xA9\"\"\"\n"}) {
        // The view is measured up to the first NUL, so a text added to this list must not contain
        // one.
        const auto result = read_app_config(std::string_view(text));
        ASSERT_FALSE(result.has_value()) << text;
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test. The rest of the message differs from case to case and is not pinned.
        EXPECT_EQ(result.error().rfind("TOML parse error", 0), 0u) << result.error();
    }
}

// What Windows editors and hostile users write: a byte-order mark is taken, and a table nested
// thousands deep is a syntax error (so the store backs the file up) rather than a stack overflow.
TEST(AppConfigReader, ByteOrderMarkIsTakenAndDeepNestingRefused) {
    // If the mark were taken as part of the first key, `muted` would be missing and the read would
    // fail.
    const auto marked = read_app_config(std::string_view("\xEF\xBB\xBF" + file("theme = \"dark\"")));
    ASSERT_TRUE(marked.has_value()) << marked.error();
    EXPECT_EQ(marked->theme, ThemePreference::Dark);
    // Just one mark is taken. A second or third is ordinary text in front of the first key and
    // makes the file unreadable.
    for (const std::string marks : {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"}) {
        // The marks are invisible when printed, so the failure shows their length, 6 or 9 bytes.
        EXPECT_FALSE(read_app_config(std::string_view(marks + file("theme = \"dark\""))).has_value()) << marks.size();
    }

    std::string header = "[a";
    // The first part is already in place, so starting at 1 gives a header of 2000 parts, far
    // beyond the limit of 256.
    for (int i = 1; i < 2000; ++i) header += ".a";
    const auto deep = read_app_config(std::string_view(file("", header + "]\n")));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().rfind("TOML parse error at line 5, column ", 0), 0u) << deep.error().substr(0, 80);
    EXPECT_EQ(reason(deep), "tables and arrays may not nest deeper than 256 levels");
}

// The one test of the whole framed text; the others look at its first words or its last line.
TEST(AppConfigReader, FramesRefusalsWithTheirPlace) {
    const auto result = read_app_config(std::string_view(file("vad_gate_release_ms = -1")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "TOML parse error at line 2, column 23\n"
              "  |\n"
              "2 | vad_gate_release_ms = -1\n"
              "  |                       ^^\n"
              "invalid value: integer `-1`, expected u32\n");
}

}  // namespace
}  // namespace ostrelle::config
