// The virtual audio driver of the simulated machine: the real driver code in its simulated kernel
// (lumaduct::sim::SimDriverHost), the program's device I/O to it, and the system's audio engine
// that runs recording applications on the virtual microphone. The driver keeps driver-wide state,
// so one process holds at most one installed driver at a time; a machine without the driver holds
// no host and only its device I/O, which finds no interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "platform/audio_devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_device_io.h"

namespace lumaduct::sim {
class SimAudioEngine;
class SimDriverHost;
class SimProcess;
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
    // With a recording file set, the application writes what it records there as a WAV file,
    // block by block, and keeps nothing in memory.
    base::Result<std::size_t> start_recording();
    // The file of the next recording applications (see SimConfig::recording_file).
    void set_recording_file(std::filesystem::path file);
    // The same for a recording application that is given each period the audio engine read, on
    // the audio engine's thread (it must only take the bytes and return); the engine keeps none
    // of it.
    using PeriodCallback = std::function<void(std::span<const std::uint8_t>)>;
    base::Result<std::size_t> start_recording(PeriodCallback on_period);
    // Ends one application; with the last, the audio engine takes the stream down (asking a
    // connected client, as start_recording does).
    void stop_recording(std::size_t application);

    // Installs the driver in a running machine, as a setup tool does: claims the process's slot,
    // loads, adds and starts it. The program's device I/O then finds it; the machine's audio
    // endpoints list its two endpoints.
    base::Status install();
    // Removes it under the running program: the endpoints go first, recording stops, then the
    // device (its interface is no longer found, requests on the handles the program still holds
    // fail with the removed-device error, and the driver's cleanup of each runs when the program
    // closes it, as on Windows). The driver unloads when install() comes again (handles still
    // held are then closed in the driver, their views kept readable until the program drops
    // them) or the machine ends.
    void uninstall();

    // What the machine's audio service learns from the driver: installed, about to be removed,
    // a jack changed. Called on the thread that caused it (a jack change from inside the driver:
    // the listener must only take note), possibly once more just after the listener was replaced.
    enum class Change { Installed, Removing, Jack };
    void set_listener(std::function<void(Change)> listener);

    // The jack of the capture or render endpoint as the audio service reads it (the topology
    // filter's jack description); nothing without the driver or when the read fails.
    std::optional<bool> jack_connected(bool capture);
    // The endpoint's id in the system's endpoint store and the device format the driver wrote
    // there; nothing without the driver.
    struct EndpointEntry {
        std::u16string id;
        std::optional<AudioConfig> format;  // nothing until the driver has written one
        std::uint16_t valid_bits = 0;
    };
    std::optional<EndpointEntry> endpoint_entry(bool capture);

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
    base::Status start();
    void finish_removal();
    void notify(Change change);

    base::Clock& clock_;
    // Shared by the driver's users, exclusive while it is installed or removed.
    mutable std::shared_mutex state_mutex_;
    Slot slot_;
    base::Status status_;
    std::unique_ptr<lumaduct::sim::SimDriverHost> host_;
    // A removed device's host, until finish_removal: the program may still close its handles.
    Slot removed_slot_;
    std::unique_ptr<lumaduct::sim::SimDriverHost> removed_host_;
    std::unique_ptr<lumaduct::sim::SimAudioEngine> audio_engine_;
    lumaduct::sim::SimProcess* audio_service_ = nullptr;
    std::unique_ptr<SimDeviceIo> device_io_;
    std::mutex recording_mutex_;
    std::filesystem::path recording_file_;
    std::size_t recordings_started_ = 0;
    std::mutex listener_mutex_;
    std::function<void(Change)> listener_;
};

}  // namespace ostrelle::platform::sim
