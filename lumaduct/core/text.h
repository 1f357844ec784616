// Text routines of the driver over 16-bit characters: a bounded formatter, number conversion and
// character tests. The formatter takes typed arguments instead of a C variadic list, so a missing
// or mistyped argument reads as zero or "(null)" instead of stray memory.
#pragma once

#include <cstdint>

namespace lumaduct::core {

// A counted 16-bit text: its length in bytes and its buffer (UNICODE_STRING's essentials).
struct CountedText {
    std::uint16_t length_bytes = 0;
    const char16_t* buffer = nullptr;
};

struct FormatArg {
    enum class Kind : std::uint8_t { Integer, WideText, NarrowText, Counted, CountedNull, CountOut };

    constexpr FormatArg(std::int32_t v) : kind(Kind::Integer), integer(static_cast<std::uint64_t>(std::int64_t{v})) {}
    constexpr FormatArg(std::uint32_t v) : kind(Kind::Integer), integer(v) {}
    constexpr FormatArg(std::int64_t v) : kind(Kind::Integer), integer(static_cast<std::uint64_t>(v)) {}
    constexpr FormatArg(std::uint64_t v) : kind(Kind::Integer), integer(v) {}
    constexpr FormatArg(char16_t c) : kind(Kind::Integer), integer(c) {}
    constexpr FormatArg(char c) : kind(Kind::Integer), integer(static_cast<std::uint8_t>(c)) {}
    FormatArg(const void* p) : kind(Kind::Integer), integer(reinterpret_cast<std::uintptr_t>(p)) {}
    constexpr FormatArg(const char16_t* s) : kind(Kind::WideText), wide(s) {}
    constexpr FormatArg(const char* s) : kind(Kind::NarrowText), narrow(s) {}
    constexpr FormatArg(const CountedText* t) : kind(t != nullptr ? Kind::Counted : Kind::CountedNull) {
        if (t != nullptr) counted = *t;
    }
    constexpr FormatArg(std::int32_t* out) : kind(Kind::CountOut), count_out(out) {}

    Kind kind;
    std::uint64_t integer = 0;
    const char16_t* wide = nullptr;
    const char* narrow = nullptr;
    CountedText counted{};
    std::int32_t* count_out = nullptr;
};

// Writes at most capacity - 1 characters and a NUL (nothing at capacity 0); returns the number
// of characters written without the NUL.
std::uint32_t format_text_args(char16_t* buffer, std::uint32_t capacity, const char16_t* format, const FormatArg* args,
                               std::uint32_t arg_count);

template <typename... Args>
std::uint32_t format_text(char16_t* buffer, std::uint32_t capacity, const char16_t* format, Args... args) {
    if constexpr (sizeof...(Args) == 0) {
        return format_text_args(buffer, capacity, format, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        return format_text_args(buffer, capacity, format, list, sizeof...(Args));
    }
}

// Digits 0-9 then lower-case letters, for bases 2 to 36. Returns the length, or 0 with an empty
// text when the base is invalid or `capacity` cannot hold the digits and the NUL.
std::uint32_t number_to_text(std::uint64_t value, char16_t* buffer, std::uint32_t capacity, std::uint32_t base);

constexpr bool is_decimal_digit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
constexpr bool is_ascii_letter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}
// `set` null means space and tab; NUL is in no set.
bool char_in_set(char16_t c, const char16_t* set);
std::uint32_t wide_length(const char16_t* text);
// The first place of `c`; the terminating NUL when `c` is NUL; null when absent.
const char16_t* find_char(const char16_t* text, char16_t c);

// "A" to "Z" become "a" to "z"; every other character stays.
constexpr char16_t ascii_lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}
// Whether the `chars` characters at `text` (not terminated) are exactly the terminated `other`.
bool text_equals(const char16_t* text, std::uint32_t chars, const char16_t* other);
// The index of the first place of `needle` in `text` (both of known length), or -1; an empty
// needle is found nowhere.
std::int32_t find_text(const char16_t* text, std::uint32_t text_chars, const char16_t* needle,
                       std::uint32_t needle_chars);

}  // namespace lumaduct::core
