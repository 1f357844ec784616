#include "config/toml_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include "config/toml_screen.h"

// The parser checks its assumptions about the text with TOML_ASSERT, and on some malformed text
// they fail (for example "[\\a]" or "[1,}"), which would end the program. Here a failed check is
// noted and the parser goes on to its own error handling; text that broke an assumption is then
// refused whatever the parser made of it. NDEBUG would turn the checks into compiler assumptions,
// so it is kept away from the parser.
namespace ostrelle::config {
namespace {
thread_local bool toml_assumption_failed = false;
void note_toml_assumption_failed() {
    toml_assumption_failed = true;
}
}  // namespace
}  // namespace ostrelle::config
#ifdef NDEBUG
#define OSTRELLE_RESTORE_NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::ostrelle::config::note_toml_assumption_failed())
#include <toml++/toml.h>
#ifdef OSTRELLE_RESTORE_NDEBUG
#define NDEBUG
#undef OSTRELLE_RESTORE_NDEBUG
#endif

namespace ostrelle::config {

namespace {

SourceSpan span_of(const toml::source_region& region) {
    SourceSpan span;
    span.line = region.begin.line;
    span.column = region.begin.column;
    span.width = region.end.line == region.begin.line && region.end.column > region.begin.column
                     ? region.end.column - region.begin.column
                     : 1;
    return span;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
    if (a.line == 0) return false;  // unknown positions sort last
    if (b.line == 0) return true;
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

std::string date_time_text(const toml::node& node) {
    std::ostringstream out;
    if (const auto* v = node.as_date_time()) out << *v;
    if (const auto* v = node.as_date()) out << *v;
    if (const auto* v = node.as_time()) out << *v;
    return out.str();
}

Read<Value> convert(const toml::node& node, std::size_t depth);

// Recursion over the parsed tree is bounded, as the screen bounds the text, so that no document
// can exhaust the stack.
tl::unexpected<ReadError> too_deep(const toml::node& node) {
    return refuse(fmt::format("tables and arrays may not nest deeper than {} levels", kMaxValueDepth),
                  span_of(node.source()));
}

Read<Value> convert_table(const toml::table& table, std::size_t depth) {
    if (depth > kMaxValueDepth) return too_deep(table);
    struct Item {
        const toml::key* key;
        const toml::node* node;
    };
    std::vector<Item> items;
    items.reserve(table.size());
    for (auto&& [key, node] : table) items.push_back(Item{&key, &node});
    // The parser keeps keys sorted by name; the reading rules go by their place in the file.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return before(a.key->source().begin, b.key->source().begin); });
    Value value;
    value.kind = Value::Kind::Table;
    value.span = span_of(table.source());
    value.entries.reserve(items.size());
    for (const auto& item : items) {
        auto converted = convert(*item.node, depth + 1);
        if (!converted) return tl::unexpected(std::move(converted.error()));
        value.entries.push_back(Entry{std::string(item.key->str()), std::move(*converted)});
    }
    return value;
}

Read<Value> convert(const toml::node& node, std::size_t depth) {
    Value value;
    switch (node.type()) {
        case toml::node_type::table:
            return convert_table(*node.as_table(), depth);
        case toml::node_type::array:
            if (depth > kMaxValueDepth) return too_deep(node);
            value.kind = Value::Kind::Array;
            for (const auto& element : *node.as_array()) {
                auto converted = convert(element, depth + 1);
                if (!converted) return converted;
                value.items.push_back(std::move(*converted));
            }
            break;
        case toml::node_type::string:
            value.kind = Value::Kind::String;
            value.text = node.as_string()->get();
            break;
        case toml::node_type::integer: {
            const std::int64_t n = node.as_integer()->get();
            value.kind = Value::Kind::Integer;
            value.integer.negative = n < 0;
            value.integer.magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
            break;
        }
        case toml::node_type::floating_point:
            value.kind = Value::Kind::Float;
            value.floating = node.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            value.kind = Value::Kind::Boolean;
            value.boolean = node.as_boolean()->get();
            break;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            value.kind = Value::Kind::DateTime;
            value.text = date_time_text(node);
            break;
        case toml::node_type::none:
            break;
    }
    value.span = span_of(node.source());
    return value;
}

std::string_view line_of(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t i = 1; i < line; ++i) {
        const auto next = text.find('\n', start);
        if (next == std::string_view::npos) return {};
        start = next + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto result = text.substr(start, end - start);
    if (!result.empty() && result.back() == '\r') result.remove_suffix(1);
    return result;
}

}  // namespace

std::string frame_error(std::string_view text, const ReadError& error) {
    if (!error.span.known()) return error.message;
    const auto number = std::to_string(error.span.line);
    const std::string gutter(number.size(), ' ');
    const auto column = std::max<std::uint32_t>(error.span.column, 1);
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n", error.span.line,
                       column, gutter, number, line_of(text, error.span.line), gutter, std::string(column - 1, ' '),
                       std::string(std::max<std::uint32_t>(error.span.width, 1), '^'), error.message);
}

tl::expected<Value, std::string> parse_toml(std::string_view text) {
    // The one place a mark is dropped: a file starting with two is not a TOML document.
    text = without_byte_order_mark(text);
    auto screened = screen_toml(text);
    if (!screened) return tl::unexpected<std::string>(frame_error(text, screened.error()));
    toml_assumption_failed = false;
    try {
        const toml::table table = toml::parse(*screened);
        if (toml_assumption_failed) {
            return tl::unexpected<std::string>("TOML parse error: the text is not a valid TOML document");
        }
        auto value = convert_table(table, 0);
        if (!value) return tl::unexpected<std::string>(frame_error(*screened, value.error()));
        value->span = {};
        return std::move(*value);
    } catch (const toml::parse_error& e) {
        ReadError error{std::string(e.description()), span_of(e.source())};
        return tl::unexpected<std::string>(frame_error(*screened, error));
    }
}

}  // namespace ostrelle::config
