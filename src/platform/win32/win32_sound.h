// Sounds through winmm's PlaySoundA.
#pragma once

#include "platform/sound.h"

namespace ostrelle::platform::win32 {

class Win32Sound final : public Sound {
public:
    bool play_wav_image(std::span<const std::uint8_t> image) override;
};

}  // namespace ostrelle::platform::win32
