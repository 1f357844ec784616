#include "platform/sim/sim_driver.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "sim/sim_audio_engine.h"
#include "sim/sim_driver_host.h"

namespace ostrelle::platform::sim {

namespace {

std::mutex slot_mutex;
bool slot_taken = false;

}  // namespace

base::Result<SimDriver::Slot> SimDriver::Slot::claim() {
    std::lock_guard lock(slot_mutex);
    // A host made outside any machine (the driver's own tests) holds the kernel as well.
    if (slot_taken || lumaduct::sim::SimKernel::installed() != nullptr) {
        return base::fail(
            "the simulated driver is already installed on another machine of this process (one at a time: the driver "
            "keeps driver-wide state)");
    }
    slot_taken = true;
    Slot slot;
    slot.held_ = true;
    return slot;
}

SimDriver::Slot& SimDriver::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Slot released(std::move(*this));
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

SimDriver::Slot::~Slot() {
    if (held_) {
        std::lock_guard lock(slot_mutex);
        slot_taken = false;
    }
}

SimDriver::SimDriver(base::Clock& clock, Sync& sync, Faults& faults, bool installed) {
    if (installed) {
        if (auto claimed = Slot::claim(); !claimed) {
            status_ = base::fail(claimed.error());
        } else {
            slot_ = std::move(*claimed);
            lumaduct::sim::SimDriverHost::Options options;
            options.installed = true;
            host_ = std::make_unique<lumaduct::sim::SimDriverHost>(clock, options);
            if (const NTSTATUS started = host_->install_status(); !NT_SUCCESS(started)) {
                status_ = base::fail(fmt::format("the simulated driver did not start (status 0x{:08X})",
                                                 static_cast<std::uint32_t>(started)));
            } else {
                audio_engine_ = std::make_unique<lumaduct::sim::SimAudioEngine>(*host_);
            }
        }
    }
    device_io_ = std::make_unique<SimDeviceIo>(host_.get(), sync, faults);
}

SimDriver::~SimDriver() {
    // Closing the program's channel first: stopping a stream asks a connected client for a reply,
    // which a program that is going away would never give.
    device_io_.reset();
    audio_engine_.reset();
    host_.reset();
}

base::Result<std::size_t> SimDriver::start_recording() {
    lumaduct::sim::SimAudioEngine* engine = audio_engine_.get();
    if (engine == nullptr) return base::fail("the simulated driver is not installed");
    std::size_t application = 0;
    if (const NTSTATUS status = engine->start_recording(&application); !NT_SUCCESS(status)) {
        return base::fail(fmt::format("the recording application could not start (status 0x{:08X})",
                                      static_cast<std::uint32_t>(status)));
    }
    return application;
}

}  // namespace ostrelle::platform::sim
