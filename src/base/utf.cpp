/*
 * Converts between UTF-8, UTF-16 and UTF-32 and checks UTF-8. decode_utf8_step and
 * decode_utf16_step read one code point or one fault at a position and never return a length of 0,
 * so the loops over them move forward even on bad input. The strict functions stop at the first
 * fault with an error that gives its position, while the lossy ones write U+FFFD for it and go on
 * after its length. append_utf8 and append_utf16 do the encoding and expect a valid code point.
 */
#include "base/utf.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace ostrelle::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// interrupted means that a byte which cannot continue the sequence came too early, truncated that
// the text ended first; more input could complete only the latter.
enum class Utf8Fault {
    none,
    unexpected_continuation,
    overlong,
    surrogate,
    above_max,
    invalid_byte,
    interrupted,
    truncated,
};

const char* describe(Utf8Fault fault) {
    switch (fault) {
        case Utf8Fault::none:
            break;
        case Utf8Fault::unexpected_continuation:
            return "unexpected continuation byte";
        case Utf8Fault::overlong:
            return "overlong encoding";
        case Utf8Fault::surrogate:
            return "encoded surrogate";
        case Utf8Fault::above_max:
            return "code point above U+10FFFF";
        case Utf8Fault::invalid_byte:
            return "byte that never occurs in UTF-8";
        case Utf8Fault::interrupted:
            return "incomplete sequence";
        case Utf8Fault::truncated:
            return "sequence truncated by the end of the text";
    }
    return "";
}

// One code point, or one maximal ill-formed subpart: the longest prefix of a sequence that could
// still have been well-formed (Unicode Table 3-7), and at least one byte.
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 0;
    Utf8Fault fault = Utf8Fault::none;
};

// pos must be less than text.size(), as the lead byte is read without a check. E2 82 AC builds up
// 0x02, then 0x82, then 0x20AC, with length 3.
Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<std::uint8_t>(text[pos]);
    if (lead < 0x80) return {lead, 1, Utf8Fault::none};
    if (lead < 0xC0) return {0, 1, Utf8Fault::unexpected_continuation};
    // C0 and C1 could only start two-byte forms of values below 0x80, which fit in one byte.
    if (lead < 0xC2) return {0, 1, Utf8Fault::overlong};
    // F5 to F7 would start four-byte values beyond U+10FFFF; F8 to FF have no place even in that
    // pattern.
    if (lead > 0xF4) return {0, 1, lead < 0xF8 ? Utf8Fault::above_max : Utf8Fault::invalid_byte};

    std::size_t trailing = 0;
    char32_t code_point = 0;
    // The second byte's range depends on the lead; it is what excludes overlong forms, surrogates and
    // values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead < 0xE0) {
        trailing = 1;
        code_point = lead & 0x1F;
    } else if (lead < 0xF0) {
        trailing = 2;
        code_point = lead & 0x0F;
        // E0 followed by less than A0 would encode a value below 0x800, and ED followed by more
        // than 9F one from D800 to DFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else {
        trailing = 3;
        code_point = lead & 0x07;
        // F0 followed by less than 90 would stay below 0x10000, and F4 followed by more than 8F
        // would pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }

    for (std::size_t i = 1; i <= trailing; ++i) {
        if (pos + i >= text.size()) return {0, i, Utf8Fault::truncated};
        const auto byte = static_cast<std::uint8_t>(text[pos + i]);
        if (byte < low || byte > high) {
            Utf8Fault fault = Utf8Fault::interrupted;
            if (i == 1 && byte >= 0x80 && byte <= 0xBF) {
                // A continuation byte that only this lead refuses.
                fault = lead == 0xED ? Utf8Fault::surrogate : lead == 0xF4 ? Utf8Fault::above_max : Utf8Fault::overlong;
            }
            // The offending byte is not part of the length, so it is decoded afresh: E2 82 41
            // yields one fault of length 2 and then the letter A. ED A0 80 yields a surrogate
            // fault of length 1 and then two lone continuation bytes, so three U+FFFD in lossy
            // output.
            return {0, i, fault};
        }
        code_point = (code_point << 6) | (byte & 0x3F);
        // Only the second byte has a narrowed range; later ones may be any continuation byte.
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, trailing + 1, Utf8Fault::none};
}

Error utf8_error(std::size_t pos, Utf8Fault fault) {
    return Error(fmt::format("invalid UTF-8 at byte {}: {}", pos, describe(fault)));
}

struct Utf16Step {
    char32_t code_point = 0;
    std::size_t length = 0;
    bool valid = false;
};

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

Utf16Step decode_utf16_step(std::u16string_view text, std::size_t pos) {
    const char16_t unit = text[pos];
    if (!is_high_surrogate(unit) && !is_low_surrogate(unit)) return {unit, 1, true};
    if (is_high_surrogate(unit) && pos + 1 < text.size() && is_low_surrogate(text[pos + 1])) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t code_point =
            0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(text[pos + 1]) - 0xDC00);
        return {code_point, 2, true};
    }
    // Only the lone surrogate is consumed, so the unit after it is still decoded by itself.
    return {0, 1, false};
}

Error utf16_error(std::u16string_view text, std::size_t pos) {
    // To be called only where the decoder found a fault: a unit that is not a high surrogate is
    // reported as a low one.
    const char16_t unit = text[pos];
    return Error(fmt::format("invalid UTF-16 at index {}: unpaired {} surrogate 0x{:04X}", pos,
                             is_high_surrogate(unit) ? "high" : "low", static_cast<unsigned>(unit)));
}

// Does not check its input: a surrogate or a value above U+10FFFF would come out as ill-formed
// UTF-8, so callers replace those first. 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out += static_cast<char16_t>(code_point);
        return;
    }
    // Reverses the arithmetic of decode_utf16_step: 0x1F600 leaves 0xF600, which splits into 0x3D
    // and 0x200 and gives D83D DE00.
    const char32_t offset = code_point - 0x10000;
    out += static_cast<char16_t>(0xD800 + (offset >> 10));
    out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
}

}  // namespace

Result<std::u16string> utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // A UTF-8 sequence never has fewer bytes than its UTF-16 form has units (four bytes make two
    // units), so the string does not outgrow this.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_step(utf8, pos);
        // pos is the first byte of the faulty sequence, not the byte that broke it.
        if (step.fault != Utf8Fault::none) return fail(utf8_error(pos, step.fault));
        append_utf16(out, step.code_point);
        pos += step.length;
    }
    return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_step(utf8, pos);
        append_utf16(out, step.fault == Utf8Fault::none ? step.code_point : kReplacement);
        pos += step.length;
    }
    return out;
}

Result<std::string> utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    // Only a starting size: one unit can need three bytes.
    out.reserve(utf16.size());
    for (std::size_t pos = 0; pos < utf16.size();) {
        const Utf16Step step = decode_utf16_step(utf16, pos);
        if (!step.valid) return fail(utf16_error(utf16, pos));
        append_utf8(out, step.code_point);
        pos += step.length;
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t pos = 0; pos < utf16.size();) {
        const Utf16Step step = decode_utf16_step(utf16, pos);
        append_utf8(out, step.valid ? step.code_point : kReplacement);
        pos += step.length;
    }
    return out;
}

Status validate_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = decode_utf8_step(bytes, pos);
        if (step.fault != Utf8Fault::none) return fail(utf8_error(pos, step.fault));
        pos += step.length;
    }
    return {};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = decode_utf8_step(bytes, pos);
        if (step.fault == Utf8Fault::none) {
            out.append(bytes.substr(pos, step.length));
        } else {
            // A single bad byte becomes the three bytes EF BF BD, so the result can be longer than
            // the input.
            append_utf8(out, kReplacement);
        }
        pos += step.length;
    }
    return out;
}

std::u32string utf8_to_utf32_lossy(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_step(utf8, pos);
        out += step.fault == Utf8Fault::none ? step.code_point : kReplacement;
        pos += step.length;
    }
    return out;
}

std::string utf32_to_utf8_lossy(std::u32string_view utf32) {
    std::string out;
    out.reserve(utf32.size());
    for (const char32_t code_point : utf32) {
        // A char32_t can hold surrogates and values above U+10FFFF, which append_utf8 would encode
        // without complaint.
        const bool valid = code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF);
        append_utf8(out, valid ? code_point : kReplacement);
    }
    return out;
}

// Parts of the path that are not valid text become U+FFFD, so the result need not name the same
// file when turned back into a path.
std::string path_text(const std::filesystem::path& path) {
    // Generic, so that only the branch of this system's path type is compiled.
    const auto convert = [](const auto& native) -> std::string {
        using Char = typename std::decay_t<decltype(native)>::value_type;
        if constexpr (std::is_same_v<Char, char>) {
            return utf8_lossy(native);
        } else {
            static_assert(sizeof(Char) == sizeof(char16_t), "wide paths are UTF-16");
            return utf16_to_utf8_lossy(
                std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
        }
    };
    return convert(path.native());
}

}  // namespace ostrelle::base
