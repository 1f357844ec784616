// JSON reading and writing over nlohmann's ordered_json, whose objects keep their keys in insertion
// order.
//
// Numbers: ordered_json holds every non-integer as a double. dump_json writes a double that is exactly
// a 32-bit float (any float stored with `j = f` is) as the shortest text that reads back as that float
// ("0.1", not "0.10000000149011612"), every other double as the shortest text that reads back as that
// double, negative zero as -0.0 (so that it does not read back as the integer 0), and a non-finite
// number as null. A double that happens to be exactly a float is therefore written as the float it
// is: it reads back as the same float, and as a double only to float precision.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrelle::base {

using Json = nlohmann::ordered_json;

// Objects deeper than this are refused by the readers: deep enough for any document this program
// reads, shallow enough that recursive code over the result cannot exhaust a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The text, or null when there is none.
inline Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Compact text when indent < 0; otherwise one member per line, indented by `indent` spaces a level,
// as nlohmann's dump() lays it out. Never fails: bytes in strings that are not UTF-8 become U+FFFD.
std::string dump_json(const Json& value, int indent = -1);

// Strict RFC 8259 text: no comments, no trailing commas, no trailing content, UTF-8 only. When a key
// repeats in one object, its last value is kept at its first position.
Result<Json> parse_json(std::string_view text);

// As parse_json, but a key given twice in one object is an error.
Result<Json> parse_json_unique_keys(std::string_view text);

// As parse_json, naming besides each key that repeats in the outermost object (once, in the order
// of its second appearance): for readers that refuse only some of their keys twice.
struct JsonWithRepeatedKeys {
    Json value;
    std::vector<std::string> repeated_keys;
};
Result<JsonWithRepeatedKeys> parse_json_noting_repeated_keys(std::string_view text);

}  // namespace ostrelle::base
