#include "audio/thread_priority.h"

#include <fmt/format.h>

#include <utility>

#include "logging/log.h"

namespace ostrelle::audio {

bool is_valid_mmcss_handle(platform::MmcssHandle handle) {
    return handle != platform::kNullMmcssHandle && handle != platform::kInvalidMmcssHandle;
}

std::optional<platform::MmcssHandle> set_mmcss_pro_audio(platform::Mmcss& mmcss) {
    std::uint32_t task_index = 0;
    // The error travels with the call's result: by the time a log line is built, the thread's last
    // error may belong to the logger's own lock.
    const auto handle = mmcss.set_thread_characteristics(kProAudioTask, task_index);
    if (handle) return *handle;
    LOG_WARN(kThreadPriorityLogTarget,
             fmt::format("Failed to set MMCSS priority (non-fatal): {}", handle.error().text()));
    return std::nullopt;
}

void revert_mmcss(platform::Mmcss& mmcss, platform::MmcssHandle handle) {
    if (!is_valid_mmcss_handle(handle)) return;
    // Nothing can be done about a failed revert; the thread keeps its priority until it ends.
    (void)mmcss.revert_thread_characteristics(handle);
    LOG_DEBUG(kThreadPriorityLogTarget, "MMCSS thread priority reverted");
}

void revert_capture_mmcss(platform::Mmcss& mmcss, std::optional<MmcssRegistration>& registration) {
    const std::optional<MmcssRegistration> taken = std::exchange(registration, std::nullopt);
    if (!taken) return;
    if (mmcss.current_thread_id() != taken->thread_id || !is_valid_mmcss_handle(taken->handle)) return;
    (void)mmcss.revert_thread_characteristics(taken->handle);
    LOG_DEBUG(kThreadPriorityLogTarget, "Capture callback MMCSS thread priority reverted");
}

ProAudioScope::ProAudioScope(platform::Mmcss& mmcss) : mmcss_(mmcss) {
    if (auto handle = set_mmcss_pro_audio(mmcss_)) {
        registration_ = MmcssRegistration{*handle, mmcss_.current_thread_id()};
    }
}

ProAudioScope::~ProAudioScope() {
    if (!registration_) return;
    // Never reverted from another thread: the registration belongs to the thread that made it.
    if (mmcss_.current_thread_id() != registration_->thread_id) return;
    revert_mmcss(mmcss_, registration_->handle);
}

}  // namespace ostrelle::audio
