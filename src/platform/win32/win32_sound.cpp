#include "platform/win32/win32_sound.h"

#include <windows.h>
#include <mmsystem.h>

namespace ostrelle::platform::win32 {

bool Win32Sound::play_wav_image(std::span<const std::uint8_t> image) {
    // With SND_MEMORY the first argument is the image itself, not a name.
    return PlaySoundA(reinterpret_cast<LPCSTR>(image.data()), nullptr, SND_ASYNC | SND_NODEFAULT | SND_MEMORY) != FALSE;
}

}  // namespace ostrelle::platform::win32
