// A parsed settings value, independent of the text format it came from. The TOML settings file and
// the JSON command arguments are both turned into this tree, so that one set of typed readers
// (value_read.h) gives both the same acceptance rules and the same messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle::config {

// Tables and arrays nest at most this deep (the document's own table is depth 0), in TOML text and
// in JSON alike, so that code recursing over a Value cannot exhaust a thread's stack.
inline constexpr std::size_t kMaxValueDepth = 256;

// Where a value stands in its source text; line 0 when unknown (JSON, or a table made implicitly).
struct SourceSpan {
    std::uint32_t line = 0;
    std::uint32_t column = 0;  // 1-based
    std::uint32_t width = 0;   // characters on that line, at least 1 when shown
    bool known() const { return line != 0; }
};

enum class ValueOrigin { Toml, Json };

// An integer as wide as either format can hold: TOML's signed 64 bits and JSON's unsigned 64.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
};

struct Entry;

struct Value {
    enum class Kind { Null, Boolean, Integer, Float, String, DateTime, Array, Table };

    Kind kind = Kind::Null;
    ValueOrigin origin = ValueOrigin::Toml;
    bool boolean = false;
    Integer integer;
    double floating = 0.0;
    std::string text;            // String, and the literal text of a DateTime
    std::vector<Value> items;    // Array
    std::vector<Entry> entries;  // Table, in source order
    SourceSpan span;

    bool is_null() const { return kind == Kind::Null; }
    const Value* find(std::string_view key) const;
};

struct Entry {
    std::string key;
    Value value;
};

}  // namespace ostrelle::config
