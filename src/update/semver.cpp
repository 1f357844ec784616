/*
 * Parses version texts and compares them in two ways. parse_semver cuts parts off from the right,
 * first the build metadata, then the pre-release, until three numbers remain. compare_precedence
 * orders versions and ignores build metadata, while versions_equal counts it, so 1.0.0+a and
 * 1.0.0+b rank equally but are not the same version.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace ostrelle::update {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "0" is accepted and "01" is not. A number above the 64-bit range makes from_chars report an
// error and gives nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits on "." into identifiers that must all be non-empty and of the allowed characters.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text) {
    std::vector<std::string> parts;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // Catches empty text, a leading dot and two dots in a row. It also catches a trailing dot:
        // after "a." the remaining text is empty and fails in the next round.
        if (part.empty()) return std::nullopt;
        for (char c : part) {
            if (!is_identifier_char(c)) return std::nullopt;
        }
        parts.emplace_back(part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numbers are compared as digit texts, which is right only without leading zeros; parse_semver
// ensures that. "9" is below "10" because it is shorter, and at equal length text order is numeric
// order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_numeric = all_digits(a);
    const bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Without leading zeros, the longer number is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, so 1.0.0-1 comes before
    // 1.0.0-a.
    if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The plus sign must be handled before the hyphen, because build metadata may contain hyphens:
    // 1.0.0+a-b has no pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (!split_identifiers(build)) return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates; later ones belong to identifiers, so 1.0.0-a-b has the
    // single identifier "a-b".
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(dash + 1));
        if (!pre) return std::nullopt;
        for (const auto& identifier : *pre) {
            // Refuses numeric identifiers with leading zeros, as in 1.0.0-01, and those too large
            // for 64 bits.
            if (all_digits(identifier) && !parse_number(identifier)) return std::nullopt;
        }
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *fields[i] = *number;
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A pre-release ranks below its release.
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    if (a.pre_release.empty()) return std::strong_ordering::greater;
    if (b.pre_release.empty()) return std::strong_ordering::less;
    const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    }
    // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-a is below
    // 1.0.0-a.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

std::string_view strip_version_prefix(std::string_view text) {
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

bool versions_equal(std::string_view a, std::string_view b) {
    a = strip_version_prefix(a);
    b = strip_version_prefix(b);
    const auto left = parse_semver(a);
    const auto right = parse_semver(b);
    // One unparsable side is enough to compare both as text: "v1.2" equals "1.2", but "1.2" does
    // not equal "1.2.0".
    if (!left || !right) return a == b;
    return left->major == right->major && left->minor == right->minor && left->patch == right->patch &&
           left->pre_release == right->pre_release && left->build == right->build;
}

}  // namespace ostrelle::update
