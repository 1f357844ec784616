// Typed readers over Value with the settings reader's refusal texts ("invalid type: ..., expected
// ...", "missing field `...`" and so on). Used by the settings file reader and by the hotkey
// argument decoders alike.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "config/value.h"

namespace ostrelle::config {

struct ReadError {
    std::string message;
    SourceSpan span;  // where the refused value stands, when known
};

template <class T>
using Read = tl::expected<T, ReadError>;
using ReadStatus = tl::expected<void, ReadError>;

inline tl::unexpected<ReadError> refuse(std::string message, SourceSpan span = {}) {
    return tl::unexpected<ReadError>(ReadError{std::move(message), span});
}

// What was found, as the refusal texts show it: "integer `5`", "string \"x\"", "map", "sequence".
std::string describe(const Value& value);

// A float as the messages show it: shortest round-trip digits, ".0" added to whole numbers.
std::string float_text(double value);


// The accepted names for "unknown variant" texts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

tl::unexpected<ReadError> invalid_type(const Value& found, std::string_view expected);
tl::unexpected<ReadError> invalid_value(const Value& found, std::string_view expected);
tl::unexpected<ReadError> missing_field(std::string_view name, SourceSpan span = {});
tl::unexpected<ReadError> unknown_variant(std::string_view found, std::span<const std::string_view> names,
                                          SourceSpan span);

Read<bool> read_bool(const Value& value);
Read<std::uint32_t> read_u32(const Value& value);
Read<std::uint16_t> read_u16(const Value& value);
Read<std::int32_t> read_i32(const Value& value);
// A float or an integer, rounded to the nearest 32-bit float; beyond its range an infinity.
Read<float> read_f32(const Value& value);
Read<std::string> read_string(const Value& value);

// An enumeration kept as a bare name, compared byte for byte. Returns the index into `names`.
Read<std::size_t> read_name(const Value& value, std::span<const std::string_view> names);

template <class E, std::size_t N>
Read<E> read_enum(const Value& value, const std::string_view (&names)[N]) {
    return read_name(value, std::span<const std::string_view>(names, N)).map([](std::size_t i) {
        return static_cast<E>(i);
    });
}

// One field of a record: its key and what to do with its value.
struct Field {
    std::string_view name;
    std::function<ReadStatus(const Value&)> read;
    bool null_is_absent = false;  // JSON null stands for a missing optional value
};

struct RecordShape {
    std::string_view expectation;  // "struct WidgetConfig"
    bool accepts_array = false;    // the record may be given as an array of its values in field order
};

// Hands each entry of a table, in source order, to the field of the same name; entries that name no
// field are skipped. With `accepts_array`, an array's elements go to the fields in order, and more
// elements than fields are refused. Anything else is refused as an invalid type. The first refusal
// ends the read. Missing fields are the caller's to judge afterwards.
ReadStatus read_record(const Value& value, const RecordShape& shape, std::initializer_list<Field> fields);

// Reads into an optional: the usual body of a Field.
template <class T, class Reader>
std::function<ReadStatus(const Value&)> into(std::optional<T>& slot, Reader reader) {
    return [&slot, reader](const Value& value) -> ReadStatus {
        auto result = reader(value);
        if (!result) return tl::unexpected<ReadError>(std::move(result.error()));
        slot = std::move(*result);
        return {};
    };
}

}  // namespace ostrelle::config
