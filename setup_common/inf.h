// A reader of Windows INF text: sections in file order, entries with a key or without, values split
// into fields at commas outside quotes, quotes removed, and %name% replaced from [Strings]. The
// simulated machine installs packages with it, and the package's tests read the built INF with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrelle::setup {

struct InfEntry {
    std::string key;                  // empty for a line without "="; strings replaced
    std::vector<std::string> fields;  // the value's fields, trimmed, unquoted, strings replaced
    std::size_t line = 0;             // 1-based line of the entry
};

struct InfSection {
    std::string name;  // as written between the brackets
    std::vector<InfEntry> entries;
};

class Inf {
public:
    // Refuses text before the first section, an unclosed section name or quote, a string key that
    // [Strings] does not define, and a repeated section.
    static base::Result<Inf> parse(std::string_view text);

    const std::vector<InfSection>& sections() const { return sections_; }
    // The section with this name (letter case ignored), or null.
    const InfSection* section(std::string_view name) const;
    // The fields of the first entry of `key` (case ignored) in `section`, or nothing.
    std::optional<std::vector<std::string>> fields(std::string_view section, std::string_view key) const;
    // The first field of that entry, or nothing.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Every entry of `key` in `section`, in order.
    std::vector<const InfEntry*> entries(std::string_view section, std::string_view key) const;

private:
    std::vector<InfSection> sections_;
};

bool equal_ascii_ignoring_case(std::string_view a, std::string_view b);

}  // namespace ostrelle::setup
