/*
 * Turns a list of directives into a filter, then decides for the level and target of an event
 * whether it passes. Parsing cuts the list at commas, tells bare levels, bare targets and pairs
 * apart, and leaves the directives in an order that lets allows stop at the first one covering the
 * target. One bad item refuses the whole list, and filter_from_environment then uses the default
 * filter.
 */
#include "logging/filter.h"

#include <algorithm>
#include <cctype>

namespace ostrelle::logging {

namespace {

// Returns a view into the caller's text, empty when all of it is blank. The casts are needed
// because isspace is undefined for the negative values a plain char can hold.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Outer nothing: not a level name. Inner nothing: "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
    static constexpr struct {
        std::string_view name;
        std::optional<Level> level;
    } kLevels[] = {
        {"off", std::nullopt}, {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& entry : kLevels) {
        if (equals_ignoring_case(text, entry.name)) return entry.level;
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == '[' || c == ']' || c == '{' ||
               c == '}' || c == '"';
    });
}

// "ostrelle::audio" covers itself and "ostrelle::audio::…", nothing else.
bool covers(std::string_view prefix, std::string_view target) {
    if (target.substr(0, prefix.size()) != prefix) return false;
    // The prefix has matched by now, so its size is at most that of the target and substr cannot
    // throw.
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
    LevelFilter filter;
    std::optional<std::optional<Level>> bare_level;
    while (true) {
        const auto comma = directives.find(',');
        // When no comma is left, npos as the length takes the rest of the text. Empty items are
        // skipped, so "info,,ostrelle::audio=debug," gives one level and one directive.
        const std::string_view item = trim(directives.substr(0, comma));
        if (!item.empty()) {
            const auto equals = item.find('=');
            if (equals == std::string_view::npos) {
                if (auto level = parse_level(item)) {
                    // The last bare level stands: "warn,debug" leaves debug. Level names are tried
                    // before targets, so a bare "error" is not taken for a target.
                    bare_level = *level;
                } else if (valid_target(item)) {
                    filter.directives_.push_back(Directive{std::string(item), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim(item.substr(0, equals));
                // The split is at the first '='. A second one lands in the level text, which then
                // matches no name.
                const auto level = parse_level(trim(item.substr(equals + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                filter.directives_.push_back(Directive{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    // For "off" the outer optional is set and the inner one empty, and that empty value must
    // replace the default of info.
    if (bare_level) filter.default_level_ = *bare_level;
    // Longest target first, so the first match is the most specific; among equal targets the
    // later directive wins, as it would when read in order.
    std::reverse(filter.directives_.begin(), filter.directives_.end());
    // The sort must be stable to keep the reversed order among equal lengths:
    // "a=warn,bb=info,a=debug" becomes bb=info, a=debug, a=warn, so target "a" gets debug.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool LevelFilter::allows(Level level, std::string_view target) const {
    std::optional<Level> limit = default_level_;
    for (const Directive& d : directives_) {
        if (covers(d.target, target)) {
            limit = d.level;
            break;
        }
    }
    // More severe levels have smaller numbers: with a limit of Warn (2), Error (1) passes and Info
    // (3) does not. An empty limit passes nothing.
    return limit.has_value() && static_cast<int>(level) <= static_cast<int>(*limit);
}

LevelFilter filter_from_environment(const platform::Environment& environment) {
    const auto value = environment.get(kLogFilterVariable);
    if (!value) return LevelFilter();
    return LevelFilter::parse(*value).value_or(LevelFilter());
}

}  // namespace ostrelle::logging
