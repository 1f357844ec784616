// Short sounds played by the system from a WAV file image in memory (PlaySoundA with SND_MEMORY).
// Implemented in sim/sim_sound.cpp (records what was played) and win32/win32_sound.cpp.
#pragma once

#include <cstdint>
#include <span>

namespace ostrelle::platform {

class Sound {
public:
    virtual ~Sound() = default;

    // PlaySoundA(image, NULL, SND_ASYNC | SND_NODEFAULT | SND_MEMORY): starts playing the WAV file
    // image and returns at once; the system plays it in the background, so the image must outlive
    // the sound (the program's clips are static). False when the system refuses; the call reports
    // no reason (it sets no last error), so there is none to carry.
    virtual bool play_wav_image(std::span<const std::uint8_t> image) = 0;
};

}  // namespace ostrelle::platform
