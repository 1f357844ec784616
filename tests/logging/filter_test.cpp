/*
 * Checks how the text of the log filter variable decides which records pass. Each table row fills
 * a fresh fake environment, builds a filter from it and asks one question: whether a record of the
 * given level and target is allowed. Rows share no state, so they can run in any order. The table
 * covers bare levels, levels for single targets, precedence between overlapping targets, stray
 * spaces and lists that do not parse.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

#include "support.h"

namespace ostrelle::logging {
namespace {

using testing::FakeEnvironment;

struct FilterCase {
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique there and hold only letters, digits and underscores.
    const char* name;
    std::optional<std::string> variable;  // nothing: unset
    Level level;
    std::string target;
    bool allowed;
};

class FilterFromEnvironment : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromEnvironment, DecidesByLevelAndTarget) {
    const FilterCase& c = GetParam();
    FakeEnvironment env;
    // The key is added only when the row has a value, so a row can test an unset variable apart
    // from one set to empty text.
    if (c.variable) env.values[std::string(kLogFilterVariable)] = *c.variable;
    // Take "warn,ostrelle::audio=debug": Debug for ostrelle::audio::engine passes, because a
    // target also covers what follows it after "::". Info for ostrelle::audiox is refused, because
    // a shared prefix without that boundary does not match and the bare warn applies. When two
    // directives match, the longer target decides whatever their order; for equal targets the
    // later one does.
    EXPECT_EQ(filter_from_environment(env).allows(c.level, c.target), c.allowed);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Directives, FilterFromEnvironment, ::testing::Values(
    FilterCase{"unset_info_passes", std::nullopt, Level::Info, "ostrelle::audio", true},
    FilterCase{"unset_debug_stops", std::nullopt, Level::Debug, "ostrelle::audio", false},
    FilterCase{"empty_is_info", "", Level::Debug, "ostrelle::audio", false},
    FilterCase{"bare_warn_stops_info", "warn", Level::Info, "ostrelle::audio", false},
    FilterCase{"bare_warn_passes_error", "warn", Level::Error, "ostrelle::audio", true},
    FilterCase{"level_names_ignore_case", "DEBUG", Level::Debug, "ostrelle::audio", true},
    FilterCase{"off_stops_errors", "off", Level::Error, "ostrelle::audio", false},
    FilterCase{"target_level_applies", "warn,ostrelle::audio=debug", Level::Debug, "ostrelle::audio", true},
    FilterCase{"target_covers_children", "warn,ostrelle::audio=debug", Level::Debug, "ostrelle::audio::engine", true},
    FilterCase{"target_prefix_needs_boundary", "warn,ostrelle::audio=debug", Level::Info, "ostrelle::audiox", false},
    FilterCase{"other_targets_use_bare_level", "warn,ostrelle::audio=debug", Level::Info, "ostrelle::config", false},
    FilterCase{"longest_target_wins", "ostrelle::audio=trace,ostrelle::audio::engine=error", Level::Warn, "ostrelle::audio::engine", false},
    FilterCase{"longest_target_wins_in_any_order", "ostrelle::audio::engine=error,ostrelle::audio=trace", Level::Trace, "ostrelle::audio::ring", true},
    FilterCase{"later_duplicate_wins", "ostrelle::audio=error,ostrelle::audio=debug", Level::Debug, "ostrelle::audio", true},
    FilterCase{"bare_target_means_trace", "ostrelle::audio", Level::Trace, "ostrelle::audio", true},
    FilterCase{"no_bare_level_keeps_info", "ostrelle::audio=debug", Level::Info, "ostrelle::config", true},
    FilterCase{"no_bare_level_keeps_info_limit", "ostrelle::audio=debug", Level::Debug, "ostrelle::config", false},
    FilterCase{"target_off", "ostrelle::audio=off", Level::Error, "ostrelle::audio", false},
    FilterCase{"spaces_and_empty_items", " warn , ostrelle::audio = debug ,", Level::Debug, "ostrelle::audio", true},
    // A list that does not parse counts as "info" as a whole, its valid parts included.
    FilterCase{"unknown_level_is_info", "verbose", Level::Info, "ostrelle::audio", true},
    FilterCase{"bad_item_drops_whole_list", "error,ostrelle::audio=loud", Level::Info, "ostrelle::config", true},
    FilterCase{"bad_item_drops_whole_list_debug", "error,ostrelle::audio=loud", Level::Debug, "ostrelle::config", false},
    FilterCase{"empty_target_is_info", "=debug", Level::Debug, "ostrelle::audio", false},
    FilterCase{"double_equals_is_info", "ostrelle::audio=debug=trace", Level::Debug, "ostrelle::audio", false},
    FilterCase{"span_syntax_is_info", "ostrelle[engine]=debug", Level::Debug, "ostrelle", false},
    FilterCase{"space_inside_target_is_info", "ostrelle audio=error", Level::Info, "ostrelle", true}),
    [](const ::testing::TestParamInfo<FilterCase>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace ostrelle::logging
