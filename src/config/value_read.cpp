/*
 * Turns nodes of a parsed Value tree into typed results or refusals. Each scalar reader checks the
 * node's kind first, then converts; a refusal carries a message, usually built through describe,
 * and the span of the refused node. read_record drives the reading of a table or array by handing
 * each element to a Field's callback, which typically wraps one of the scalar readers. No reader
 * changes the tree, so a caller may read the same node again.
 */
#include "config/value_read.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/quote.h"

namespace ostrelle::config {

const Value* Value::find(std::string_view key) const {
    // A linear search, so with duplicate keys the first entry wins. The pointer refers into
    // entries and is good only while that vector stays unchanged.
    for (const auto& entry : entries) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // Shortest form writes 5.0 as "5", which would look like an integer in a message, so it
    // becomes "5.0". Text with an exponent, such as "1e+30", already reads as a float.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

namespace {

// The sign is kept apart from the magnitude, so values above the signed 64-bit range, such as
// 18446744073709551615, print correctly.
std::string integer_text(const Integer& value) {
    return value.negative ? fmt::format("-{}", value.magnitude) : fmt::format("{}", value.magnitude);
}

}  // namespace

std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return "unit value";
        case Value::Kind::Boolean:
            return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
        case Value::Kind::Integer:
            return fmt::format("integer `{}`", integer_text(value.integer));
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", float_text(value.floating));
        case Value::Kind::String:
            return "string " + base::quote_text(value.text);
        case Value::Kind::DateTime:
            return fmt::format("date-time `{}`", value.text);
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Table:
            return "map";
    }
    // Reached only if kind holds a value outside the enumeration. The switch has no default, so
    // compilers can warn when a new Kind is not handled.
    return "value";
}

std::string expected_names(std::span<const std::string_view> names) {
    if (names.empty()) return "no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

tl::unexpected<ReadError> invalid_type(const Value& found, std::string_view expected) {
    return refuse(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.span);
}

tl::unexpected<ReadError> invalid_value(const Value& found, std::string_view expected) {
    return refuse(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.span);
}

tl::unexpected<ReadError> missing_field(std::string_view name, SourceSpan span) {
    return refuse(fmt::format("missing field `{}`", name), span);
}

tl::unexpected<ReadError> unknown_variant(std::string_view found, std::span<const std::string_view> names,
                                          SourceSpan span) {
    return refuse(fmt::format("unknown variant `{}`, expected {}", found, expected_names(names)), span);
}

Read<bool> read_bool(const Value& value) {
    if (value.kind != Value::Kind::Boolean) return invalid_type(value, "a boolean");
    return value.boolean;
}

namespace {

// An integer within [min, max]; refused as an invalid value outside it, as an invalid type when it
// is not an integer at all. Never clamped.
Read<std::int64_t> read_ranged(const Value& value, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (value.kind != Value::Kind::Integer) return invalid_type(value, expected);
    const Integer& n = value.integer;
    if (n.negative) {
        // For the i32 minimum, min + 1 is -2147483647, negated 2147483647, plus one 2147483648.
        // Negating min itself would overflow for the lowest 64-bit value.
        const auto limit = static_cast<std::uint64_t>(-(min + 1)) + 1;  // |min| without overflow
        if (min >= 0 || n.magnitude > limit) return invalid_value(value, expected);
        // Works one short of the magnitude so that 2^63 never has to fit a signed type: 5 becomes
        // 4, then -4, then -5.
        return static_cast<std::int64_t>(-static_cast<std::int64_t>(n.magnitude - 1) - 1);
    }
    // The cast needs max to be non-negative; a negative max would turn into a huge limit and let
    // everything through.
    if (n.magnitude > static_cast<std::uint64_t>(max)) return invalid_value(value, expected);
    return static_cast<std::int64_t>(n.magnitude);
}

}  // namespace

Read<std::uint32_t> read_u32(const Value& value) {
    // map runs only on success, when the range check has already made the narrowing lossless. A
    // refusal passes through unchanged, so 4294967296 is an invalid value, not 0.
    return read_ranged(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32").map([](std::int64_t v) {
        return static_cast<std::uint32_t>(v);
    });
}

Read<std::uint16_t> read_u16(const Value& value) {
    return read_ranged(value, 0, std::numeric_limits<std::uint16_t>::max(), "u16").map([](std::int64_t v) {
        return static_cast<std::uint16_t>(v);
    });
}

Read<std::int32_t> read_i32(const Value& value) {
    return read_ranged(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32")
        .map([](std::int64_t v) { return static_cast<std::int32_t>(v); });
}

namespace {

// Rounds to the nearest 32-bit float. Magnitudes from the midpoint between the largest float and
// 2^128 upwards round to infinity; converting those directly would be undefined.
float to_f32(double value) {
    constexpr double kOverflow = 0x1.ffffffp+127;
    // A NaN keeps its sign, but its payload is replaced by the default quiet one.
    if (std::isnan(value))
        return std::signbit(value) ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
    if (value >= kOverflow) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace

Read<float> read_f32(const Value& value) {
    if (value.kind == Value::Kind::Float) return to_f32(value.floating);
    if (value.kind == Value::Kind::Integer) {
        // Going straight from 64 bits to float rounds once; a detour through double could round
        // twice and land on a neighbouring float. Even the largest magnitude, just under 2^64, is
        // well within float range, so no overflow check is needed.
        const float magnitude = static_cast<float>(value.integer.magnitude);
        return value.integer.negative ? -magnitude : magnitude;
    }
    return invalid_type(value, "f32");
}

Read<std::string> read_string(const Value& value) {
    if (value.kind != Value::Kind::String) return invalid_type(value, "a string");
    return value.text;
}

// The index is what read_enum casts to its enumeration, so names must be listed in enumerator
// order, with values starting at 0 and no gaps.
Read<std::size_t> read_name(const Value& value, std::span<const std::string_view> names) {
    if (value.kind == Value::Kind::String) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == value.text) return i;
        }
        return unknown_variant(value.text, names, value.span);
    }
    if (value.kind == Value::Kind::Table) return invalid_type(value, "a variant name");
    // The wording depends on the source format. The integer 5 from JSON gives "invalid type:
    // integer `5`, expected string or map", while from TOML it gives only the fixed text below.
    if (value.origin == ValueOrigin::Json) return invalid_type(value, "string or map");
    return refuse("wanted string or table", value.span);
}

ReadStatus read_record(const Value& value, const RecordShape& shape, std::initializer_list<Field> fields) {
    // A skipped null leaves the field's target untouched, exactly as if the key were absent.
    // Without null_is_absent the null goes to the reader, which decides for itself.
    const auto take = [](const Field& field, const Value& item) -> ReadStatus {
        if (item.is_null() && field.null_is_absent) return {};
        return field.read(item);
    };
    if (value.kind == Value::Kind::Table) {
        // Entries form the outer loop, so when several are bad, the one earliest in the source is
        // reported, whatever the order of fields. A repeated key is handed over each time, and
        // with into the last value stays.
        for (const auto& entry : value.entries) {
            for (const auto& field : fields) {
                if (field.name != entry.key) continue;
                if (auto status = take(field, entry.value); !status) return status;
                break;
            }
        }
        return {};
    }
    if (value.kind == Value::Kind::Array && shape.accepts_array) {
        // Checked before any element is read, because the loop below advances field once per item
        // and would otherwise run past the end of fields. A shorter array is accepted: two items
        // for three fields leave the third unread, to be treated as missing by the caller.
        if (value.items.size() > fields.size()) {
            return refuse(fmt::format("invalid length {}, expected {} with at most {} elements", value.items.size(),
                                      shape.expectation, fields.size()),
                          value.span);
        }
        auto field = fields.begin();
        for (const auto& item : value.items) {
            if (auto status = take(*field, item); !status) return status;
            ++field;
        }
        return {};
    }
    return invalid_type(value, shape.expectation);
}

}  // namespace ostrelle::config
