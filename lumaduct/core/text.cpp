/*
 * Formats printf-like templates into fixed 16-bit buffers, without allocating, and supplies the
 * text helpers this needs. format_text_args walks the template once: each conversion is parsed
 * into a Conversion, takes its values in order from Args, and is padded and written by emit or
 * emit_text. All characters go through Output, which holds the write position and drops what does
 * not fit, so the result is cut short rather than refused. number_to_text is stricter and gives an
 * empty text when the digits do not fit.
 */
#include "core/text.h"

namespace lumaduct::core {
namespace {

// Bounded writer. count_ stays at or below capacity_ - 1, so finish() has a slot for the
// terminator, and the count is of characters stored, not of those the full text would need. With a
// null buffer or capacity 0 nothing is written and the count stays 0.
class Output {
public:
    Output(char16_t* buffer, std::uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void put(char16_t c) {
        // The capacity_ > 0 test must come before the subtraction, which would wrap to a huge
        // limit for 0.
        if (buffer_ != nullptr && capacity_ > 0 && count_ < capacity_ - 1) buffer_[count_++] = c;
    }
    void repeat(char16_t c, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) put(c);
    }
    std::uint32_t finish() {
        if (buffer_ != nullptr && capacity_ > 0) buffer_[count_] = 0;
        return count_;
    }
    std::uint32_t count() const { return count_; }

private:
    char16_t* buffer_;
    std::uint32_t capacity_;
    std::uint32_t count_ = 0;
};

class Args {
public:
    Args(const FormatArg* args, std::uint32_t count) : args_(args), count_(count) {}
    const FormatArg* next() { return index_ < count_ ? &args_[index_++] : nullptr; }
    // A missing argument or one of another kind reads as 0. The mismatched one is still used up,
    // so later conversions keep their places.
    std::uint64_t next_integer() {
        const FormatArg* a = next();
        return a != nullptr && a->kind == FormatArg::Kind::Integer ? a->integer : 0;
    }

private:
    const FormatArg* args_;
    std::uint32_t count_;
    std::uint32_t index_ = 0;
};

enum class Size { Short, Long, LongLong };

struct Conversion {
    bool left = false;
    bool plus = false;
    bool prefix = false;
    char16_t pad = 0;  // 0: no padding character chosen
    std::uint32_t width = 0;
    bool has_precision = false;
    std::uint32_t precision = 0;
    // Long means 32 bits here, as on Windows, and is what a conversion without a size gets.
    Size size = Size::Long;
};

// A conversion's pieces: sign or "+", prefix, body; padded to the width as the flags say.
void emit(Output& out, const Conversion& conversion, const char16_t* sign, const char16_t* prefix, const char16_t* body,
          std::uint32_t body_length) {
    // Sign and prefix count towards the width: 0x2A under "%#06x" has 2 + 2 characters, so 2 zeros
    // are added and "0x002a" results.
    const std::uint32_t sign_length = sign != nullptr ? wide_length(sign) : 0;
    const std::uint32_t prefix_length = prefix != nullptr ? wide_length(prefix) : 0;
    const std::uint32_t length = sign_length + prefix_length + body_length;
    const std::uint32_t padding = conversion.width > length ? conversion.width - length : 0;
    auto head = [&] {
        for (std::uint32_t i = 0; i < sign_length; ++i) out.put(sign[i]);
        for (std::uint32_t i = 0; i < prefix_length; ++i) out.put(prefix[i]);
    };
    // For -42 in width 5, "-" gives "-42  ", pad "0" gives "-0042" and no flag gives "  -42". A
    // chosen pad goes between head and body so zeros follow the sign. The left flag wins over a
    // pad, since zeros after a number would change its value.
    if (conversion.left) {
        head();
        for (std::uint32_t i = 0; i < body_length; ++i) out.put(body[i]);
        out.repeat(u' ', padding);
    } else if (conversion.pad != 0) {
        head();
        out.repeat(conversion.pad, padding);
        for (std::uint32_t i = 0; i < body_length; ++i) out.put(body[i]);
    } else {
        out.repeat(u' ', padding);
        head();
        for (std::uint32_t i = 0; i < body_length; ++i) out.put(body[i]);
    }
}

// Moves p past the digits it reads. Without any digit it returns 0 and leaves p alone, which is
// how a conversion with no width gets width 0.
std::uint32_t parse_number(const char16_t*& p) {
    std::uint64_t n = 0;
    while (is_decimal_digit(*p)) {
        n = n * 10 + static_cast<std::uint32_t>(*p - u'0');
        // Clamping on every digit keeps n small, so a long run of digits cannot overflow it.
        if (n > 0xFFFFu) n = 0xFFFFu;  // widths beyond any buffer mean nothing
        ++p;
    }
    return static_cast<std::uint32_t>(n);
}

void emit_text(Output& out, const Conversion& conversion, const char16_t* wide, const char* narrow,
               std::uint32_t available) {
    std::uint32_t length = available;
    // The cut comes before the padding is worked out: "driver" under "%5.3s" becomes "dri" with
    // two spaces in front.
    if (conversion.has_precision && conversion.precision < length) length = conversion.precision;
    char16_t chunk[1];
    // Texts are written through `emit` one piece at a time so no copy of the text is needed.
    const std::uint32_t padding = conversion.width > length ? conversion.width - length : 0;
    if (!conversion.left) out.repeat(conversion.pad != 0 ? conversion.pad : u' ', padding);
    for (std::uint32_t i = 0; i < length; ++i) {
        // Going through uint8_t stops sign extension where char is signed: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        chunk[0] = wide != nullptr ? wide[i] : static_cast<char16_t>(static_cast<std::uint8_t>(narrow[i]));
        out.put(chunk[0]);
    }
    if (conversion.left) out.repeat(u' ', padding);
}

std::uint32_t narrow_length(const char* s) {
    std::uint32_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

}  // namespace

// Returns the digit count without the terminator. A null buffer, a base outside 2 to 36 or too
// little room gives 0, and in the last two cases the buffer holds an empty text.
std::uint32_t number_to_text(std::uint64_t value, char16_t* buffer, std::uint32_t capacity, std::uint32_t base) {
    if (buffer == nullptr || capacity == 0) return 0;
    buffer[0] = 0;
    if (base < 2 || base > 36) return 0;
    std::uint32_t n = 0;
    // The body runs at least once, so 0 yields "0" and n - 1 below cannot wrap.
    do {
        // Keeps one slot for the terminator: 1234 in base 10 needs capacity 5, and with 4 the
        // fourth digit fails here.
        if (n + 1 >= capacity) {
            buffer[0] = 0;
            return 0;
        }
        const auto digit = static_cast<std::uint32_t>(value % base);
        buffer[n++] = static_cast<char16_t>(digit < 10 ? u'0' + digit : u'a' + (digit - 10));
        value /= base;
    } while (value != 0);
    buffer[n] = 0;
    // Division yields the lowest digit first, so 1234 is stored as "4321" and turned round in
    // place.
    for (std::uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
        const char16_t t = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = t;
    }
    return n;
}

// The terminator is never a member, so scanning loops stop at the end of a text. A null set stands
// for blank and tab, while an empty set matches nothing.
bool char_in_set(char16_t c, const char16_t* set) {
    if (c == 0) return false;
    if (set == nullptr) return c == u' ' || c == u'\t';
    for (; *set != 0; ++set) {
        if (*set == c) return true;
    }
    return false;
}

std::uint32_t wide_length(const char16_t* text) {
    std::uint32_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

const char16_t* find_char(const char16_t* text, char16_t c) {
    for (;; ++text) {
        // Matching before the end test lets a search for 0 return the terminator's position.
        if (*text == c) return text;
        if (*text == 0) return nullptr;
    }
}

// Compares counted text, which needs no terminator, with a terminated one. The lengths must agree:
// three characters "abc" against "ab" fail at other[2], which also keeps the loop from reading
// past the end of other.
bool text_equals(const char16_t* text, std::uint32_t chars, const char16_t* other) {
    if (text == nullptr || other == nullptr) return false;
    for (std::uint32_t i = 0; i < chars; ++i) {
        if (other[i] == 0 || other[i] != text[i]) return false;
    }
    return other[chars] == 0;
}

std::int32_t find_text(const char16_t* text, std::uint32_t text_chars, const char16_t* needle,
                       std::uint32_t needle_chars) {
    // An empty needle counts as not found. Ruling out a needle longer than the text here lets the
    // loop assume at least one start position.
    if (text == nullptr || needle == nullptr || needle_chars == 0 || needle_chars > text_chars) return -1;
    // With 5 characters of text and a needle of 2, starts 0 to 3 are tried, so text[i + j] stays
    // within the counted length.
    for (std::uint32_t i = 0; i + needle_chars <= text_chars; ++i) {
        std::uint32_t j = 0;
        while (j < needle_chars && text[i + j] == needle[j]) ++j;
        if (j == needle_chars) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// Returns the number of characters stored. A null format gives an empty text. The argument array
// carries a kind for each value, so a mismatch prints a substitute or 0 instead of misreading
// memory.
std::uint32_t format_text_args(char16_t* buffer, std::uint32_t capacity, const char16_t* format, const FormatArg* args,
                               std::uint32_t arg_count) {
    Output out(buffer, capacity);
    Args next(args, arg_count);
    const char16_t* p = format;
    while (p != nullptr && *p != 0) {
        if (*p != u'%') {
            out.put(*p++);
            continue;
        }
        // Remembered so that a conversion found invalid late can be copied out literally from its
        // start.
        const char16_t* const percent = p;
        ++p;
        if (*p == u'%') {
            out.put(u'%');
            ++p;
            continue;
        }
        // Recognised only directly after the percent sign; "%5n" falls through to the invalid case
        // and is copied as text. An argument of another kind is used up without a write.
        if (*p == u'n') {
            const FormatArg* a = next.next();
            if (a != nullptr && a->kind == FormatArg::Kind::CountOut && a->count_out != nullptr) {
                *a->count_out = static_cast<std::int32_t>(out.count());
            }
            ++p;
            continue;
        }
        // An invalid conversion writes its "%" and copying goes on after it.
        auto invalid = [&] {
            out.put(u'%');
            p = percent + 1;
        };

        Conversion conversion;
        // Flags may come in any order and repeat. Of "0" and blank, the last one stands. Zeros
        // must be taken here, before the width, so that "%05d" reads as pad "0" and width 5.
        for (;; ++p) {
            if (*p == u'-')
                conversion.left = true;
            else if (*p == u'+')
                conversion.plus = true;
            else if (*p == u'#')
                conversion.prefix = true;
            else if (*p == u'0' || *p == u' ')
                conversion.pad = *p;
            else
                break;
        }
        if (*p == u'*') {
            conversion.width = static_cast<std::uint32_t>(next.next_integer());
            ++p;
        } else {
            conversion.width = parse_number(p);
        }
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                conversion.precision = static_cast<std::uint32_t>(next.next_integer());
                ++p;
            } else if (is_decimal_digit(*p)) {
                conversion.precision = parse_number(p);
            } else {
                // A point needs digits or "*" after it; "%.d" is copied as text.
                invalid();
                continue;
            }
            conversion.has_precision = true;
        }
        // A single "l" and "I32" keep the 32-bit default. "ll", "I64", plain "I" and "z" select 64
        // bits.
        if (*p == u'h') {
            conversion.size = Size::Short;
            ++p;
        } else if (*p == u'l') {
            ++p;
            if (*p == u'l') {
                conversion.size = Size::LongLong;
                ++p;
            }
        } else if (*p == u'I') {
            ++p;
            if (p[0] == u'3' && p[1] == u'2') {
                p += 2;
            } else if (p[0] == u'6' && p[1] == u'4') {
                conversion.size = Size::LongLong;
                p += 2;
            } else {
                conversion.size = Size::LongLong;
            }
        } else if (*p == u'z') {
            conversion.size = Size::LongLong;
            ++p;
        }
        const char16_t letter = *p;
        if (!is_ascii_letter(letter)) {
            invalid();
            continue;
        }
        ++p;

        switch (letter) {
            case u'c':
            case u'C': {
                const std::uint64_t v = next.next_integer();
                // Lower case keeps all 16 bits of the value, upper case only the low 8.
                const char16_t c = letter == u'c' ? static_cast<char16_t>(v) : static_cast<char16_t>(v & 0xFF);
                emit(out, conversion, nullptr, nullptr, &c, 1);
                break;
            }
            case u's':
            case u'S':
            case u'U': {
                const FormatArg* a = next.next();
                const char16_t* wide = nullptr;
                const char* narrow = nullptr;
                std::uint32_t available = 0;
                // Each letter accepts one kind of argument: "s" wide, "S" narrow, "U" counted.
                // Anything else, or a null pointer, prints "(null)". The first two are measured to
                // their terminator before the precision applies, so they need one even under
                // "%.3s".
                if (letter == u's' && a != nullptr && a->kind == FormatArg::Kind::WideText && a->wide != nullptr) {
                    wide = a->wide;
                    available = wide_length(wide);
                } else if (letter == u'S' && a != nullptr && a->kind == FormatArg::Kind::NarrowText &&
                           a->narrow != nullptr) {
                    narrow = a->narrow;
                    available = narrow_length(narrow);
                } else if (letter == u'U' && a != nullptr && a->kind == FormatArg::Kind::Counted) {
                    if (a->counted.buffer == nullptr) {
                        wide = u"(*null)";
                        available = 7;
                    } else {
                        wide = a->counted.buffer;
                        // The length is in bytes and a character takes two, so 10 bytes give 5
                        // characters; no terminator is looked for.
                        available = a->counted.length_bytes / 2u;
                    }
                } else {
                    wide = u"(null)";
                    available = 6;
                }
                emit_text(out, conversion, wide, narrow, available);
                break;
            }
            case u'd':
            case u'i':
            case u'u':
            case u'o':
            case u'x':
            case u'X':
            case u'b':
            case u'y':
            case u'p':
            case u'P': {
                std::uint64_t raw = next.next_integer();
                const bool is_signed = letter == u'd' || letter == u'i';
                bool negative = false;
                std::uint64_t magnitude;
                // Pointers keep all 64 bits whatever size was written.
                if (letter == u'p' || letter == u'P') {
                    magnitude = raw;
                } else if (conversion.size == Size::LongLong) {
                    negative = is_signed && static_cast<std::int64_t>(raw) < 0;
                    // Unsigned subtraction, because negating the lowest 64-bit value as a signed
                    // number would overflow. It gives 2^63 as wanted.
                    magnitude = negative ? 0 - raw : raw;
                } else if (conversion.size == Size::Short) {
                    // Only the low 16 bits count: with 0xFFFB, "%hd" prints -5 and "%hu" prints
                    // 65531. The negation is done in 64 bits so that -32768 has a magnitude.
                    const auto v16 = static_cast<std::uint16_t>(raw);
                    negative = is_signed && static_cast<std::int16_t>(v16) < 0;
                    magnitude =
                        negative ? static_cast<std::uint64_t>(-std::int64_t{static_cast<std::int16_t>(v16)}) : v16;
                } else {
                    const auto v32 = static_cast<std::uint32_t>(raw);
                    negative = is_signed && static_cast<std::int32_t>(v32) < 0;
                    magnitude =
                        negative ? static_cast<std::uint64_t>(-std::int64_t{static_cast<std::int32_t>(v32)}) : v32;
                }
                std::uint32_t base = 10;
                // Written only under "#", so 42 under "%#d" is "0n42".
                const char16_t* prefix = u"0n";
                switch (letter) {
                    case u'o':
                        base = 8;
                        prefix = u"0";
                        break;
                    case u'x':
                    case u'X':
                    case u'p':
                    case u'P':
                        base = 16;
                        prefix = u"0x";
                        break;
                    case u'b':
                        base = 2;
                        prefix = u"0b";
                        break;
                    case u'y':
                        base = 2;
                        prefix = u"0y";
                        break;
                    default:
                        break;
                }
                // The plus sign takes one column of the width and the rest limits the digits.
                // Under "%+5p", 0x12345 prints "+2345" and 0x12 prints "+0012".
                if ((letter == u'p' || letter == u'P') && conversion.plus && conversion.width > 1 &&
                    !conversion.has_precision) {
                    conversion.has_precision = true;
                    conversion.precision = conversion.width - 1;
                    if (conversion.pad == 0) conversion.pad = u'0';
                }
                // Base 2 is the longest case: 64 digits and the terminator fit.
                char16_t digits[72];
                std::uint32_t length = number_to_text(magnitude, digits, 72, base);
                // Only the digits are raised, so 255 under "%#X" gives "0xFF".
                if (letter == u'X' || letter == u'P') {
                    for (std::uint32_t i = 0; i < length; ++i) {
                        if (digits[i] >= u'a' && digits[i] <= u'z') digits[i] = static_cast<char16_t>(digits[i] - 32);
                    }
                }
                const char16_t* body = digits;
                // Precision here is an upper limit that keeps the lowest digits: 0x1234 under
                // "%.2x" prints "34". It does not add leading zeros.
                if (conversion.has_precision && conversion.precision < length) {
                    body = digits + (length - conversion.precision);
                    length = conversion.precision;
                }
                const char16_t* sign = negative ? u"-" : (conversion.plus ? u"+" : nullptr);
                emit(out, conversion, sign, conversion.prefix ? prefix : nullptr, body, length);
                break;
            }
            default:
                // Reached for letters without a meaning. It moves p back behind the percent sign,
                // undoing the step past the letter.
                invalid();
                break;
        }
    }
    return out.finish();
}

}  // namespace lumaduct::core
