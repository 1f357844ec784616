#include "sound_feedback/feedback_clips.h"

namespace ostrelle::sound_feedback {

namespace {
// Static storage: the system may still be reading a clip after the call that played it returned.
constexpr ClipImage kMutedClip = make_feedback_clip(100, 200);
constexpr ClipImage kUnmutedClip = make_feedback_clip(200, 400);
}  // namespace

std::span<const std::uint8_t, kClipBytes> muted_clip() {
    return kMutedClip;
}

std::span<const std::uint8_t, kClipBytes> unmuted_clip() {
    return kUnmutedClip;
}

}  // namespace ostrelle::sound_feedback
