// vantrel's message boxes: a bounded printf-style formatter, the suppression switches, and error
// codes rendered as text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "setup_common/boxes.h"

namespace ostrelle::vantrel {

// One argument of a format: %s takes text, %u, %x and %#x a number, %c a character.
using FormatArg = std::variant<std::u16string_view, std::uint32_t, char16_t>;

inline constexpr std::size_t kMessageBuffer = 512;  // characters with the NUL

// The conversions %s, %u, %x, %#x, %c and %%; the result holds at most 511 characters (the rest is
// cut). A conversion without a matching argument writes nothing.
std::u16string format_message(std::u16string_view format, std::span<const FormatArg> arguments);

class Messages {
public:
    explicit Messages(setup::Boxes& boxes) : boxes_(boxes) {}

    // The switches and the point after which -e counts.
    bool no_info_boxes = false;
    bool no_error_boxes = false;
    bool command_line_parsed = false;

    // Always shown.
    void result_box(std::uint32_t style, std::u16string_view format, std::initializer_list<FormatArg> arguments);
    // Error icon; silenced by -e once the command line is parsed.
    void error_box(std::u16string_view format, std::initializer_list<FormatArg> arguments);
    // Warning icon; the same rule.
    void warn_box(std::u16string_view format, std::initializer_list<FormatArg> arguments);

    // "<code> - <system text>" (hexadecimal with 0x when the upper 16 bits are used); valid until
    // the next call.
    std::u16string_view error_text(std::uint32_t code);

    setup::Boxes& boxes() { return boxes_; }

private:
    void show(std::uint32_t style, std::u16string_view format, std::initializer_list<FormatArg> arguments);

    setup::Boxes& boxes_;
    std::u16string error_text_;
};

inline constexpr std::u16string_view kTitle = u"vantrel";

}  // namespace ostrelle::vantrel
