/*
 * Shows live microphone activity: a thread reads capture blocks, turns the newest 10 ms into a
 * level and 32 band values, and emits both to the guide window until told to stop. InputMonitors
 * stores that thread with its stop flag; start replaces a stored monitor by setting the flag and
 * joining before it spawns another. Where both locks are needed, control_ is taken before mutex_,
 * and mutex_ is let go before a join.
 */
#include "guide/monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/stream.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::guide {

namespace {

// At 48 kHz 960 points span 20 ms and give bins of 48000 / 960 = 50 Hz; half of them is the new
// audio of one reading.
constexpr std::size_t kFftPoints = 960;
constexpr std::size_t kHalf = 480;
constexpr auto kMonitorWait = std::chrono::milliseconds(50);

// Edges lie at 32 equal steps on the ERB-rate scale, turned back into Hz, so that low bands are
// narrow and high ones wide. i = 1 gives 37 Hz and i = 32 about 24 kHz.
std::uint32_t band_edge_hz(std::size_t i) {
    constexpr float lo = 0.04052563f;
    constexpr float hi = 43.331017f;
    const float erb = lo + static_cast<float>(i) * (hi - lo) / 32.0f;
    const float hz = (std::pow(10.0f, erb / 21.4f) - 1.0f) * 1000.0f / 4.37f;
    return static_cast<std::uint32_t>(std::floor(hz));
}

}  // namespace

std::array<BandEdges, kMonitorBands> guide_band_edges() {
    std::array<BandEdges, kMonitorBands> edges{};
    for (std::size_t i = 0; i < kMonitorBands; ++i) {
        std::uint32_t lower = i == 0 ? 0 : band_edge_hz(i);
        std::uint32_t upper = i + 1 == kMonitorBands ? 24000 : band_edge_hz(i + 1);
        // Narrow low bands are widened to 100 Hz, two bin widths, and so overlap: band 0 (0 to 37
        // Hz) becomes 0 to 100 and covers bins 0 to 2, and band 1 (37 to 78, widened to 137)
        // covers the same bins.
        if (upper - lower < 100) upper = lower + 100;
        edges[i] = {lower * 960 / 48000, std::min<std::uint32_t>(upper * 960 / 48000, 480)};
    }
    return edges;
}

MonitorAnalyzer::MonitorAnalyzer() : fft_(kFftPoints) {
    for (std::size_t i = 0; i < kFftPoints; ++i) {
        // The window is 0 at i = 0 and 1 at i = 480: it rises over the previous frame and falls
        // over the new one.
        window_[i] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265358979f * static_cast<float>(i) / 960.0f);
    }
    for (const BandEdges& e : guide_band_edges()) {
        bands_.push_back(audio::noise::band_bin_weights(e.first_bin, e.last_bin,
                                                        static_cast<float>(e.last_bin - e.first_bin + 1)));
    }
}

MonitorAnalyzer::Reading MonitorAnalyzer::analyze(std::span<const std::int16_t> batch) {
    const std::size_t take = std::min(batch.size(), kHalf);
    // A short batch is placed at the end with silence before it: 100 samples fill 380 to 479. Of
    // 700 samples the first 220 are skipped.
    const std::size_t lead = kHalf - take;
    std::fill(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(lead), 0.0f);
    for (std::size_t i = 0; i < take; ++i) {
        frame_[lead + i] = static_cast<float>(batch[batch.size() - take + i]) / 32768.0f;
    }
    for (std::size_t i = 0; i < kHalf; ++i) {
        buffer_[i] = {previous_[i] * window_[i], 0.0f};
        buffer_[kHalf + i] = {frame_[i] * window_[kHalf + i], 0.0f};
    }
    // Must follow the loop above, which still needs the older frame. What is kept is the last
    // call's frame, even if audio was skipped in between.
    previous_ = frame_;
    fft_.forward(buffer_);

    Reading reading;
    constexpr float kScale = audio::noise::kSqrtFftSize;
    for (std::size_t b = 0; b < kMonitorBands; ++b) {
        float power = 0.0f;
        for (const audio::noise::BinWeight& w : bands_[b]) {
            const float re = buffer_[w.bin].re / kScale;
            const float im = buffer_[w.bin].im / kScale;
            power += (re * re + im * im) * w.weight;
        }
        // The floor keeps log10 away from zero. -80 dB maps to 0, -40 dB to 0.5 and 0 dB to 1.
        const float db = 10.0f * std::log10(std::max(power, 1e-12f));
        reading.bands[b] = std::clamp((db + 80.0f) / 80.0f, 0.0f, 1.0f);
    }
    float sum = 0.0f;
    for (float x : frame_) sum += x * x;
    // The RMS is multiplied by 4, so 0.1 shows as 0.4 and anything from 0.25 up as full.
    reading.level = std::clamp(std::sqrt(sum / static_cast<float>(kHalf)) * 4.0f, 0.0f, 1.0f);
    return reading;
}

base::Json guide_monitor_metrics_json(const MonitorAnalyzer::Reading& reading) {
    audio::visualization::AudioMetrics metrics;
    metrics.in_use = true;
    metrics.input_level = reading.level;
    std::copy(reading.bands.begin(), reading.bands.end(), metrics.input_spectrum.begin());
    base::Json json = audio::visualization::to_json(metrics);
    json["outputSpectrum"] = base::Json::array();
    json["reductionSpectrum"] = base::Json::array();
    return json;
}

base::Status guide_input_monitor_worker(const GuideContext& context, const std::string& device_id,
                                        const StopFlag& stop, GuideEventSink& sink) {
    auto [sender, receiver] = base::unbounded<SampleBlock>();
    auto opened = guide_open_capture_stream(context, device_id, std::move(sender));
    if (!opened) return tl::unexpected(opened.error());
    std::unique_ptr<platform::AudioStream> stream = std::move(*opened);
    if (auto started = stream->play(); !started) {
        audio::release_stream(std::move(stream));
        return base::fail(base::Error("Failed to start guide input monitor stream",
                                      base::Error(started.error().hresult_text())));
    }
    MonitorAnalyzer analyzer;
    std::vector<std::int16_t> batch;
    batch.reserve(2400);
    for (;;) {
        // Looked at once per round, so a stop may have to wait out one receive of up to 50 ms and
        // the analysis after it. `stop` must not be null.
        if (stop->load()) {
            sink.emit_to(kGuideWindow, "audio-level", base::Json(0.0f));
            sink.emit_to(kGuideWindow, "noise-metrics", audio::visualization::to_json({}));
            audio::release_stream(std::move(stream));
            return {};
        }
        batch.clear();
        auto block = receiver.recv_until(context.clock, context.clock.now() + kMonitorWait);
        if (block) {
            batch.insert(batch.end(), block->begin(), block->end());
        } else if (block.error() == base::RecvError::Disconnected) {
            audio::release_stream(std::move(stream));
            return base::fail("Microphone monitor stream stopped unexpectedly");
        }
        while (auto more = receiver.try_recv()) batch.insert(batch.end(), more->begin(), more->end());
        // After a timeout the batch is usually empty and counts as silence: the level drops to 0
        // at once, while the bands still see the previous frame for one more reading.
        const MonitorAnalyzer::Reading reading = analyzer.analyze(batch);
        sink.emit_to(kGuideWindow, "audio-level", base::Json(reading.level));
        sink.emit_to(kGuideWindow, "noise-metrics", guide_monitor_metrics_json(reading));
    }
}

InputMonitors::~InputMonitors() { stop(); }

std::optional<std::string> InputMonitors::device() const {
    std::lock_guard lock(mutex_);
    if (!monitor_) return std::nullopt;
    return monitor_->device;
}

bool InputMonitors::running() const {
    std::lock_guard lock(mutex_);
    // A thread that ended by itself stays in the slot until the next start or stop; device still
    // names it while this returns false.
    return monitor_ && !monitor_->thread.is_finished();
}

// The caller must hold control_. The monitor is swapped out under mutex_ but joined after its
// release, so that device and running do not block while the thread winds down.
void InputMonitors::stop_stored() {
    std::optional<Monitor> monitor;
    {
        std::lock_guard lock(mutex_);
        monitor.swap(monitor_);
    }
    if (!monitor) return;
    monitor->stop->exchange(true);
    // A thread that ended by an exception counts as ended.
    (void)monitor->thread.join();
}

void InputMonitors::stop() {
    std::lock_guard control(control_);
    stop_stored();
}

base::Status InputMonitors::start(const GuideContext& context, std::shared_ptr<GuideEventSink> sink,
                                  std::string_view device_id) {
    const std::string device = device_id.empty() ? std::string(devices::kNoInputId) : std::string(device_id);
    std::lock_guard control(control_);
    {
        std::lock_guard lock(mutex_);
        // A monitor that already ended (its device failed) is replaced rather than kept silent.
        if (monitor_ && monitor_->device == device && !monitor_->thread.is_finished()) return {};
    }
    stop_stored();
    LOG_INFO(kLogTarget, "Guide: starting live input monitor", logging::field("device", device));
    // The thread gets its own copy of the id and shares the flag and the sink, so none of them
    // depends on this call's lifetime.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto thread = context.threads.spawn("guide-monitor", [context, device, stop, sink = std::move(sink)] {
        if (auto status = guide_input_monitor_worker(context, device, stop, *sink); !status) {
            LOG_ERROR(kLogTarget, "Guide input monitor stopped with error",
                      logging::field("error", status.error().message()));
        }
    });
    if (!thread) return base::fail(thread.error().context("Failed to start guide input monitor thread"));
    std::lock_guard lock(mutex_);
    monitor_ = Monitor{device, std::move(stop), std::move(*thread)};
    return {};
}

namespace {
// Never destroyed: a monitor left at exit must not be joined during static destruction.
InputMonitors& process_monitors() {
    static auto* monitors = new InputMonitors;
    return *monitors;
}
}  // namespace

base::Status guide_start_input_monitor(const GuideContext& context, std::shared_ptr<GuideEventSink> sink,
                                       std::string_view device_id) {
    return process_monitors().start(context, std::move(sink), device_id);
}

void guide_stop_input_monitor() { process_monitors().stop(); }

}  // namespace ostrelle::guide
