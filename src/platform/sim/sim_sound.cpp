/*
 * Keeps a copy of each accepted sound image under one mutex, so one thread can read or clear the
 * list while another is playing.
 */
#include "platform/sim/sim_sound.h"

namespace ostrelle::platform::sim {

bool SimSound::play_wav_image(std::span<const std::uint8_t> image) {
    if (faults_.take(kPlay)) return false;
    std::lock_guard<std::mutex> g(mutex_);
    played_.emplace_back(image.begin(), image.end());
    return true;
}

std::vector<std::vector<std::uint8_t>> SimSound::played() const {
    std::lock_guard<std::mutex> g(mutex_);
    return played_;
}

void SimSound::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    played_.clear();
}

}  // namespace ostrelle::platform::sim
