// The unit of the audio road: 480 samples, 10 ms at 48 kHz mono; and the empty message that
// replies and wakes carry.
#pragma once

#include <cstddef>

namespace ostrelle::audio {

inline constexpr std::size_t kFrameSamples = 480;

struct Unit {};

}  // namespace ostrelle::audio
