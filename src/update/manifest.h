// The release manifest the update service answers with (status 200):
//
//   {"version": "3.4.0", "notes": "...", "date": "2025-01-31T12:00:00Z",
//    "platforms": {"windows-x86_64": {"url": "https://...", "signature": "<Base64 minisign signature>"}}}
//
// "notes" and "date" may be absent or null; unknown keys are ignored, a repeated key is refused.
#pragma once

#include <string_view>

#include "update/checker.h"

namespace ostrelle::update {

// The release for `platform_key`. A manifest that is not such an object (the version is not
// checked here) is ManifestUnreadable, a missing platform entry PlatformMissing, a download
// address that is not https InsecureTransport (or InvalidUrl when it is no address at all).
UpdaterResult<Release> parse_manifest(std::string_view text, std::string_view platform_key);

// Checks that `url` is an absolute https address with a host: InvalidUrl or InsecureTransport.
UpdaterResult<void> check_https_url(std::string_view url);

}  // namespace ostrelle::update
