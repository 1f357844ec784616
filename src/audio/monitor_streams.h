// The local monitor's two streams: an input stream on the virtual microphone and an output stream
// on the default output device, joined by a lock-free ring of float samples. Only the
// "virtual-mic-monitor" thread opens and releases them; the callbacks run on the stream threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ring.h"
#include "platform/platform.h"

namespace ostrelle::audio {

inline constexpr std::string_view kMonitorLogTarget = "ostrelle::audio::monitor";
inline constexpr std::size_t kMonitorRingCapacity = 4800;

// float to the output's sample formats.
std::int16_t f32_to_i16_sample(float value);
std::uint16_t f32_to_u16_sample(float value);

// Mixes each frame of an input block down to one value and pushes it; a full ring drops the rest.
class MonitorInput {
public:
    MonitorInput(base::FloatProducer ring, std::uint16_t channels);
    void on_block(const platform::InputBlock& block);

private:
    template <class T>
    void process(std::span<const T> samples);
    base::FloatProducer ring_;
    std::uint16_t channels_;
};

// Waits for the pre-buffer, converts the rate by linear interpolation, applies volume and fade-in,
// and writes the same sample to every channel.
class MonitorOutput {
public:
    MonitorOutput(base::FloatConsumer ring, std::shared_ptr<std::atomic<float>> volume, std::uint32_t input_rate,
                  std::uint32_t output_rate, std::uint16_t output_channels);
    void on_block(const platform::OutputBlock& block);

    std::size_t prebuffer() const { return prebuffer_; }
    std::size_t fade_length() const { return fade_length_; }
    double step() const { return step_; }
    std::size_t fade_count() const { return fade_count_; }
    bool started() const { return started_; }

private:
    template <class T, class Convert>
    void write(std::span<T> out, Convert convert);
    bool pop(float& sample);

    base::FloatConsumer ring_;
    std::shared_ptr<std::atomic<float>> volume_;
    std::size_t fade_length_;
    std::size_t fade_count_ = 0;
    std::uint16_t channels_;
    double step_;
    double position_ = 0.0;
    float previous_ = 0.0f;
    float next_ = 0.0f;
    bool primed_ = false;
    std::size_t prebuffer_;
    bool started_ = false;
};

class MonitorStreams {
public:
    MonitorStreams(std::unique_ptr<platform::AudioStream> input, std::unique_ptr<platform::AudioStream> output,
                   std::string input_name, std::string output_name);
    // "Virtual mic monitor streams dropped"; releases the input stream, then the output stream.
    ~MonitorStreams();
    MonitorStreams(const MonitorStreams&) = delete;
    MonitorStreams& operator=(const MonitorStreams&) = delete;

private:
    std::unique_ptr<platform::AudioStream> input_;
    std::unique_ptr<platform::AudioStream> output_;
    std::string input_name_;
    std::string output_name_;
};

// Opens both streams and starts them, or returns the error's text; leaves nothing open on failure.
tl::expected<std::unique_ptr<MonitorStreams>, std::string> open_monitor_streams(
    platform::Platform& platform, std::shared_ptr<std::atomic<float>> volume);

}  // namespace ostrelle::audio
