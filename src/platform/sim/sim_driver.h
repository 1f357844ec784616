// The virtual audio driver of the simulated machine: the real driver code in its simulated kernel
// (lumaduct::sim::SimDriverHost), the program's device I/O to it, and the system's audio engine
// that runs recording applications on the virtual microphone. The driver keeps driver-wide state,
// so one process holds at most one installed driver at a time; a machine without the driver holds
// no host and only its device I/O, which finds no interface.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_device_io.h"

namespace lumaduct::sim {
class SimAudioEngine;
class SimDriverHost;
}  // namespace lumaduct::sim

namespace ostrelle::platform::sim {

class SimDriver {
public:
    // With `installed`, claims the process's one driver and loads, adds and starts it; status()
    // tells whether that worked (SimMachine::create refuses the machine otherwise).
    SimDriver(base::Clock& clock, Sync& sync, Faults& faults, bool installed);
    // The program's process ends first (its channel closes), then recording stops, then the
    // driver unloads.
    ~SimDriver();
    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    base::Status status() const { return status_; }
    bool installed() const { return host_ != nullptr; }

    // The driver's host for kernel faults, restarts and inspection; null when not installed.
    lumaduct::sim::SimDriverHost* host() { return host_.get(); }
    // The program's device I/O (also the machine's Platform::device_io).
    SimDeviceIo& device_io() { return *device_io_; }
    // The system's audio engine; null when not installed.
    lumaduct::sim::SimAudioEngine* audio_engine() { return audio_engine_.get(); }
    // Starts a recording application on the virtual microphone and returns its index (the sink
    // of audio_engine()). The first one builds the capture stream, during which the driver asks a
    // connected client for its reply: that client must answer, or the call waits for the
    // driver's time-out on the machine's clock.
    base::Result<std::size_t> start_recording();

    // One slot per process for the installed driver; a second claim fails until the holder ends.
    class Slot {
    public:
        static base::Result<Slot> claim();
        Slot() = default;
        Slot(Slot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();

    private:
        bool held_ = false;
    };

private:
    Slot slot_;
    base::Status status_;
    std::unique_ptr<lumaduct::sim::SimDriverHost> host_;
    std::unique_ptr<lumaduct::sim::SimAudioEngine> audio_engine_;
    std::unique_ptr<SimDeviceIo> device_io_;
};

}  // namespace ostrelle::platform::sim
