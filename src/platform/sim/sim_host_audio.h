// What joins the simulated machine's audio devices to the world outside it: a WAV file that
// records what a render device plays, and the host's own microphone and speakers (host_sound.h)
// lent to a capture and a render device. Each host device runs one thread, a loop over step(),
// with a short queue between it and the machine (the two clocks drift apart: the queue drops its
// oldest samples when full and gives silence when empty).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/sim/host_sound.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_wav_file.h"

namespace ostrelle::platform::sim {

// A bounded queue of float samples; guarded, since its two ends run on different threads.
class SampleQueue {
public:
    explicit SampleQueue(std::size_t capacity);
    // Drops the oldest samples that no longer fit.
    void push(std::span<const float> samples);
    // The oldest samples into `out`, and silence after them; answers how many were real.
    std::size_t pop(std::span<float> out);
    // Waits (in real time, at most `limit`) until `count` samples are queued.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit);
    std::size_t size() const;
    std::size_t capacity() const { return ring_.size(); }
    void wake_all();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<float> ring_;
    std::size_t head_ = 0;  // the oldest sample
    std::size_t size_ = 0;
};

// A render device's WAV file (float samples at its rate and channel count).
class WavFileTap final : public SimAudioTap {
public:
    static base::Result<std::shared_ptr<WavFileTap>> create(const std::filesystem::path& file, std::uint32_t rate,
                                                            std::uint16_t channels);
    void play(std::span<const float> samples) override;

private:
    explicit WavFileTap(std::unique_ptr<SimWavFile> file) : file_(std::move(file)) {}
    std::unique_ptr<SimWavFile> file_;
};

// What a host device and its thread share: the device, the queue between it and the machine, and
// one period's buffer.
class HostStream {
protected:
    HostStream(std::unique_ptr<HostPcm> pcm, std::uint32_t rate, std::uint16_t channels);
    // Stops the thread and waits for it; the owning class calls it first in its destructor, while
    // what the thread's step uses is still whole.
    void end_thread();

    std::unique_ptr<HostPcm> pcm_;
    std::uint16_t channels_;
    SampleQueue queue_;
    std::vector<float> period_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The host's microphone as a capture device's source.
class HostCapture final : public SimAudioFeed, private HostStream {
public:
    // Opens the device and, with `run`, starts the thread that reads it.
    static base::Result<std::shared_ptr<HostCapture>> open(HostSound& sound, const std::string& device,
                                                           std::uint32_t rate, std::uint16_t channels, bool run = true);
    ~HostCapture() override;
    void take(std::span<float> out) override;
    // Reads what the device has (up to one period) into the queue; false once the device failed
    // (reported once on the standard error: the machine has no one else to tell).
    bool step();
    // Whether another period would push out audio not yet taken.
    bool queue_full() const;

private:
    using HostStream::HostStream;
};

// The host's output playing what a render device plays.
class HostPlayback final : public SimAudioTap, private HostStream {
public:
    static base::Result<std::shared_ptr<HostPlayback>> open(HostSound& sound, const std::string& device,
                                                            std::uint32_t rate, std::uint16_t channels,
                                                            bool run = true);
    ~HostPlayback() override;
    void play(std::span<const float> samples) override;
    // Writes one queued period to the device (waiting a little for it); false once it failed.
    bool step();

private:
    using HostStream::HostStream;
};

// Opens what the devices of `setup` name (a render device's file and host output, a capture
// device's host source) into their taps and feeds. `sound` is asked only when a device names a
// host device. A file that cannot be written or a host device that cannot be opened fails with
// the device's name and the reason.
base::Status connect_outside_audio(SimAudio::Setup& setup, const std::shared_ptr<HostSound>& sound);

}  // namespace ostrelle::platform::sim
