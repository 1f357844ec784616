// The live input monitor: a thread of its own reads the guide's capture stream on the chosen
// device, analyses the newest 10 ms whenever audio arrives (and at least every 50 ms) and sends
// "audio-level" and "noise-metrics" to the guide's window only. One monitor at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/noise/fft/fft.h"
#include "audio/noise/filterbank/erb_filterbank.h"
#include "audio/visualization/audio_metrics.h"
#include "base/error.h"
#include "base/json.h"
#include "guide/capture.h"
#include "guide/context.h"
#include "platform/thread.h"

namespace ostrelle::guide {

inline constexpr std::string_view kGuideWindow = "guide";
inline constexpr std::size_t kMonitorBands = 32;

// The shell's emit-to-window. Called on the monitor thread; it must never wait for the thread that
// stops the monitor, which joins the monitor thread. A failed emission is the sink's own business.
class GuideEventSink {
public:
    virtual ~GuideEventSink() = default;
    virtual void emit_to(std::string_view window, std::string_view event, const base::Json& payload) = 0;
};

struct BandEdges {
    std::uint32_t first_bin;
    std::uint32_t last_bin;
    friend bool operator==(const BandEdges&, const BandEdges&) = default;
};

// The 32 display bands as inclusive ranges of 50 Hz bins, from the ERB-rate scale.
std::array<BandEdges, kMonitorBands> guide_band_edges();

// One iteration's analysis: the newest 480 samples against the previous frame through a 960-point
// Hann-windowed FFT. Its buffers are made once.
class MonitorAnalyzer {
public:
    MonitorAnalyzer();

    struct Reading {
        float level = 0.0f;
        std::array<float, kMonitorBands> bands{};
    };
    // `batch` may be empty (a silent frame) or longer than a frame (only the newest 480 count).
    Reading analyze(std::span<const std::int16_t> batch);

private:
    audio::noise::Fft fft_;
    std::array<float, 960> window_{};
    std::array<audio::noise::Complex, 960> buffer_{};
    std::array<float, 480> previous_{};
    std::array<float, 480> frame_{};
    std::vector<audio::noise::BandList> bands_;
};

// The "noise-metrics" payload of a reading: in use, input level and spectrum, the rest empty.
base::Json guide_monitor_metrics_json(const MonitorAnalyzer::Reading& reading);

// The monitor loop; ends without error once `stop` is set (after the closing zero level and the
// default metrics), with an error when the device or its stream fails.
base::Status guide_input_monitor_worker(const GuideContext& context, const std::string& device_id,
                                        const StopFlag& stop, GuideEventSink& sink);

// The monitor slot. The program has one (guide_start_input_monitor and friends); tests make their
// own.
class InputMonitors {
public:
    InputMonitors() = default;
    InputMonitors(const InputMonitors&) = delete;
    InputMonitors& operator=(const InputMonitors&) = delete;
    ~InputMonitors();

    // Keeps a running monitor of the same device; otherwise stops the stored one and starts anew.
    // Fails only when the thread cannot be started (the slot is then empty).
    base::Status start(const GuideContext& context, std::shared_ptr<GuideEventSink> sink, std::string_view device_id);
    void stop();

    // The device of the stored monitor, if any, and whether its thread is still running.
    std::optional<std::string> device() const;
    bool running() const;

private:
    struct Monitor {
        std::string device;
        StopFlag stop;
        platform::JoinHandle thread;
    };
    void stop_stored();

    // Serialises starts and stops, so that two callers cannot both start; the slot's own mutex is
    // held only to look, take or store.
    std::mutex control_;
    mutable std::mutex mutex_;
    std::optional<Monitor> monitor_;
};

base::Status guide_start_input_monitor(const GuideContext& context, std::shared_ptr<GuideEventSink> sink,
                                       std::string_view device_id);
void guide_stop_input_monitor();

}  // namespace ostrelle::guide
