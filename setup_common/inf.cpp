/*
 * Parses INF text in stages and then answers lookups on the result. Physical lines are first
 * joined into logical ones and grouped under their section headers, with their text still raw. The
 * [Strings] section is collected next, and only then are the keys and fields of every section
 * resolved, so an entry may use a string that is defined further down. The first error ends the
 * parse, and its message names the line where the logical line began. Lookups scan the parsed
 * sections in file order, each built on the one below it: value uses fields, fields uses entries,
 * and entries uses section.
 */
#include "setup_common/inf.h"

#include <fmt/format.h>

#include <map>

namespace ostrelle::setup {

// Folds only A to Z, so the result does not depend on the locale, and bytes outside ASCII must
// match exactly.
bool equal_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// Both the storing and the looking up of a string key go through this function; a key that skipped
// it on one side would not be found in the map.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

struct RawLine {
    std::string text;
    std::size_t number;
};

// Joins continued lines and drops comments; quotes protect ';' and '\'.
base::Result<std::vector<RawLine>> logical_lines(std::string_view text) {
    // An empty text gives an empty list. Blank and comment-only lines are counted but not stored,
    // so each stored text has at least one character and parse may call front() on it.
    std::vector<RawLine> lines;
    std::string pending;
    std::size_t pending_start = 0;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        ++number;
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Quote state starts afresh on each physical line, so a quote left open on one line does
        // not hide a ';' on the next.
        bool quoted = false;
        std::size_t cut = line.size();
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (line[i] == ';' && !quoted) {
                cut = i;
                break;
            }
        }
        std::string_view kept = trim(line.substr(0, cut));
        if (pending.empty()) pending_start = number;
        const bool continued = !kept.empty() && kept.back() == '\\' && !quoted &&
                               (kept.size() < 2 || kept[kept.size() - 2] == ' ' || kept[kept.size() - 2] == '\t');
        if (continued) kept.remove_suffix(1);
        pending += kept;
        // A continuation mark on the very last line has nothing to join, so what is pending is
        // stored instead of lost.
        if (continued && at <= text.size()) continue;
        if (!pending.empty()) lines.push_back({pending, pending_start});
        pending.clear();
        if (end == text.size()) break;
    }
    return lines;
}

// Splits at commas outside quotes; keeps the quotes for the caller.
std::vector<std::string> split_fields(std::string_view value) {
    // The result has at least one field: an empty value gives one empty field, and "a,,b" gives
    // "a", "" and "b". A doubled quote flips the state twice and so leaves it unchanged.
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false;
    for (char c : value) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            fields.emplace_back(trim(current));
            current.clear();
            continue;
        }
        current += c;
    }
    fields.emplace_back(trim(current));
    return fields;
}

using Strings = std::map<std::string, std::string>;

// Removes quotes (a doubled quote inside quotes is one quote) and replaces %name% outside quotes
// from [Strings]; %% is one percent sign; a %number% (a directory id) stays.
base::Result<std::string> resolve(std::string_view field, const Strings& strings, std::size_t line) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '"') {
            if (quoted && i + 1 < field.size() && field[i + 1] == '"') {
                out += '"';
                ++i;
                continue;
            }
            quoted = !quoted;
            continue;
        }
        // This branch does not look at the quote state, so a %name% within quotes is replaced as
        // well. A percent sign with no partner later in the field is kept as it is.
        if (c == '%') {
            const std::size_t close = field.find('%', i + 1);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            const std::string_view name = field.substr(i + 1, close - i - 1);
            if (name.empty()) {
                out += '%';
            } else if (auto it = strings.find(lower(name)); it != strings.end()) {
                // The replacement is appended without being scanned again, so quotes or percent
                // signs in a string's value are plain text here.
                out += it->second;
            } else if (name.find_first_not_of("0123456789") == std::string_view::npos) {
                // For "%12%\x", i is 0 and close is 3, so the four characters "%12%" are copied
                // with their percent signs. The map is asked first, so a string whose key is all
                // digits would win.
                out += field.substr(i, close - i + 1);
            } else {
                return base::fail(fmt::format("line {}: string %{}% is not defined", line, name));
            }
            i = close;
            continue;
        }
        out += c;
    }
    if (quoted) return base::fail(fmt::format("line {}: unclosed quote", line));
    return out;
}

std::size_t find_outside_quotes(std::string_view text, char wanted) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == wanted && !quoted) return i;
    }
    return std::string_view::npos;
}

}  // namespace

base::Result<Inf> Inf::parse(std::string_view text) {
    auto lines = logical_lines(text);
    if (!lines) return base::fail(lines.error());
    // Holds a section's unresolved lines until all strings are known.
    struct RawSection {
        std::string name;
        std::vector<RawLine> lines;
    };
    std::vector<RawSection> raw;
    for (RawLine& line : *lines) {
        if (line.text.front() == '[') {
            const auto close = line.text.find(']');
            if (close == std::string::npos) return base::fail(fmt::format("line {}: unclosed section name", line.number));
            // For "[Version]" close is 8, so seven characters from position 1 are taken. Text
            // after the bracket is ignored, and %name% in a section name is not replaced.
            std::string name(trim(std::string_view(line.text).substr(1, close - 1)));
            for (const RawSection& seen : raw) {
                if (equal_ascii_ignoring_case(seen.name, name)) {
                    return base::fail(fmt::format("line {}: section [{}] appears twice", line.number, name));
                }
            }
            raw.push_back({std::move(name), {}});
            continue;
        }
        if (raw.empty()) return base::fail(fmt::format("line {}: text before the first section", line.number));
        raw.back().lines.push_back(std::move(line));
    }

    Strings strings;
    for (const RawSection& section : raw) {
        if (!equal_ascii_ignoring_case(section.name, "Strings")) continue;
        for (const RawLine& line : section.lines) {
            const auto eq = find_outside_quotes(line.text, '=');
            if (eq == std::string::npos) continue;
            // Resolved against an empty map, so a string's value cannot refer to another string:
            // %other% in it fails the parse, while %% and %12% are accepted.
            auto value = resolve(trim(std::string_view(line.text).substr(eq + 1)), {}, line.number);
            if (!value) return base::fail(value.error());
            // When a key is repeated, the last value wins.
            strings[lower(trim(std::string_view(line.text).substr(0, eq)))] = *value;
        }
    }

    Inf inf;
    for (const RawSection& section : raw) {
        InfSection parsed{section.name, {}};
        for (const RawLine& line : section.lines) {
            InfEntry entry;
            entry.line = line.number;
            std::string_view value = line.text;
            const auto eq = find_outside_quotes(line.text, '=');
            // Without an equals sign outside quotes the key stays empty and the whole line is
            // split into fields.
            if (eq != std::string::npos) {
                auto key = resolve(trim(std::string_view(line.text).substr(0, eq)), strings, line.number);
                if (!key) return base::fail(key.error());
                entry.key = *key;
                value = std::string_view(line.text).substr(eq + 1);
            }
            // Splitting comes before resolving, so a comma inside a string's value does not make a
            // new field: with A = "x, y", the value "%A%,z" gives two fields, "x, y" and "z".
            for (const std::string& field : split_fields(trim(value))) {
                auto resolved = resolve(field, strings, line.number);
                if (!resolved) return base::fail(resolved.error());
                entry.fields.push_back(std::move(*resolved));
            }
            parsed.entries.push_back(std::move(entry));
        }
        inf.sections_.push_back(std::move(parsed));
    }
    return inf;
}

const InfSection* Inf::section(std::string_view name) const {
    for (const InfSection& section : sections_) {
        if (equal_ascii_ignoring_case(section.name, name)) return &section;
    }
    return nullptr;
}

std::vector<const InfEntry*> Inf::entries(std::string_view section_name, std::string_view key) const {
    // The pointers refer to entries inside this Inf and are valid only as long as those are. An
    // empty key finds the lines without an equals sign.
    std::vector<const InfEntry*> found;
    if (const InfSection* s = section(section_name)) {
        for (const InfEntry& entry : s->entries) {
            if (equal_ascii_ignoring_case(entry.key, key)) found.push_back(&entry);
        }
    }
    return found;
}

std::optional<std::vector<std::string>> Inf::fields(std::string_view section_name, std::string_view key) const {
    const auto found = entries(section_name, key);
    if (found.empty()) return std::nullopt;
    return found.front()->fields;
}

std::optional<std::string> Inf::value(std::string_view section_name, std::string_view key) const {
    auto found = fields(section_name, key);
    // "key =" parses to one empty field, so it yields an empty string; nothing is returned when
    // the section or the key is absent.
    if (!found || found->empty()) return std::nullopt;
    return found->front();
}

}  // namespace ostrelle::setup
