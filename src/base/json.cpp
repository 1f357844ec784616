/*
 * Turns Json values into text and text into Json values. Writing recurses through Writer, which
 * appends to one string and sends keys and strings through write_string and non-integers through
 * write_float. Reading goes through parse, where nlohmann's parser feeds events to a DomBuilder
 * that grows the tree in place; an event that returns false ends the parse and leaves its reason
 * for take_error. The three public readers differ only in the RepeatedKeys mode they pass.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/quote.h"
#include "base/utf.h"

namespace ostrelle::base {
namespace {

// ---- writing ----

void write_string(std::string& out, const std::string& text) {
    // append_quoted_string copies bytes from 0x80 up unchanged, so text that is not UTF-8 is
    // repaired first; valid text skips the extra copy.
    if (validate_utf8(text)) {
        append_quoted_string(out, text);
    } else {
        append_quoted_string(out, utf8_lossy(text));
    }
}

void write_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // "-0" would read back as the integer 0 and lose its sign.
    if (value == 0 && std::signbit(value)) {
        out += "-0.0";
        return;
    }
    // fmt writes the shortest text that reads back as the same value of the type it is given.
    if (std::fabs(value) <= FLT_MAX && static_cast<double>(static_cast<float>(value)) == value) {
        // 0.1f held as a double is 0.10000000149011612; it survives the trip through float and
        // back, so it is formatted as a float, giving 0.1. The FLT_MAX test has to come first,
        // because converting a larger double to float is undefined.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(value));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

class Writer {
public:
    Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

    // level is the depth of v itself, 0 for the root: its members go at level + 1 and its closing
    // bracket at level. With indent 2, {"a":[1]} puts "a" after 2 spaces, 1 after 4, the ] after 2
    // and the } after none.
    void value(const Json& v, std::size_t level) {
        switch (v.type()) {
            case Json::value_t::object:
                object(v, level);
                return;
            case Json::value_t::array:
                array(v, level);
                return;
            case Json::value_t::string:
                write_string(out_, v.get_ref<const std::string&>());
                return;
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                fmt::format_to(std::back_inserter(out_), "{}", v.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                fmt::format_to(std::back_inserter(out_), "{}", v.get<std::uint64_t>());
                return;
            case Json::value_t::number_float:
                write_float(out_, v.get<double>());
                return;
            case Json::value_t::binary:
                binary(v.get_binary());
                return;
            case Json::value_t::null:
            case Json::value_t::discarded:
                out_ += "null";
                return;
        }
    }

private:
    void object(const Json& v, std::size_t level) {
        // Without this case the closing newline would split an indented empty object over two
        // lines.
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) out_ += ',';
            first = false;
            newline(level + 1);
            write_string(out_, key);
            out_ += indent_ < 0 ? ":" : ": ";
            value(member, level + 1);
        }
        newline(level);
        out_ += '}';
    }

    void array(const Json& v, std::size_t level) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const Json& element : v) {
            if (!first) out_ += ',';
            first = false;
            newline(level + 1);
            value(element, level + 1);
        }
        newline(level);
        out_ += ']';
    }

    // Written as nlohmann writes binary values; no reader of ours produces them.
    void binary(const Json::binary_t& bytes) {
        out_ += R"({"bytes":[)";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i != 0) out_ += ',';
            fmt::format_to(std::back_inserter(out_), "{}", static_cast<unsigned>(bytes[i]));
        }
        out_ += R"(],"subtype":)";
        if (bytes.has_subtype()) {
            fmt::format_to(std::back_inserter(out_), "{}", bytes.subtype());
        } else {
            out_ += "null";
        }
        out_ += '}';
    }

    void newline(std::size_t level) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(level * static_cast<std::size_t>(indent_), ' ');
    }

    std::string& out_;
    int indent_;
};

// ---- reading ----

// Builds the document from nlohmann's SAX events, so that a repeated key can be refused at the point
// where it appears (the DOM parser silently keeps the last value) and nesting can be bounded.
enum class RepeatedKeys { KeepLast, Refuse, NoteOutermost };

// stack_ holds the open containers, outermost first, each already in its place in the tree under
// root_. A key event sets slot_ and the next value event fills it, so within an object the two
// must alternate, as the parser delivers them. The text must outlive the builder, because
// parse_error reads it.
class DomBuilder final : public nlohmann::json_sax<Json> {
public:
    DomBuilder(std::string_view text, RepeatedKeys repeats) : text_(text), repeats_(repeats) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // The repeat checks run before object[name], which inserts a missing key and would make each
    // name look repeated. For a key already there it returns the existing member, so the later
    // value overwrites the earlier one in place.
    bool key(string_t& name) override {
        Json& object = *stack_.back();
        // Size 1 means that only the outermost container is open, so repeats in nested objects are
        // not noted. The search keeps a key that occurs three times from being listed twice.
        if (repeats_ == RepeatedKeys::NoteOutermost && stack_.size() == 1 && object.contains(name) &&
            std::find(repeated_.begin(), repeated_.end(), name) == repeated_.end()) {
            repeated_.push_back(name);
        }
        if (repeats_ == RepeatedKeys::Refuse && object.contains(name)) {
            std::string quoted;
            write_string(quoted, name);
            error_ = Error(fmt::format("duplicate key {} in the object at \"{}\"", quoted, pointer()));
            return false;
        }
        // This pointer holds only until the object gains another member, which may move its
        // storage; the value that follows the key uses it before that.
        slot_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // nlohmann's text without its "[json.exception.parse_error.101] " prefix.
        std::string_view message = ex.what();
        if (const auto end = message.find("] "); message.starts_with('[') && end != std::string_view::npos) {
            message.remove_prefix(end + 2);
        }
        if (message.starts_with("parse error")) {
            error_ = Error(std::string(message));
            return false;
        }
        // Other faults, such as a number too large for a double, come without their place.
        const std::string_view read = text_.substr(0, std::min(position, text_.size()));
        const auto line_start = read.rfind('\n');
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        const std::size_t column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
        error_ = Error(fmt::format("parse error at line {}, column {}: {}", line, column, message));
        return false;
    }

    Json take_root() { return std::move(root_); }
    std::vector<std::string> take_repeated() { return std::move(repeated_); }
    Error take_error() {
        // Covers a parse that fails without an event having recorded a reason, so that the caller
        // still gets a text.
        if (error_.message().empty()) return Error("JSON text could not be read");
        return std::move(error_);
    }

private:
    // Where the next value goes: the root, the slot of the last key, or the end of the open array.
    Json& target() {
        if (stack_.empty()) return root_;
        Json& container = *stack_.back();
        if (container.is_array()) {
            // The null placeholder gives the element an address at once, which open needs for
            // stack_; the caller then overwrites it.
            container.push_back(Json());
            return container.back();
        }
        return *slot_;
    }

    bool put(Json value) {
        target() = std::move(value);
        return true;
    }

    bool open(Json container) {
        // With 256 containers open, the 257th is refused before it is placed. Scalars do not count
        // as a level.
        if (stack_.size() >= kMaxJsonDepth) {
            error_ = Error(fmt::format("JSON nesting deeper than {} levels", kMaxJsonDepth));
            return false;
        }
        Json& placed = target();
        placed = std::move(container);
        stack_.push_back(&placed);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    // The JSON pointer of the innermost open container. Used when keys are unique, so each outer
    // container's last member is the one that leads into the next.
    std::string pointer() const {
        // In {"a":[1,{"b":1,"b":2}]} the second b finds three open containers. The outermost gives
        // its last key, a, and the array its last index, 2 - 1 = 1, so the result is /a/1. The
        // innermost adds no step, so a repeat in the outermost object gives an empty pointer.
        std::string out;
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Json& container = *stack_[i];
            const std::string step = container.is_array() ? std::to_string(container.size() - 1)
                                                          : container.get_ref<const Json::object_t&>().back().first;
            out += '/';
            for (const char ch : step) {
                // Escaping one character at a time keeps the two replacements apart: a/b~c becomes
                // a~1b~0c.
                if (ch == '~') {
                    out += "~0";
                } else if (ch == '/') {
                    out += "~1";
                } else {
                    out += ch;
                }
            }
        }
        return out;
    }

    std::string_view text_;
    RepeatedKeys repeats_;
    std::vector<std::string> repeated_;
    Json root_;
    // Pointers stay valid: a container is changed only while it is the innermost open one.
    std::vector<Json*> stack_;
    Json* slot_ = nullptr;
    Error error_;
};

Result<JsonWithRepeatedKeys> parse(std::string_view text, RepeatedKeys repeats) {
    // The parser takes a NUL byte for the end of the text, so "123\0..." would read as 123. No JSON
    // text holds one (inside a string it must be escaped).
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const std::string_view before = text.substr(0, nul);
        const auto line_start = before.rfind('\n');
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t column = 1 + (line_start == std::string_view::npos ? nul : nul - line_start - 1);
        return fail(fmt::format("parse error at line {}, column {}: a NUL byte is not allowed in a JSON text", line,
                                column));
    }
    DomBuilder builder(text, repeats);
    const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (!ok) return fail(builder.take_error());
    return JsonWithRepeatedKeys{builder.take_root(), builder.take_repeated()};
}

}  // namespace

std::string dump_json(const Json& value, int indent) {
    std::string out;
    Writer(out, indent).value(value, 0);
    return out;
}

Result<Json> parse_json(std::string_view text) {
    // map changes only a success; an error goes through as it is. The list of repeated keys is
    // dropped here, and is empty anyway, because only NoteOutermost fills it.
    return parse(text, RepeatedKeys::KeepLast).map([](JsonWithRepeatedKeys parsed) { return std::move(parsed.value); });
}

Result<Json> parse_json_unique_keys(std::string_view text) {
    return parse(text, RepeatedKeys::Refuse).map([](JsonWithRepeatedKeys parsed) { return std::move(parsed.value); });
}

Result<JsonWithRepeatedKeys> parse_json_noting_repeated_keys(std::string_view text) {
    return parse(text, RepeatedKeys::NoteOutermost);
}

void append_quoted_string(std::string& out, std::string_view text, bool escape_delete) {
    out += '"';
    for (const char ch : text) {
        // char may be signed, which would make bytes from 0x80 up negative and so less than 0x20.
        // As unsigned values they reach the last branch and are copied, which keeps UTF-8
        // sequences whole.
        const auto byte = static_cast<unsigned char>(ch);
        if (const auto escape = backslash_escape(ch); !escape.empty()) {
            out += escape;
        } else if (ch == '\b') {
            out += "\\b";
        } else if (ch == '\f') {
            out += "\\f";
        } else if (byte < 0x20 || (escape_delete && byte == 0x7F)) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(byte));
        } else {
            out += ch;
        }
    }
    out += '"';
}

}  // namespace ostrelle::base
