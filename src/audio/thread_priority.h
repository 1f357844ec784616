// MMCSS "Pro Audio" priority for the threads of the real-time audio path. Priority is optional: a
// refusal is logged once and the thread carries on. A registration is reverted only on the thread
// that made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/mmcss.h"

namespace ostrelle::audio {

inline constexpr std::string_view kThreadPriorityLogTarget = "ostrelle::audio::thread_priority::windows";
inline constexpr std::u16string_view kProAudioTask = u"Pro Audio";

// Neither the null handle nor the invalid-handle value.
bool is_valid_mmcss_handle(platform::MmcssHandle handle);

// A registration that may be dropped on another thread than the one that made it.
struct MmcssRegistration {
    platform::MmcssHandle handle = platform::kNullMmcssHandle;
    std::uint32_t thread_id = 0;
};

// Registers the calling thread with "Pro Audio"; nothing (after one WARN line) when refused.
std::optional<platform::MmcssHandle> set_mmcss_pro_audio(platform::Mmcss& mmcss);

// Reverts a registration of the calling thread. A failed revert is ignored.
void revert_mmcss(platform::Mmcss& mmcss, platform::MmcssHandle handle);

// Takes the registration out of `registration` and reverts it, but only on the registered thread.
void revert_capture_mmcss(platform::Mmcss& mmcss, std::optional<MmcssRegistration>& registration);

// For the bodies of "audio-engine" and "audio-dsp": registers on construction and reverts when the
// body ends, on return and on unwind alike. Lives on the thread's stack, so it is reverted there.
class ProAudioScope {
public:
    explicit ProAudioScope(platform::Mmcss& mmcss);
    ~ProAudioScope();
    ProAudioScope(const ProAudioScope&) = delete;
    ProAudioScope& operator=(const ProAudioScope&) = delete;

    bool registered() const { return registration_.has_value(); }

private:
    platform::Mmcss& mmcss_;
    std::optional<MmcssRegistration> registration_;
};

}  // namespace ostrelle::audio
