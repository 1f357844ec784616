#include "config/toml_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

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

Value convert(const toml::node& node);

Value convert_table(const toml::table& table) {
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
    for (const auto& item : items) value.entries.push_back(Entry{std::string(item.key->str()), convert(*item.node)});
    return value;
}

Value convert(const toml::node& node) {
    Value value;
    switch (node.type()) {
        case toml::node_type::table:
            return convert_table(*node.as_table());
        case toml::node_type::array:
            value.kind = Value::Kind::Array;
            for (const auto& element : *node.as_array()) value.items.push_back(convert(element));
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

// Text that no TOML document may hold, found before the parser sees it: raw control characters
// other than tab and line breaks, non-ASCII characters outside strings and comments, quotes and
// brackets inside a bare value (where the parser would read on past them), and a backslash before
// a non-ASCII character in a string. The parser's whitespace tables have undefined behaviour for
// many non-ASCII characters where it does not expect them, so it must never meet them there.
std::optional<ReadError> screen_text(std::string_view text) {
    enum class State { Normal, Comment, Basic, MultiBasic, Literal, MultiLiteral };
    enum class Frame { Top, Header, Array, Inline };
    struct Level {
        Frame frame;
        bool value = false;  // after "=" (or inside an array): a value comes, not a key
    };
    std::vector<Level> levels{Level{Frame::Top}};
    State state = State::Normal;
    bool bare = false;  // inside a bare value such as a number, a date or true
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    const auto refuse_here = [&](std::string message) {
        return ReadError{std::move(message), SourceSpan{line, column, 1}};
    };
    // Length of the run of `quote` characters starting at i.
    const auto run = [&](std::size_t i, char quote) {
        std::size_t n = 0;
        while (i + n < text.size() && text[i + n] == quote) ++n;
        return n;
    };
    const auto is_terminator = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        std::size_t step = 1;
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            return refuse_here(fmt::format("control character U+{:04X} is not allowed in a TOML document", byte));
        }
        if (byte >= 0x80 && (state == State::Normal)) {
            return refuse_here("a non-ASCII character is only allowed in a string or a comment");
        }
        Level& level = levels.back();
        switch (state) {
            case State::Normal:
                if (bare && !is_terminator(c)) {
                    if (c == '"' || c == '\'' || c == '[' || c == '{') {
                        return refuse_here(fmt::format("unexpected '{}' in a value", c));
                    }
                    break;
                }
                bare = false;
                if (c == '#') {
                    state = State::Comment;
                } else if (c == '"') {
                    step = run(i, '"') >= 3 ? 3 : 1;
                    state = step == 3 ? State::MultiBasic : State::Basic;
                } else if (c == '\'') {
                    step = run(i, '\'') >= 3 ? 3 : 1;
                    state = step == 3 ? State::MultiLiteral : State::Literal;
                } else if (c == '=') {
                    level.value = true;
                } else if (c == ',') {
                    if (level.frame == Frame::Inline) level.value = false;
                } else if (c == '[') {
                    levels.push_back(level.value ? Level{Frame::Array, true} : Level{Frame::Header, false});
                } else if (c == '{') {
                    levels.push_back(Level{Frame::Inline, false});
                } else if (c == ']' || c == '}') {
                    if (levels.size() > 1) levels.pop_back();
                } else if (c == '\n') {
                    if (level.frame == Frame::Top) level.value = false;
                } else if (level.value && c != ' ' && c != '\t' && c != '\r') {
                    bare = true;
                }
                break;
            case State::Comment:
                if (c == '\n') {
                    state = State::Normal;
                    if (level.frame == Frame::Top) level.value = false;
                }
                break;
            case State::Basic:
            case State::MultiBasic:
                if (c == '\\') {
                    if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
                        ++column;
                        return refuse_here("invalid escape sequence");
                    }
                    if (state == State::MultiBasic) {
                        // A backslash before blanks: the parser skips the blanks and line breaks that
                        // follow and tests the next character as whitespace, which must be ASCII.
                        std::size_t k = i + 1;
                        while (k < text.size() &&
                               (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) {
                            ++k;
                        }
                        if (k > i + 1 && k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) {
                            return refuse_here("a line-ending backslash must be followed by an ASCII character");
                        }
                    }
                    if (i + 1 < text.size() && text[i + 1] != '\n') step = 2;
                } else if (state == State::Basic && (c == '"' || c == '\n')) {
                    state = State::Normal;
                } else if (state == State::MultiBasic && c == '"' && run(i, '"') >= 3) {
                    step = std::min<std::size_t>(run(i, '"'), 5);  // up to two quotes may end the content
                    state = State::Normal;
                }
                break;
            case State::Literal:
                if (c == '\'' || c == '\n') state = State::Normal;
                break;
            case State::MultiLiteral:
                if (c == '\'' && run(i, '\'') >= 3) {
                    step = std::min<std::size_t>(run(i, '\''), 5);
                    state = State::Normal;
                }
                break;
        }
        for (std::size_t k = 0; k < step; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b == '\n') {
                ++line;
                column = 1;
            } else if ((b & 0xC0) != 0x80) {
                ++column;
            }
        }
        i += step;
    }
    return std::nullopt;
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
    if (auto error = screen_text(text)) return tl::unexpected<std::string>(frame_error(text, *error));
    toml_assumption_failed = false;
    try {
        const toml::table table = toml::parse(text);
        if (toml_assumption_failed) {
            return tl::unexpected<std::string>("TOML parse error: the text is not a valid TOML document");
        }
        Value value = convert_table(table);
        value.span = {};
        return value;
    } catch (const toml::parse_error& e) {
        ReadError error{std::string(e.description()), span_of(e.source())};
        return tl::unexpected<std::string>(frame_error(text, error));
    }
}

}  // namespace ostrelle::config
