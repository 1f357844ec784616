/*
 * Builds TOML text by appending to one string, strictly in call order. Each typed method spells
 * its value as TOML and passes it to line, which writes key and value exactly as given, so keys
 * and table names must already be valid TOML. A header governs the key lines after it until the
 * next header, so top-level keys must be written before the first table call.
 */
#include "config/toml_writer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/quote.h"

namespace ostrelle::config {

std::string toml_float(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Digits are chosen for the double, not the float: 0.1f comes out as 0.10000000149011612.
    const double wide = value;
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), wide, std::chars_format::scientific);
    const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

    // "-d.ddde+XX" into its sign, digits and decimal exponent of the first digit.
    const bool negative = sci.front() == '-';
    const auto e_at = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    const auto exp_text = sci.substr(e_at + 1);
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);

    std::string out = negative ? "-" : "";
    if (exponent >= 0) {
        // 1.5e+02 has digits "15" and whole 3, so one zero is padded: "150.0". 1.25e+01 has "125"
        // and whole 2, so the point falls inside: "12.5".
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, whole) + "." + digits.substr(whole);
        }
    } else {
        // 3.125e-02 needs one zero after the point: "0.03125".
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
}

std::string toml_string(std::string_view text) {
    std::string out;
    base::append_quoted_string(out, text, true);
    return out;
}

void TomlWriter::line(std::string_view key, std::string_view value) {
    text_ += key;
    text_ += " = ";
    text_ += value;
    text_ += '\n';
}

void TomlWriter::boolean(std::string_view key, bool value) {
    line(key, value ? "true" : "false");
}
void TomlWriter::unsigned32(std::string_view key, std::uint32_t value) {
    line(key, fmt::format("{}", value));
}
void TomlWriter::signed32(std::string_view key, std::int32_t value) {
    line(key, fmt::format("{}", value));
}
void TomlWriter::float32(std::string_view key, float value) {
    line(key, toml_float(value));
}
void TomlWriter::string(std::string_view key, std::string_view value) {
    line(key, toml_string(value));
}

void TomlWriter::table(std::string_view dotted_name) {
    if (!text_.empty()) text_ += '\n';
    text_ += '[';
    text_ += dotted_name;
    text_ += "]\n";
}

}  // namespace ostrelle::config
