// The settings file's own TOML writer: plain key lines and standard table headers, in the order the
// caller gives them. The layout is fixed by the file format, so no general-purpose writer is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelle::config {

// A 32-bit float widened to 64 bits, in plain decimal with the fewest digits that read back to that
// 64-bit value, ".0" added to whole numbers; nan, inf and -inf in TOML's spelling.
std::string toml_float(float value);

// A TOML basic string with escapes. The text must be valid UTF-8.
std::string toml_string(std::string_view text);

class TomlWriter {
public:
    void boolean(std::string_view key, bool value);
    void unsigned32(std::string_view key, std::uint32_t value);
    void signed32(std::string_view key, std::int32_t value);
    void float32(std::string_view key, float value);
    void string(std::string_view key, std::string_view value);
    // An empty line, then "[name]"; later values belong to this table.
    void table(std::string_view dotted_name);

    const std::string& text() const { return text_; }

private:
    void line(std::string_view key, std::string_view value);
    std::string text_;
};

}  // namespace ostrelle::config
