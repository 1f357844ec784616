/*
 * Builds the address of the changelog page for one version, escaping the version byte by byte.
 */
#include "update/changelog.h"

#include <fmt/format.h>

#include "update/update_settings.h"

namespace ostrelle::update {

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.!~*'()").find(c) != std::string_view::npos;
}

}  // namespace

std::string changelog_link(std::string_view version) {
    std::string link(settings::kChangelogUrl);
    link += '#';
    for (char c : version) {
        if (unreserved(c)) {
            link += c;
        } else {
            // Going through unsigned char keeps a byte above 0x7F from being sign-extended to more
            // than two digits; '+' becomes %2B.
            link += fmt::format("%{:02X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
    }
    return link;
}

}  // namespace ostrelle::update
