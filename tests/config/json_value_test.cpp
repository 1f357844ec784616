// JSON arguments to Value: a tree built in code is not bounded by the JSON reader, so the
// conversion bounds its own depth.
#include "config/json_value.h"

#include <gtest/gtest.h>

namespace ostrelle::config {
namespace {

// `depth` arrays or objects around a number, alternating.
nlohmann::ordered_json nested(std::size_t depth) {
    nlohmann::ordered_json value = 1;
    for (std::size_t i = 0; i < depth; ++i) {
        nlohmann::ordered_json outer = i % 2 == 0 ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
        if (outer.is_array()) {
            outer.push_back(std::move(value));
        } else {
            outer["k"] = std::move(value);
        }
        value = std::move(outer);
    }
    return value;
}

TEST(ValueFromJson, NestingIsBounded) {
    // The outermost container is depth 0.
    const auto at_limit = value_from_json(nested(kMaxValueDepth + 1));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
    std::size_t depth = 0;
    for (const Value* v = &*at_limit; v->kind != Value::Kind::Integer; ++depth) {
        v = v->kind == Value::Kind::Array ? &v->items.front() : &v->entries.front().value;
    }
    EXPECT_EQ(depth, kMaxValueDepth + 1);

    for (const std::size_t too_deep : {kMaxValueDepth + 2, std::size_t{5000}}) {
        const auto refused = value_from_json(nested(too_deep));
        ASSERT_FALSE(refused.has_value()) << too_deep;
        EXPECT_EQ(refused.error().message, "objects and arrays may not nest deeper than 256 levels");
    }
}

}  // namespace
}  // namespace ostrelle::config
