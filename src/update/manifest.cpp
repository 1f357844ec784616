/*
 * Turns the text of a release manifest into a Release for one platform and stops at the first
 * field that breaks a rule. parse_manifest reads the top-level texts, then the platform's entry,
 * and stores the download address only after check_https_url has accepted it. Two small readers
 * separate an absent text from one of the wrong type. No state is kept between calls.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "base/json.h"
#include "update/rfc3339.h"

namespace ostrelle::update {

namespace {

tl::unexpected<UpdaterError> unreadable(std::string message) {
    return updater_failure(UpdaterErrorKind::ManifestUnreadable, std::move(message));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool is_scheme_char(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A string member; absent or null gives nothing.
UpdaterResult<std::optional<std::string>> optional_text(const base::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return unreadable(fmt::format("`{}` is not a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

// Builds on optional_text, so null counts as missing just like an absent key. An empty string is
// accepted.
UpdaterResult<std::string> required_text(const base::Json& object, const char* key) {
    auto text = optional_text(object, key);
    if (!text) return tl::unexpected(text.error());
    if (!*text) return unreadable(fmt::format("`{}` is missing", key));
    return std::move(**text);
}

}  // namespace

UpdaterResult<void> check_https_url(std::string_view url) {
    for (char c : url) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return updater_failure(UpdaterErrorKind::InvalidUrl, "address holds white space or control characters");
        }
    }
    const auto scheme_end = url.find("://");
    bool has_scheme = scheme_end != std::string_view::npos && scheme_end > 0;
    for (std::size_t i = 0; has_scheme && i < scheme_end; ++i) has_scheme = is_scheme_char(url[i], i == 0);
    if (!has_scheme) return updater_failure(UpdaterErrorKind::InvalidUrl, fmt::format("not an absolute address: {}", url));
    if (!starts_with_ignoring_case(url, "https://")) {
        return updater_failure(UpdaterErrorKind::InsecureTransport,
                               fmt::format("only https is allowed, not {}", url.substr(0, scheme_end)));
    }
    const std::string_view rest = url.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The host keeps its port. For the rest "u@h:8443/a" the authority is "u@h:8443" and the host
    // "h:8443"; a bare ":8443" starts with a colon and so has no host.
    const std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
    if (host.empty() || host.front() == ':') {
        return updater_failure(UpdaterErrorKind::InvalidUrl, fmt::format("address has no host: {}", url));
    }
    return {};
}

UpdaterResult<Release> parse_manifest(std::string_view text, std::string_view platform_key) {
    auto json = base::parse_json_unique_keys(text);
    if (!json) return unreadable(json.error().chain());
    if (!json->is_object()) return unreadable("the manifest is not an object");

    Release release;
    auto version = required_text(*json, "version");
    if (!version) return tl::unexpected(version.error());
    release.version = std::move(*version);
    auto notes = optional_text(*json, "notes");
    if (!notes) return tl::unexpected(notes.error());
    release.notes = std::move(*notes);
    auto date = optional_text(*json, "date");
    if (!date) return tl::unexpected(date.error());
    // The date is parsed only to check it; the release keeps the text as it was received, offset
    // included.
    if (*date && !parse_rfc3339(**date)) return unreadable("`date` is not an RFC 3339 date-time");
    release.date = std::move(*date);

    const auto platforms = json->find("platforms");
    if (platforms == json->end() || !platforms->is_object()) return unreadable("`platforms` is missing");
    const auto entry = platforms->find(std::string(platform_key));
    // A key that is absent is PlatformMissing, but a key that is present with null is not an
    // object and becomes ManifestUnreadable below.
    if (entry == platforms->end()) {
        return updater_failure(UpdaterErrorKind::PlatformMissing,
                               fmt::format("the manifest has no entry for {}", platform_key));
    }
    if (!entry->is_object()) return unreadable(fmt::format("the entry for {} is not an object", platform_key));
    auto url = required_text(*entry, "url");
    if (!url) return tl::unexpected(url.error());
    // The error is passed on with its own kind, so a bad address stays InvalidUrl or
    // InsecureTransport.
    if (auto checked = check_https_url(*url); !checked) return tl::unexpected(checked.error());
    release.download_url = std::move(*url);
    // Only the presence of a text is checked; its Base64 and minisign form are not looked at here.
    auto signature = required_text(*entry, "signature");
    if (!signature) return tl::unexpected(signature.error());
    release.signature = std::move(*signature);
    return release;
}

}  // namespace ostrelle::update
