// Which file of the page set answers a request path: the exact file, the path as a page
// ("/guide" -> "/guide.html"), a folder's index, and otherwise the main page document, so that a
// stale or unknown address still lands on a page.
#pragma once

#include <string>
#include <string_view>

#include "app/pages/page_set.h"

namespace ostrelle::platform::shell::server {

// The request target's path with its query removed, one trailing "/" removed and
// percent escapes decoded (an escape that is not two hex digits stays as written).
std::string decode_request_path(std::string_view target);

// The file for a request target; null only when the set has no "/index.html".
const app::pages::PageFile* resolve_page_path(const app::pages::PageSet& set, std::string_view target);

}  // namespace ostrelle::platform::shell::server
