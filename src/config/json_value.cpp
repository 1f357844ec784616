/*
 * Copies a JSON tree into the Value tree that the typed readers take, marking each node as coming
 * from JSON. value_from_json starts convert at depth 0, and convert calls itself for elements and
 * members. The first refusal ends the whole conversion, so a partly filled Value is never
 * returned.
 */
#include "config/json_value.h"

#include <fmt/format.h>

namespace ostrelle::config {

namespace {

// The depth check comes before the switch and so bounds the recursion. A container at exactly
// kMaxValueDepth passes, one directly inside it is refused, and a scalar there is still accepted.
Read<Value> convert(const nlohmann::ordered_json& json, std::size_t depth) {
    if (json.is_structured() && depth > kMaxValueDepth) {
        return refuse(fmt::format("objects and arrays may not nest deeper than {} levels", kMaxValueDepth));
    }
    Value value;
    value.origin = ValueOrigin::Json;
    switch (json.type()) {
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded:
            value.kind = Value::Kind::Null;
            break;
        case nlohmann::ordered_json::value_t::boolean:
            value.kind = Value::Kind::Boolean;
            value.boolean = json.get<bool>();
            break;
        case nlohmann::ordered_json::value_t::number_integer: {
            const auto n = json.get<std::int64_t>();
            value.kind = Value::Kind::Integer;
            value.integer.negative = n < 0;
            // Negating n directly would overflow for the lowest int64. For -9223372036854775808, n
            // + 1 negates to 9223372036854775807, and adding 1 after the cast to unsigned gives
            // 9223372036854775808.
            value.integer.magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
            break;
        }
        case nlohmann::ordered_json::value_t::number_unsigned:
            value.kind = Value::Kind::Integer;
            value.integer.magnitude = json.get<std::uint64_t>();
            break;
        case nlohmann::ordered_json::value_t::number_float:
            value.kind = Value::Kind::Float;
            value.floating = json.get<double>();
            break;
        case nlohmann::ordered_json::value_t::string:
            value.kind = Value::Kind::String;
            value.text = json.get_ref<const std::string&>();
            break;
        // The library does not count a binary value as an array, so it skips the loop and becomes
        // an empty Array.
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::binary:
            value.kind = Value::Kind::Array;
            if (json.is_array()) {
                for (const auto& element : json) {
                    auto converted = convert(element, depth + 1);
                    if (!converted) return converted;
                    value.items.push_back(std::move(*converted));
                }
            }
            break;
        case nlohmann::ordered_json::value_t::object:
            value.kind = Value::Kind::Table;
            // ordered_json iterates members in insertion order, so entries keep that order.
            for (const auto& [key, element] : json.items()) {
                auto converted = convert(element, depth + 1);
                if (!converted) return converted;
                value.entries.push_back(Entry{key, std::move(*converted)});
            }
            break;
    }
    return value;
}

}  // namespace

Read<Value> value_from_json(const nlohmann::ordered_json& json) {
    return convert(json, 0);
}

}  // namespace ostrelle::config
