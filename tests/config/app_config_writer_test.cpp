// Writing config.toml: the fixed layout, the float format, and a randomised write-read round trip.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "config/app_config_toml.h"
#include "config/toml_writer.h"

namespace ostrelle::config {
namespace {

// One comparison of the whole text pins the order of keys and tables, the blank line before each
// table and the notation of values. Optional values that are unset leave no key at all: there is
// no autostart version, hotkey binding or widget position, and [onboarding] is a bare header. The
// plain keys have to come before the first header, or they would be read as part of that table.
TEST(AppConfigWriter, DefaultFileByteForByte) {
    const auto text = write_app_config(AppConfig{});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "muted = false\n"
              "nc_enabled = true\n"
              "vad_enabled = false\n"
              "vad_gate_enabled = true\n"
              "vad_gate_threshold = 0.5\n"
              "vad_gate_release_ms = 300\n"
              "driver_buffer_target_frames = 480\n"
              "software_output_level_percent = 100.0\n"
              "start_on_boot = false\n"
              "start_minimized = false\n"
              "tray_notified = false\n"
              "theme = \"system\"\n"
              "\n"
              "[selected_device]\n"
              "type = \"Default\"\n"
              "\n"
              "[hotkey]\n"
              "enabled = false\n"
              "mode = \"toggle_mute\"\n"
              "release_delay_ms = 150\n"
              "suppress_input = false\n"
              "sound_feedback = false\n"
              "\n"
              "[widget]\n"
              "enabled = true\n"
              "locked = false\n"
              "\n"
              "[onboarding]\n");
}

// Sets optional values to show where they land: the autostart version goes between the two start
// keys, not at the end, and the position becomes a table of its own after [widget].
TEST(AppConfigWriter, NestedRecordsAndOptionalKeys) {
    AppConfig config;
    // The quotes, the backslash and the newline must be escaped in the file, or the string would
    // end early or span two lines.
    config.selected_device = DeviceSelection::specific("Mic \"USB\"\\1\n");
    config.autostart_reconciliation_version = "3.3.0";
    config.hotkey.enabled = true;
    // The flags stand for ctrl, shift, alt and meta in that order. The trigger and modifiers get
    // their own headers, and no bare [hotkey.binding] is written, since TOML creates the parent
    // table from the longer names.
    config.hotkey.binding = hotkey::HotkeyBinding{hotkey::KeyboardTrigger{"F9"}, {true, false, false, true}};
    config.widget.position = WidgetPosition{10, -20};
    // With just the result set, the other two onboarding keys stay out of the file.
    config.onboarding.result = OnboardingResult::Completed;
    const auto text = write_app_config(config);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "muted = false\n"
              "nc_enabled = true\n"
              "vad_enabled = false\n"
              "vad_gate_enabled = true\n"
              "vad_gate_threshold = 0.5\n"
              "vad_gate_release_ms = 300\n"
              "driver_buffer_target_frames = 480\n"
              "software_output_level_percent = 100.0\n"
              "start_on_boot = false\n"
              "autostart_reconciliation_version = \"3.3.0\"\n"
              "start_minimized = false\n"
              "tray_notified = false\n"
              "theme = \"system\"\n"
              "\n"
              "[selected_device]\n"
              "type = \"Specific\"\n"
              "value = \"Mic \\\"USB\\\"\\\\1\\n\"\n"
              "\n"
              "[hotkey]\n"
              "enabled = true\n"
              "mode = \"toggle_mute\"\n"
              "release_delay_ms = 150\n"
              "suppress_input = false\n"
              "sound_feedback = false\n"
              "\n"
              "[hotkey.binding.trigger]\n"
              "type = \"keyboard\"\n"
              "code = \"F9\"\n"
              "\n"
              "[hotkey.binding.modifiers]\n"
              "ctrl = true\n"
              "shift = false\n"
              "alt = false\n"
              "meta = true\n"
              "\n"
              "[widget]\n"
              "enabled = true\n"
              "locked = false\n"
              "\n"
              "[widget.position]\n"
              "x = 10\n"
              "y = -20\n"
              "\n"
              "[onboarding]\n"
              "result = \"completed\"\n");
}

// The digits are those of the float widened to a double, so 0.35f prints as 0.3499999940395355,
// which narrows back to the same float. No exponent is used, however long the number gets, and a
// whole number keeps its ".0" because TOML would otherwise read an integer. The sign of zero is
// kept.
TEST(AppConfigWriter, FloatFormat) {
    const std::pair<float, const char*> cases[] = {
        {0.5f, "0.5"},
        {100.0f, "100.0"},
        {2.0f, "2.0"},
        {0.35f, "0.3499999940395355"},
        {-0.0f, "-0.0"},
        {0.0f, "0.0"},
        {1e30f, "1000000015047466200000000000000.0"},
        {std::numeric_limits<float>::max(), "340282346638528860000000000000000000000.0"},
        {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001401298464324817"},
        {1.5e-7f, "0.0000001500000053056283"},
        {-12.25f, "-12.25"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(toml_float(value), text) << value;
}

TEST(AppConfigWriter, TextThatIsNotUtf8CannotBeWritten) {
    AppConfig config;
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and cannot continue it.
    // The writer returns no text rather than altering the name.
    config.selected_device = DeviceSelection::specific("\xC3\x28");
    EXPECT_FALSE(write_app_config(config).has_value());
}

// Plain == is wrong in both directions here: NaN differs from itself, and 0.0 equals -0.0. Any two
// NaNs match, because the file says just "nan" and cannot carry their bits.
bool same_float(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Equal as records, floats compared by bits (NaN matching NaN) so that -0.0 and rounding show.
::testing::AssertionResult same_config(AppConfig a, AppConfig b) {
    if (!same_float(a.vad_gate_threshold, b.vad_gate_threshold) ||
        !same_float(a.software_output_level_percent, b.software_output_level_percent)) {
        return ::testing::AssertionFailure() << "floats differ";
    }
    // The floats have been compared by now, so both copies are set to 0. Otherwise a NaN would
    // make equal records differ below. This is why the records are taken by value.
    a.vad_gate_threshold = b.vad_gate_threshold = 0;
    a.software_output_level_percent = b.software_output_level_percent = 0;
    if (a == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "records differ";
}

// Makes random configs that must survive a write and a read. It therefore stays within what the
// reader leaves unchanged: valid UTF-8, a hotkey enabled with a binding only, and a delay of at
// most 2000. All draws come from one engine, so adding or moving a draw changes every record after
// it for the same seed.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    bool coin() { return pick(2) == 0; }
    // Gives 0 to n - 1. The bounds include both ends, and n must be at least 1, since 0 - 1 wraps
    // to the largest size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint32_t u32() {
        const std::uint32_t edges[] = {0, 1, 150, 2000, 2147483647u, 2147483648u, 4294967295u};
        // Half of the draws are edge values, which random 32-bit numbers would hardly ever hit.
        return coin() ? edges[pick(std::size(edges))] : static_cast<std::uint32_t>(rng_());
    }
    // The unsigned edges serve here too: 2147483648 becomes the smallest i32 and 4294967295
    // becomes -1.
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    float f32() {
        const float edges[] = {0.0f,
                               -0.0f,
                               0.35f,
                               1e-45f,
                               3.4028235e38f,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
        if (coin()) return edges[pick(std::size(edges))];
        float value;
        // Random bits reach subnormals, huge values and NaNs, which a distribution over a range
        // would miss. They are copied byte by byte, since reading an integer through a float
        // pointer is undefined.
        const std::uint32_t bits = static_cast<std::uint32_t>(rng_());
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // UTF-8 text mixing ASCII, escapes, control characters and multi-byte letters.
    std::string text() {
        // Each piece is complete UTF-8, so any joining of them is valid and the writer accepts it.
        // The last piece is a backslash followed by u0041, which must come back as those six
        // characters and not as the letter A.
        static const char* const pieces[] = {"a",
                                             "Mic",
                                             " ",
                                             "\"",
                                             "\\",
                                             "\n",
                                             "\r",
                                             "\t",
                                             "\b",
                                             "\f",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "'",
                                             "#",
                                             "=",
                                             "[",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x8E\xA4",
                                             "\xE3\x83\x9E\xE3\x82\xA4\xE3\x82\xAF",
                                             "\\u0041"};
        std::string out;
        // Takes 0 to 7 pieces, so the empty string occurs as well.
        for (std::size_t n = pick(8); n > 0; --n) out += pieces[pick(std::size(pieces))];
        // A NUL cannot be one of the pieces, because a C string ends there, so it is added
        // separately with an explicit length.
        if (pick(10) == 0) out += std::string(1, '\0');
        return out;
    }

    AppConfig config() {
        AppConfig c;
        switch (pick(3)) {
            case 0:
                c.selected_device = DeviceSelection::none();
                break;
            case 1:
                c.selected_device = DeviceSelection::default_input();
                break;
            default:
                c.selected_device = DeviceSelection::specific(text());
        }
        c.muted = coin();
        c.nc_enabled = coin();
        c.vad_enabled = coin();
        c.vad_gate_enabled = coin();
        c.vad_gate_threshold = f32();
        c.vad_gate_release_ms = u32();
        c.driver_buffer_target_frames = u32();
        c.software_output_level_percent = f32();
        // The cast needs the bound to match the number of modes. The button, theme and result
        // below depend on theirs in the same way.
        c.hotkey.mode = static_cast<hotkey::HotkeyMode>(pick(3));
        // Enabled is drawn only together with a binding. The reader switches off a hotkey that has
        // no key, so enabled without a binding would not come back the same.
        if (coin()) {
            hotkey::HotkeyBinding binding;
            if (coin()) {
                binding.trigger = hotkey::KeyboardTrigger{text()};
            } else {
                binding.trigger = hotkey::MouseTrigger{static_cast<hotkey::MouseButton>(pick(3))};
            }
            // A braced list is evaluated from left to right, so the same seed gives the same
            // flags.
            binding.modifiers = {coin(), coin(), coin(), coin()};
            c.hotkey.binding = binding;
            c.hotkey.enabled = coin();
        }
        // Covers 0 to 2000 inclusive. Anything larger would be lowered to 2000 on reading and fail
        // the comparison.
        c.hotkey.release_delay_ms = static_cast<std::uint32_t>(pick(2001));
        c.hotkey.suppress_input = coin();
        c.hotkey.sound_feedback = coin();
        c.start_on_boot = coin();
        if (coin()) c.autostart_reconciliation_version = text();
        c.start_minimized = coin();
        c.tray_notified = coin();
        c.theme = static_cast<ThemePreference>(pick(3));
        c.widget.enabled = coin();
        c.widget.locked = coin();
        if (coin()) c.widget.position = WidgetPosition{i32(), i32()};
        if (coin()) c.onboarding.version_seen = u32();
        if (coin()) c.onboarding.result = static_cast<OnboardingResult>(pick(2));
        if (coin()) c.onboarding.exited_at = text();
        return c;
    }

private:
    std::mt19937 rng_;
};

TEST(AppConfigWriter, RandomRecordsReadBackUnchanged) {
    // Every run tries new records. The seed is printed on failure, and putting it here in place of
    // the random one repeats that run.
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Generator generate(seed);
    for (int i = 0; i < 2000; ++i) {
        const AppConfig original = generate.config();
        const auto text = write_app_config(original);
        ASSERT_TRUE(text.has_value());
        const auto read = read_app_config(std::string_view(*text));
        // A file that cannot be read back is printed in full after the error, so its line and
        // column can be looked up.
        ASSERT_TRUE(read.has_value()) << read.error() << "\n" << *text;
        // Plain == would fail on a NaN and miss a lost minus sign on zero. The first difference
        // ends the test, so just one file is printed.
        ASSERT_TRUE(same_config(*read, original)) << *text;
    }
}

}  // namespace
}  // namespace ostrelle::config
