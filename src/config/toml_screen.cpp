/*
 * Scans TOML text once, ahead of the real parser, and refuses what must not reach it: control
 * characters, stray non-ASCII characters, quotes or opening brackets inside a bare value, some bad
 * escapes and too deep nesting. Screen::run calls step until the text ends or something is
 * refused. step acts on the lexical state, while a stack of levels tracks the open headers, arrays
 * and inline tables and their depth. The result is the same text, except that some characters
 * after line-ending backslashes become escapes. Other malformed text passes through for the parser
 * to judge.
 */
#include "config/toml_screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/utf.h"

namespace ostrelle::config {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_ascii(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    return static_cast<unsigned char>(c) < 0x80;
}

// The length of the UTF-8 sequence that starts with `lead`, 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead) {
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF.
    // Continuation bytes also give 0. The bytes after the lead are not looked at here, so the
    // caller must still validate the sequence.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

enum class State { Normal, Comment, Basic, MultiBasic, Literal, MultiLiteral };
enum class Frame { Top, Header, Array, Inline };

// One open construct on the stack. The Top level at the bottom stays for the whole scan and
// carries the depth of the table named by the last header.
struct Level {
    Frame frame;
    bool value = false;           // after "=" (or inside an array): a value comes, not a key
    std::size_t depth = 0;        // Top: the current table's; Array, Inline: the container's own
    std::size_t dots = 0;         // dots so far in the key (Top, Inline) or header (Header)
    std::size_t value_depth = 0;  // Top, Inline: the depth a container given as the value would have
};

// Holds a view of the text, which must outlive it, and serves for one run, since run moves the
// output away.
class Screen {
public:
    explicit Screen(std::string_view text) : text_(text) {}

    tl::expected<std::string, ReadError> run() {
        while (i_ < text_.size()) {
            if (auto refused = step()) return tl::unexpected(std::move(*refused));
        }
        // copied_ is still 0 if nothing was rewritten, and this then copies the whole text.
        out_.append(text_.substr(copied_));
        return std::move(out_);
    }

private:
    std::optional<ReadError> refuse(std::string message) const {
        return ReadError{std::move(message), SourceSpan{line_, column_, 1}};
    }

    std::size_t run_of(std::size_t at, char quote) const {
        std::size_t n = 0;
        while (at + n < text_.size() && text_[at + n] == quote) ++n;
        return n;
    }

    // These characters end a bare value. A dot is not among them, so the one in 1.5 is not counted
    // as a key separator.
    static bool is_terminator(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#';
    }

    std::optional<ReadError> too_deep() const {
        return refuse(fmt::format("tables and arrays may not nest deeper than {} levels", kMaxValueDepth));
    }

    // The depth of the table the open header names so far: its components, plus one for each
    // further bracket of an array-of-tables header.
    std::size_t header_depth() const {
        // For "[[a.b" the outer bracket adds 0 + 1 and the inner one 1 + 1, giving 3: a at 1, the
        // array b at 2 and its element table at 3.
        std::size_t depth = 0;
        for (auto it = levels_.rbegin(); it != levels_.rend() && it->frame == Frame::Header; ++it) {
            depth += it->dots + 1;
        }
        return depth;
    }

    // The depth of a container opened here as a value.
    std::size_t opened_depth(const Level& level) const {
        return level.frame == Frame::Array ? level.depth + 1 : level.value_depth;
    }

    std::optional<ReadError> step() {
        const char c = text_[i_];
        const auto byte = static_cast<unsigned char>(c);
        std::size_t step = 1;
        // This comes before the state is looked at, so it holds inside strings and comments too.
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            return refuse(fmt::format("control character U+{:04X} is not allowed in a TOML document", byte));
        }
        if (!is_ascii(c) && state_ == State::Normal) {
            return refuse("a non-ASCII character is only allowed in a string or a comment");
        }
        // A push onto levels_ may move its elements, so no branch may use this reference after
        // pushing.
        Level& level = levels_.back();
        switch (state_) {
            case State::Normal:
                if (bare_ && !is_terminator(c)) {
                    if (c == '"' || c == '\'' || c == '[' || c == '{') {
                        return refuse(fmt::format("unexpected '{}' in a value", c));
                    }
                    break;
                }
                bare_ = false;
                if (c == '#') {
                    state_ = State::Comment;
                } else if (c == '"') {
                    // Two quotes give a step of 1: the first opens a string and the second closes
                    // it, which makes it empty.
                    step = run_of(i_, '"') >= 3 ? 3 : 1;
                    state_ = step == 3 ? State::MultiBasic : State::Basic;
                } else if (c == '\'') {
                    step = run_of(i_, '\'') >= 3 ? 3 : 1;
                    state_ = step == 3 ? State::MultiLiteral : State::Literal;
                } else if (c == '=') {
                    level.value = true;
                    // After "[a.b]" the Top depth is 2. In "c.d = [[1]]" the one dot makes this 2
                    // + 1 + 1 = 4, so the outer array is at depth 4 and the inner one at 5.
                    level.value_depth = level.depth + level.dots + 1;
                } else if (c == '.' && (level.frame == Frame::Header || !level.value)) {
                    ++level.dots;
                    // A dotted key creates tables on its way, so these count even when the value
                    // is a scalar: "a.b = 1" at the top reaches depth 1 for table a.
                    const std::size_t depth = level.frame == Frame::Header ? header_depth() : level.depth + level.dots;
                    if (depth > kMaxValueDepth) return too_deep();
                } else if (c == ',') {
                    // After a comma an inline table expects a key again, while an array goes on
                    // expecting values.
                    if (level.frame == Frame::Inline) {
                        level.value = false;
                        level.dots = 0;
                    }
                } else if (c == '[') {
                    // The same bracket opens an array where a value is due and a header elsewhere.
                    // A new Header level has value false, so the second bracket of "[[" opens
                    // another Header.
                    if (level.value) {
                        const std::size_t depth = opened_depth(level);
                        if (depth > kMaxValueDepth) return too_deep();
                        levels_.push_back(Level{Frame::Array, true, depth});
                    } else {
                        levels_.push_back(Level{Frame::Header});
                        if (header_depth() > kMaxValueDepth) return too_deep();
                    }
                } else if (c == '{') {
                    const std::size_t depth = opened_depth(level);
                    if (depth > kMaxValueDepth) return too_deep();
                    levels_.push_back(Level{Frame::Inline, false, depth});
                } else if (c == ']' || c == '}') {
                    close(c);
                } else if (c == '\n') {
                    // Only at the top level does a line break end the key and value. An array may
                    // span lines and must keep its state.
                    if (level.frame == Frame::Top) {
                        level.value = false;
                        level.dots = 0;
                    }
                } else if (level.value && c != ' ' && c != '\t' && c != '\r') {
                    bare_ = true;
                }
                break;
            case State::Comment:
                if (c == '\n') {
                    state_ = State::Normal;
                    // The line break that ends a comment is consumed in this state, so the reset
                    // done in Normal has to be repeated here.
                    if (level.frame == Frame::Top) {
                        level.value = false;
                        level.dots = 0;
                    }
                }
                break;
            case State::Basic:
            case State::MultiBasic:
                if (c == '\\') return backslash();
                // A line break also ends the string here without a refusal, leaving the error to
                // the parser.
                if (state_ == State::Basic && (c == '"' || c == '\n')) {
                    state_ = State::Normal;
                } else if (state_ == State::MultiBasic && c == '"' && run_of(i_, '"') >= 3) {
                    step = std::min<std::size_t>(run_of(i_, '"'), 5);  // up to two quotes may end the content
                    state_ = State::Normal;
                }
                break;
            case State::Literal:
                if (c == '\'' || c == '\n') state_ = State::Normal;
                break;
            case State::MultiLiteral:
                if (c == '\'' && run_of(i_, '\'') >= 3) {
                    // As with basic strings: a closing run of four quotes is taken whole, the
                    // first being content.
                    step = std::min<std::size_t>(run_of(i_, '\''), 5);
                    state_ = State::Normal;
                }
                break;
        }
        advance(step);
        return std::nullopt;
    }

    void close(char c) {
        // The bottom level must stay, so a stray closing bracket is ignored. Bracket kinds are not
        // matched either; that is left to the parser.
        if (levels_.size() == 1) return;
        const Level closed = levels_.back();
        levels_.pop_back();
        Level& outer = levels_.back();
        if (c == ']' && closed.frame == Frame::Header) {
            if (outer.frame == Frame::Header) {
                outer.dots += closed.dots + 1;  // "[[a.b]]": the array's element is one level deeper
            } else if (outer.frame == Frame::Top) {
                // For "[[a.b]]" the inner close leaves the outer header with 0 + 1 + 1 = 2 dots,
                // and the outer close then sets the depth to 3.
                outer.depth = closed.dots + 1;
                outer.value = false;
                outer.dots = 0;
            }
        }
    }

    // A backslash in a basic string, at i_.
    std::optional<ReadError> backslash() {
        const std::size_t next = i_ + 1;
        if (next < text_.size() && !is_ascii(text_[next])) {
            // Moves onto the offending character first, because refuse reports the current
            // position.
            advance(1);
            return refuse("invalid escape sequence");
        }
        if (state_ == State::MultiBasic && next < text_.size() && is_blank(text_[next])) {
            std::size_t k = next;
            while (k < text_.size() && is_blank(text_[k])) ++k;
            if (k < text_.size() && text_[k] != '\n' && text_[k] != '\r') {
                return refuse("line-ending backslashes must be the last non-whitespace character on the line");
            }
        }
        if (state_ == State::MultiBasic && next < text_.size() &&
            (is_blank(text_[next]) || text_[next] == '\n' || text_[next] == '\r')) {
            return line_ending_backslash();
        }
        // The escaped character is skipped, but a line break still counts as one (and ends a
        // single-line string).
        advance(next < text_.size() && text_[next] != '\n' ? 2 : 1);
        return std::nullopt;
    }

    // The parser skips the blanks and line breaks after a line-ending backslash and then tests the
    // next character as whitespace, which for many non-ASCII characters is undefined behaviour in
    // its tables. That character is handed over as its escape instead: the same text.
    std::optional<ReadError> line_ending_backslash() {
        std::size_t k = i_ + 1;
        while (k < text_.size() && (is_blank(text_[k]) || text_[k] == '\n' || text_[k] == '\r')) ++k;
        advance(k - i_);
        if (k >= text_.size() || is_ascii(text_[k])) return std::nullopt;

        const std::size_t length = sequence_length(static_cast<unsigned char>(text_[k]));
        // substr stops at the end of the text, so a sequence cut short shows up as a size below
        // length.
        const std::string_view sequence = text_.substr(k, length);
        if (length == 0 || sequence.size() != length || !base::validate_utf8(sequence).has_value()) {
            return refuse("invalid UTF-8 in a string");
        }
        const char32_t code_point = base::utf8_to_utf32_lossy(sequence).front();
        out_.append(text_.substr(copied_, k - copied_));
        out_.append(code_point > 0xFFFF ? fmt::format("\\U{:08X}", static_cast<std::uint32_t>(code_point))
                                        : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(code_point)));
        copied_ = k + length;
        advance(length);
        return std::nullopt;
    }

    // The only place that moves i_, so line and column stay in step with it. Continuation bytes
    // add no column: a two-byte character counts as one.
    void advance(std::size_t count) {
        for (std::size_t k = 0; k < count && i_ < text_.size(); ++k, ++i_) {
            const auto b = static_cast<unsigned char>(text_[i_]);
            if (b == '\n') {
                ++line_;
                column_ = 1;
            } else if ((b & 0xC0) != 0x80) {
                ++column_;
            }
        }
    }

    std::string_view text_;
    std::string out_;
    std::size_t copied_ = 0;  // text_ before this is in out_
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    State state_ = State::Normal;
    bool bare_ = false;  // inside a bare value such as a number, a date or true
    // Never empty, so back() is valid at each step.
    std::vector<Level> levels_{Level{Frame::Top}};
};

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) {
    // At most one mark is removed. The scan would refuse one left in front, as it is non-ASCII
    // outside a string.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    return text;
}

// A refusal's position refers to the text passed in, not to the rewritten copy.
tl::expected<std::string, ReadError> screen_toml(std::string_view text) {
    return Screen(text).run();
}

}  // namespace ostrelle::config
