#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "platform/sim/host_sound.h"

namespace ostrelle::platform::sim {

namespace {

// How long one read or write waits for the device, in milliseconds.
constexpr int kWaitMs = 100;
// The latency asked of the host, in microseconds: low enough to talk through, high enough for
// a busy desktop.
constexpr unsigned kLatencyUs = 60000;

void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

class AlsaPcm final : public HostPcm {
public:
    AlsaPcm(snd_pcm_t* pcm, std::string name, std::uint16_t channels)
        : pcm_(pcm), name_(std::move(name)), channels_(channels) {}
    ~AlsaPcm() override { snd_pcm_close(pcm_); }
    AlsaPcm(const AlsaPcm&) = delete;
    AlsaPcm& operator=(const AlsaPcm&) = delete;

    base::Result<std::size_t> read(std::span<float> out) override {
        const auto frames = static_cast<snd_pcm_uframes_t>(out.size() / channels_);
        if (frames == 0) return std::size_t{0};
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
            if (const int started = snd_pcm_start(pcm_); started < 0) return failure("start", started);
        }
        return transfer([&] { return snd_pcm_readi(pcm_, out.data(), frames); }, "read");
    }

    base::Result<std::size_t> write(std::span<const float> samples) override {
        const auto frames = static_cast<snd_pcm_uframes_t>(samples.size() / channels_);
        if (frames == 0) return std::size_t{0};
        return transfer([&] { return snd_pcm_writei(pcm_, samples.data(), frames); }, "write");
    }

private:
    template <class Transfer>
    base::Result<std::size_t> transfer(Transfer&& call, const char* what) {
        // Non-blocking: wait for the device first, so a device that stops answering cannot hold
        // the thread; an overrun or underrun is recovered once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int ready = snd_pcm_wait(pcm_, kWaitMs);
            if (ready == 0) return std::size_t{0};
            snd_pcm_sframes_t done = ready < 0 ? ready : call();
            if (done == -EAGAIN) return std::size_t{0};
            if (done >= 0) return static_cast<std::size_t>(done);
            if (const int recovered = snd_pcm_recover(pcm_, static_cast<int>(done), 1); recovered < 0) {
                return failure(what, recovered);
            }
        }
        return std::size_t{0};
    }

    base::Result<std::size_t> failure(const char* what, long code) const {
        return base::fail(fmt::format("the host's sound device \"{}\" failed to {}: {}", name_, what,
                                      snd_strerror(static_cast<int>(code))));
    }

    snd_pcm_t* pcm_;
    std::string name_;
    std::uint16_t channels_;
};

class AlsaHostSound final : public HostSound {
public:
    base::Result<std::unique_ptr<HostPcm>> open(std::string_view device, Direction direction, std::uint32_t sample_rate,
                                                std::uint16_t channels) override {
        const std::string name(device);
        const bool capture = direction == Direction::Capture;
        const char* role = capture ? "capture" : "playback";
        if (channels == 0 || sample_rate == 0) {
            return base::fail(
                fmt::format("the host's sound device \"{}\" cannot be opened for {} without channels "
                            "or a rate",
                            name, role));
        }
        snd_pcm_t* pcm = nullptr;
        // Non-blocking, so that a device another program holds fails instead of waiting for it.
        int status = snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                  SND_PCM_NONBLOCK);
        if (status < 0) {
            return base::fail(fmt::format("the host's sound device \"{}\" cannot be opened for {}: {}", name, role,
                                          snd_strerror(status)));
        }
        status = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, sample_rate,
                                    1, kLatencyUs);
        if (status < 0) {
            snd_pcm_close(pcm);
            return base::fail(
                fmt::format("the host's sound device \"{}\" does not take {} Hz, {} channel(s) for {}: {}", name,
                            sample_rate, channels, role, snd_strerror(status)));
        }
        return std::unique_ptr<HostPcm>(std::make_unique<AlsaPcm>(pcm, name, channels));
    }
};

}  // namespace

std::shared_ptr<HostSound> make_alsa_host_sound() {
    // Every failure comes back with its reason in our own error; ALSA's own lines on the
    // standard error would only repeat it.
    static const int quiet = snd_lib_error_set_handler(ignore_alsa_error);
    (void)quiet;
    return std::make_shared<AlsaHostSound>();
}

}  // namespace ostrelle::platform::sim
