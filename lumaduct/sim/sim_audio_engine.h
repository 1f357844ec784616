// The system's audio engine as recording applications see it: for the first application on the
// virtual microphone it opens the capture wave filter, asks for its data ranges, negotiates the
// format by intersection, creates the pin, allocates the buffer with notifications, registers its
// event, takes the position register and runs the stream. On each notification its thread reads
// the register, as Windows' engine does, and copies what lies between its last reading and this
// one into one sink per application (so a buffer lapped between two readings is lost, as there).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "sim/sim_driver_host.h"

namespace lumaduct::sim {

class SimAudioEngine {
public:
    explicit SimAudioEngine(SimDriverHost& host);
    ~SimAudioEngine();
    SimAudioEngine(const SimAudioEngine&) = delete;
    SimAudioEngine& operator=(const SimAudioEngine&) = delete;

    // Starts a recording application; its index names its sink. The stream is built for the first.
    NTSTATUS start_recording(std::size_t* application);
    // The same for an application that is also handed each period's bytes, on the engine's
    // thread, as soon as they are read. Without `keep`, its sink stays empty, so that a long run
    // keeps nothing.
    using PeriodCallback = std::function<void(std::span<const std::uint8_t>)>;
    NTSTATUS start_recording(std::size_t* application, PeriodCallback on_period, bool keep = true);
    // Ends one application (its sink stays readable); with the last one the stream goes down.
    // Once this returns its callback is not called again.
    void stop_recording(std::size_t application);
    // Ends every application and takes the stream down (STOP, buffer freed, pin and filter closed).
    void stop();

    std::vector<std::uint8_t> captured(std::size_t application) const;
    // Waits (on `clock`) until the application has captured at least `bytes`.
    bool wait_captured(std::size_t application, std::size_t bytes, ostrelle::base::Clock& clock,
                       ostrelle::base::Duration timeout) const;
    bool running() const { return pin_ != nullptr; }
    // The negotiated format: the first 104 bytes a pin create carries.
    const std::vector<unsigned char>& format() const { return format_; }

private:
    NTSTATUS build_stream();
    void tear_down_stream();
    void run();

    SimDriverHost& host_;
    SimProcess& process_;
    HANDLE filter_ = nullptr;
    HANDLE pin_ = nullptr;
    IMiniportWaveRTStreamNotification* stream_ = nullptr;
    KSSTATE state_ = KSSTATE_STOP;
    PMDL buffer_ = nullptr;
    void* buffer_view_ = nullptr;
    ULONG buffer_bytes_ = 0;
    const ULONG* position_register_ = nullptr;  // a byte offset in the buffer, written by the driver's client
    kplat::Event* notification_ = nullptr;
    kplat::Event* stop_event_ = nullptr;
    std::vector<unsigned char> format_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable captured_cv_;
    std::vector<std::vector<std::uint8_t>> sinks_;
    std::vector<bool> recording_;   // per application: not yet stopped
    std::vector<bool> keeps_sink_;  // per application
    // Held while callbacks run, so that stop_recording can wait for one in progress.
    std::mutex callbacks_mutex_;
    std::vector<PeriodCallback> callbacks_;
};

}  // namespace lumaduct::sim
