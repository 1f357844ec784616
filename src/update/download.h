// A package download that reports its progress: each received chunk writes downloading with the
// share received so far into the status cell and emits "update-download-progress" to every window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "update/checker.h"
#include "update/host.h"
#include "update/status.h"

namespace ostrelle::update {

inline constexpr std::string_view kDownloadProgressEvent = "update-download-progress";

// received ÷ total × 100, clamped to 0..100; 0 when no total was announced (or it is 0).
float download_progress(std::uint64_t received, std::optional<std::uint64_t> total);

UpdaterResult<Package> download_with_progress(Updater& updater, const Release& release, UpdateStatusCell& status,
                                              UpdateHost& host);

}  // namespace ostrelle::update
