/*
 * Carries float samples between simulated audio devices and either a WAV file or the host's sound
 * hardware. connect_outside_audio walks a setup and attaches the taps and feeds its devices ask
 * for. On the capture side a thread pushes what step() reads into a SampleQueue and take() empties
 * it; on the playback side play() fills the queue and the thread writes it out. Neither call
 * touches the host device itself, so a slow device does not hold up the machine. A device error is
 * reported and ends that thread's loop, while the machine keeps running.
 */
#include "platform/sim/sim_host_audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "platform/os.h"

namespace ostrelle::platform::sim {

namespace {

using namespace std::chrono_literals;

// The queue between the host's device and the machine holds this long; more is latency.
constexpr std::uint32_t kQueueMs = 100;
// One turn of step() moves at most this much, a tenth of what the queue holds.
constexpr std::uint32_t kPeriodMs = 10;

// Counts samples, not frames: 48000 Hz, 2 channels and 100 ms give 4800 frames, so 9600 samples.
// The product is taken in std::size_t before the division, and at least one frame of one channel
// results, so buffers are never empty. The result is a whole number of frames, which keeps
// channels aligned when a full queue drops samples, provided that whole frames are pushed.
std::size_t samples_for(std::uint32_t rate, std::uint16_t channels, std::uint32_t ms) {
    return std::max<std::size_t>(static_cast<std::size_t>(rate) * ms / 1000, 1) * std::max<std::uint16_t>(channels, 1);
}

void report(const std::string& what) {
    std::fprintf(stderr, "simulated machine: %s\n", what.c_str());
}

}  // namespace

// ---- SampleQueue -----------------------------------------------------------------------------

SampleQueue::SampleQueue(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

void SampleQueue::push(std::span<const float> samples) {
    {
        std::lock_guard lock(mutex_);
        // A block longer than the whole ring keeps only its newest end; the overflow below then
        // never exceeds size_.
        if (samples.size() > ring_.size()) samples = samples.last(ring_.size());
        // With a capacity of 10, 7 samples queued and 5 pushed, overflow is 2: head_ moves on by
        // 2, size_ falls to 5, and the loop fills it up to 10.
        const std::size_t overflow = size_ + samples.size() > ring_.size() ? size_ + samples.size() - ring_.size() : 0;
        head_ = (head_ + overflow) % ring_.size();
        size_ -= overflow;
        for (const float sample : samples) ring_[(head_ + size_++) % ring_.size()] = sample;
    }
    // Notified after the lock is released, so that a woken waiter does not block on the mutex
    // straight away.
    cv_.notify_all();
}

// Does not wait for samples: an empty queue fills `out` with zeros and answers 0.
std::size_t SampleQueue::pop(std::span<float> out) {
    std::lock_guard lock(mutex_);
    const std::size_t taken = std::min(out.size(), size_);
    for (std::size_t i = 0; i < taken; ++i) out[i] = ring_[(head_ + i) % ring_.size()];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), 0.0f);
    head_ = (head_ + taken) % ring_.size();
    size_ -= taken;
    return taken;
}

bool SampleQueue::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition looks only at the number queued, so a count above the capacity could only time
    // out.
    return cv_.wait_for(lock, limit, [&] { return size_ >= count; });
}

std::size_t SampleQueue::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void SampleQueue::wake_all() {
    cv_.notify_all();
}

// ---- WavFileTap --------------------------------------------------------------------------------

base::Result<std::shared_ptr<WavFileTap>> WavFileTap::create(const std::filesystem::path& file, std::uint32_t rate,
                                                             std::uint16_t channels) {
    auto wav = SimWavFile::create(file, {rate, std::max<std::uint16_t>(channels, 1)}, SimWavFile::Samples::F32);
    if (!wav) return base::fail(wav.error());
    return std::shared_ptr<WavFileTap>(new WavFileTap(std::move(*wav)));
}

void WavFileTap::play(std::span<const float> samples) {
    // After a failed append file_ is null, and later samples are dropped without another report.
    if (!file_) return;
    if (auto written = file_->append(samples); !written) {
        report(written.error().chain());
        file_.reset();  // what is written so far stays a whole file
    }
}

// ---- HostStream --------------------------------------------------------------------------------

HostStream::HostStream(std::unique_ptr<HostPcm> pcm, std::uint32_t rate, std::uint16_t channels)
    : pcm_(std::move(pcm)),
      channels_(channels),
      queue_(samples_for(rate, channels, kQueueMs)),
      period_(samples_for(rate, channels, kPeriodMs)) {}

// The flag is set before the wake and the join, since the thread's loop ends only once it sees
// stop_ or step() fails. A stream opened without `run` has no thread to join.
void HostStream::end_thread() {
    stop_.store(true);
    queue_.wake_all();
    if (thread_.joinable()) thread_.join();
}

// ---- HostCapture -------------------------------------------------------------------------------

base::Result<std::shared_ptr<HostCapture>> HostCapture::open(HostSound& sound, const std::string& device,
                                                             std::uint32_t rate, std::uint16_t channels, bool run) {
    // Raised to 1 before the device is opened, so that the device, the buffer sizes and the frame
    // arithmetic in step() agree on the count.
    channels = std::max<std::uint16_t>(channels, 1);
    auto pcm = sound.open(device, HostSound::Direction::Capture, rate, channels);
    if (!pcm) return base::fail(pcm.error());
    std::shared_ptr<HostCapture> capture(new HostCapture(std::move(*pcm), rate, channels));
    if (run) {
        // The thread holds a plain pointer: a shared_ptr would keep the object alive from its own
        // thread, and the destructor that stops the thread would not run. The pointer stays valid
        // because that destructor joins first.
        capture->thread_ = std::thread([self = capture.get()] {
            os::set_current_thread_name("sim-host-capture");
            while (!self->stop_.load() && self->step()) {
                // A device that delivers faster than real time (ALSA's null device) waits for
                // the machine to take some, instead of spinning.
                if (self->queue_full()) std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs));
            }
        });
    }
    return capture;
}

HostCapture::~HostCapture() {
    end_thread();
}

void HostCapture::take(std::span<float> out) {
    queue_.pop(out);
}

bool HostCapture::queue_full() const {
    // With 9600 samples of capacity and a period of 960, this turns true above 8640 queued.
    return queue_.size() + period_.size() > queue_.capacity();
}

bool HostCapture::step() {
    auto read = pcm_->read(period_);
    if (!read) {
        report(read.error().chain() + "; the microphone plays silence from now on");
        return false;
    }
    // The device answers in frames and the queue counts samples, hence the factor; the minimum
    // keeps the span inside period_.
    queue_.push(std::span<const float>(period_).first(std::min(period_.size(), *read * channels_)));
    return true;
}

// ---- HostPlayback ------------------------------------------------------------------------------

base::Result<std::shared_ptr<HostPlayback>> HostPlayback::open(HostSound& sound, const std::string& device,
                                                               std::uint32_t rate, std::uint16_t channels, bool run) {
    channels = std::max<std::uint16_t>(channels, 1);
    auto pcm = sound.open(device, HostSound::Direction::Playback, rate, channels);
    if (!pcm) return base::fail(pcm.error());
    std::shared_ptr<HostPlayback> playback(new HostPlayback(std::move(*pcm), rate, channels));
    if (run) {
        playback->thread_ = std::thread([self = playback.get()] {
            os::set_current_thread_name("sim-host-playback");
            while (!self->stop_.load() && self->step()) {
            }
        });
    }
    return playback;
}

HostPlayback::~HostPlayback() {
    end_thread();
}

void HostPlayback::play(std::span<const float> samples) {
    queue_.push(samples);
}

bool HostPlayback::step() {
    // Too little audio within the limit is not a failure: true lets the thread's loop look at
    // stop_ again, and the samples stay queued.
    if (!queue_.wait_for(period_.size(), 100ms)) return true;
    const std::size_t real = queue_.pop(period_);
    // Only whole frames go to the device: with 2 channels, 959 samples would be cut to 958.
    std::span<const float> left = std::span<const float>(period_).first(real - real % channels_);
    // The device may accept part of a period, so the rest is offered again. Checking stop_ between
    // writes lets end_thread() finish without the whole period being played.
    while (!left.empty() && !stop_.load()) {
        auto written = pcm_->write(left);
        if (!written) {
            report(written.error().chain() + "; the speakers are no longer heard");
            return false;
        }
        left = left.subspan(std::min(left.size(), *written * channels_));
    }
    return true;
}

// ---- connecting a setup --------------------------------------------------------------------------

base::Status connect_outside_audio(SimAudio::Setup& setup, const std::shared_ptr<HostSound>& sound) {
    // Stays null until a device needs it when the caller passed none, so a setup with only files
    // does not open the host's sound system.
    std::shared_ptr<HostSound> host = sound;
    const auto host_sound = [&]() -> HostSound& {
        if (!host) host = make_alsa_host_sound();
        return *host;
    };
    for (SimAudioDevice& device : setup.devices) {
        const std::uint32_t rate = device.config.sample_rate;
        const std::uint16_t channels = device.config.channels;
        const auto context = [&](const char* what) { return fmt::format("\"{}\": {}", device.name, what); };
        if (device.flow == AudioFlow::Render && !device.file.empty()) {
            auto tap = WavFileTap::create(device.file, rate, channels);
            // An early return leaves the taps and feeds attached so far in `setup`.
            if (!tap) return base::fail(tap.error().context(context("its recording")));
            device.taps.push_back(std::move(*tap));
        }
        if (device.flow == AudioFlow::Render && !device.host_output.empty()) {
            auto tap = HostPlayback::open(host_sound(), device.host_output, rate, channels);
            if (!tap) return base::fail(tap.error().context(context("the host's output")));
            device.taps.push_back(std::move(*tap));
        }
        // A feed that is already set is kept, so a caller can supply its own source.
        if (device.flow == AudioFlow::Capture && device.source.kind == SimAudioSource::Kind::Host &&
            !device.source.feed) {
            auto feed = HostCapture::open(host_sound(), device.source.host_device, rate, channels);
            if (!feed) return base::fail(feed.error().context(context("the host's microphone")));
            device.source.feed = std::move(*feed);
        }
    }
    return {};
}

}  // namespace ostrelle::platform::sim
