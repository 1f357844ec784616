// The maker's changelog page (the build setting OSTRELLE_CHANGELOG_URL), opened at one version.
#pragma once

#include <string>
#include <string_view>

namespace ostrelle::update {

// The page with "#" and the version appended, encoded as a URI component (everything but
// A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX of its UTF-8 bytes).
std::string changelog_link(std::string_view version);

}  // namespace ostrelle::update
