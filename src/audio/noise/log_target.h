// The log target every part of noise suppression writes its lines under.
#pragma once

#include <string_view>

namespace ostrelle::audio::noise {

inline constexpr std::string_view kNoiseLogTarget = "ostrelle::audio::noise";

}  // namespace ostrelle::audio::noise
