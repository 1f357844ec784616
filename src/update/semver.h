// Semantic Versioning 2.0.0: parsing, precedence and the program's version equality.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    std::string build;                     // the build metadata after "+", without it; empty when absent
};

// major.minor.patch with optional "-pre.release" and "+build.metadata": numbers without leading
// zeros (numeric pre-release identifiers included), identifiers of [0-9A-Za-z-] that are not empty.
// Nothing else is accepted, no prefix and no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// SemVer precedence: build metadata does not count.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// The text after every leading "v" or "V".
std::string_view strip_version_prefix(std::string_view text);

// Whether two version texts name the same version: without their leading v/V, equal as semantic
// versions (build metadata included) when both parse, else equal byte for byte.
bool versions_equal(std::string_view a, std::string_view b);

}  // namespace ostrelle::update
