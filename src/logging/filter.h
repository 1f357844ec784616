// The level filter: which events reach the log file, by level and target.
//
// A filter is a comma-separated list of directives. A bare level ("info", "warn", "off") sets the
// level for every target; "target=level" sets it for a target and everything below it on "::"
// boundaries ("ostrelle::audio" covers "ostrelle::audio::engine" but not "ostrelle::audiox"); a
// bare target means "target=trace". The longest matching target wins; targets no directive names
// get the bare level, or "info" when there is none. Level names are case-insensitive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "platform/environment.h"

namespace ostrelle::logging {

// The environment variable that holds the filter directives.
inline constexpr std::string_view kLogFilterVariable = "OSTRELLE_LOG";

class LevelFilter {
public:
    // Everything at "info" and more severe.
    LevelFilter() = default;

    // Nothing when `directives` does not parse; the whole list is then refused.
    static std::optional<LevelFilter> parse(std::string_view directives);

    bool allows(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        std::optional<Level> level;  // nothing: "off"
    };

    std::optional<Level> default_level_ = Level::Info;
    std::vector<Directive> directives_;  // longest target first
};

// The filter named by kLogFilterVariable; "info" when it is unset or does not parse.
LevelFilter filter_from_environment(const platform::Environment& environment);

}  // namespace ostrelle::logging
