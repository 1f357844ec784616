// The Linux host's own sound devices, which the simulated machine can lend its devices: a capture
// device that plays the host's microphone, a render device that also plays on the host's output.
// Behind this interface so that tests run with a fake; `make_alsa_host_sound()` is the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostrelle::platform::sim {

// One open device, float samples interleaved at the rate and channel count it was opened with.
// Neither call blocks for long, so a thread that loops over them can be stopped.
class HostPcm {
public:
    virtual ~HostPcm() = default;
    // Up to out.size() / channels frames; waits at most about a tenth of a second for the first
    // and answers 0 when none came. An error ends the device.
    virtual base::Result<std::size_t> read(std::span<float> out) = 0;
    // Hands over whole frames as the device takes them; waits at most about a tenth of a second
    // for room and answers the frames taken (0 when there was none).
    virtual base::Result<std::size_t> write(std::span<const float> samples) = 0;
};

class HostSound {
public:
    enum class Direction { Capture, Playback };

    virtual ~HostSound() = default;
    // Opens a device by the host's name for it ("default", "hw:1,0", "null"...). A device that is
    // missing or busy fails at once with the host's reason.
    virtual base::Result<std::unique_ptr<HostPcm>> open(std::string_view device, Direction direction,
                                                        std::uint32_t sample_rate, std::uint16_t channels) = 0;
};

// The host's ALSA (libasound).
std::shared_ptr<HostSound> make_alsa_host_sound();

}  // namespace ostrelle::platform::sim
