/*
 * Turns an updater's chunk reports into a percentage for the status cell and the windows.
 */
#include "update/download.h"

#include <algorithm>

namespace ostrelle::update {

float download_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return 0.0f;
    // 50 of 200 bytes gives 25; 300 of 200 is held at 100.
    const double percent = static_cast<double>(received) / static_cast<double>(*total) * 100.0;
    return static_cast<float>(std::clamp(percent, 0.0, 100.0));
}

UpdaterResult<Package> download_with_progress(Updater& updater, const Release& release, UpdateStatusCell& status,
                                              UpdateHost& host) {
    // Captured by reference, so the updater must not call back after download() has returned.
    std::uint64_t received = 0;
    return updater.download(release, [&](std::uint64_t chunk_length, std::optional<std::uint64_t> total) {
        received += chunk_length;
        const float progress = download_progress(received, total);
        status.set(StatusDownloading{progress});
        host.emit_to_all(kDownloadProgressEvent, base::Json(progress));
    });
}

}  // namespace ostrelle::update
