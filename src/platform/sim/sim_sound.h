// The simulated machine's sound output: each image played is recorded, so tests see which clip a
// change played and how many.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sim/faults.h"
#include "platform/sound.h"

namespace ostrelle::platform::sim {

class SimSound final : public Sound {
public:
    // Fault key (see faults.h): an armed failure makes the play refuse (any code; the call has no
    // error to report) and records nothing.
    static constexpr FaultKey kPlay{"sound.play"};

    explicit SimSound(Faults& faults) : faults_(faults) {}

    bool play_wav_image(std::span<const std::uint8_t> image) override;

    // Every image played so far, oldest first, as the bytes the system was given.
    std::vector<std::vector<std::uint8_t>> played() const;
    void clear();

private:
    Faults& faults_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> played_;
};

}  // namespace ostrelle::platform::sim
