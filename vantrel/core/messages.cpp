/*
 * Turns a format and typed arguments into bounded text and shows it in a message box. The box
 * methods apply the suppression rule and then go through show, which formats and displays.
 * error_text prepares an error code as a string that callers pass on as a %s argument of another
 * message.
 */
#include "vantrel/core/messages.h"


namespace ostrelle::vantrel {

namespace {

// Takes digits from the lowest up and puts each in front, so 255 in base 16 gives "ff". Zero needs
// its own case because the loop would leave it empty.
std::u16string number_text(std::uint32_t value, int base) {
    if (value == 0) return u"0";
    std::u16string digits;
    while (value != 0) {
        const auto digit = static_cast<char16_t>(value % static_cast<std::uint32_t>(base));
        digits.insert(digits.begin(), static_cast<char16_t>(digit < 10 ? u'0' + digit : u'a' + digit - 10));
        value /= static_cast<std::uint32_t>(base);
    }
    return digits;
}

}  // namespace

// Arguments are used up in order. One of the wrong type is still consumed but writes nothing, so
// the later ones stay in step.
std::u16string format_message(std::u16string_view format, std::span<const FormatArg> arguments) {
    constexpr std::size_t kLimit = kMessageBuffer - 1;
    std::u16string out;
    std::size_t next = 0;
    const auto take = [&]() -> const FormatArg* { return next < arguments.size() ? &arguments[next++] : nullptr; };
    for (std::size_t i = 0; i < format.size() && out.size() < kLimit; ++i) {
        const char16_t c = format[i];
        // An ordinary character, or a percent sign at the very end with no conversion after it, is
        // copied.
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        char16_t spec = format[i + 1];
        bool alternate = false;
        std::size_t used = 2;
        // The mark changes only %x; "%#u" prints as "%u" does.
        if (spec == u'#' && i + 2 < format.size()) {
            alternate = true;
            spec = format[i + 2];
            used = 3;
        }
        std::u16string piece;
        bool known = true;
        if (spec == u'%') {
            piece = u"%";
        } else if (spec == u's') {
            if (const FormatArg* arg = take()) {
                if (const auto* text = std::get_if<std::u16string_view>(arg)) piece = std::u16string(*text);
            }
        } else if (spec == u'u' || spec == u'x') {
            if (const FormatArg* arg = take()) {
                if (const auto* number = std::get_if<std::uint32_t>(arg)) {
                    piece = number_text(*number, spec == u'u' ? 10 : 16);
                    // Zero gets no prefix, as with C's printf.
                    if (alternate && spec == u'x' && *number != 0) piece = u"0x" + piece;
                }
            }
        } else if (spec == u'c') {
            if (const FormatArg* arg = take()) {
                if (const auto* character = std::get_if<char16_t>(arg)) piece = std::u16string(1, *character);
            }
        } else {
            known = false;
        }
        if (!known) {
            // Only the percent sign is written and no argument is taken; the following characters
            // are copied on the next turns, so "%d" comes out as "%d".
            out += c;
            continue;
        }
        out += piece;
        // The loop's own increment covers the last character of the conversion.
        i += used - 1;
    }
    // The loop checks the limit only between pieces, so one long %s can overshoot it.
    if (out.size() > kLimit) out.resize(kLimit);
    return out;
}

void Messages::show(std::uint32_t style, std::u16string_view format, std::initializer_list<FormatArg> arguments) {
    const std::u16string text = format_message(format, std::span<const FormatArg>(arguments.begin(), arguments.size()));
    boxes_.message_box(text, kTitle, style);
}

void Messages::result_box(std::uint32_t style, std::u16string_view format, std::initializer_list<FormatArg> arguments) {
    // The caller decides about -q: run() tests the switches before it calls this.
    show(style, format, arguments);
}

void Messages::error_box(std::u16string_view format, std::initializer_list<FormatArg> arguments) {
    // Both conditions are needed, so a mistake in the command line is still shown when -e came
    // before it.
    if (command_line_parsed && no_error_boxes) return;
    show(setup::kMbOk | setup::kMbIconError, format, arguments);
}

void Messages::warn_box(std::u16string_view format, std::initializer_list<FormatArg> arguments) {
    if (command_line_parsed && no_error_boxes) return;
    show(setup::kMbOk | setup::kMbIconWarning, format, arguments);
}

std::u16string_view Messages::error_text(std::uint32_t code) {
    const FormatArg argument[] = {code};
    // Code 5 starts as "5 - " and 0x800F020B as "0x800f020b - ".
    error_text_ = format_message(code <= 0xFFFF ? u"%u - " : u"%#x - ", argument);
    // The prefix has at most 13 characters, so this can't go below zero, and the whole text stays
    // within the buffer.
    const std::size_t room = kMessageBuffer - 1 - error_text_.size();
    error_text_ += boxes_.system_message(code, room);
    if (!error_text_.empty() && error_text_.back() == u' ') error_text_.pop_back();
    // The view points into error_text_, so the next call changes what it shows. Use it within the
    // same message.
    return error_text_;
}

}  // namespace ostrelle::vantrel
