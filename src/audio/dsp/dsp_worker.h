// "audio-dsp": takes 480-sample frames from the capture ring, applies the mute fade and the noise
// processor, pushes the result into the processed ring and sets "frame-ready". One capture
// generation at a time is a session that hands it both rings' ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/frame.h"
#include "audio/noise/processor/noise_cancellation.h"
#include "audio/noise/vad/voice_gate.h"
#include "audio/visualization/visualization_frame.h"
#include "audio/visualization/visualization_worker.h"
#include "audio/wake.h"
#include "base/channel.h"
#include "base/ring.h"
#include "platform/doorbell.h"
#include "platform/platform.h"

namespace ostrelle::audio {

using noise::NoiseCancellation;
using noise::VadGateSettings;
using visualization::MetricsCell;
using visualization::ModelVisualizationFrame;
using visualization::RawVisualizationFrame;
using visualization::VisualizationFrame;
using visualization::VisualizationReceiver;
using visualization::VisualizationSender;

static_assert(visualization::kFrameSamples == kFrameSamples);

inline constexpr std::string_view kDspLogTarget = "ostrelle::audio::dsp";

// Bits of the shared visualization-consumer set.
inline constexpr std::uint32_t kConsumerMainSpectrum = 1;
inline constexpr std::uint32_t kConsumerWidgetLevel = 2;
inline constexpr std::uint32_t kConsumerGuideMonitor = 4;

struct DspWorkerConfig {
    std::string model_dir;
    // Where the processor's model comes from; empty: the models carried in the program, through
    // ONNX Runtime as the worker's platform finds it.
    noise::ModelLoader model_loader;
    std::shared_ptr<std::atomic<float>> output_level;
    std::shared_ptr<MetricsCell> metrics;
    std::shared_ptr<std::atomic<std::uint32_t>> visualization_consumers;
    std::shared_ptr<std::atomic<std::uint64_t>> processed_generation;
    wake::SharedEvent frame_ready;
    VadGateSettings vad_gate;
    bool muted = false;
    bool nc_enabled = false;
    bool vad_enabled = false;
};

struct DspCommand {
    struct StartSession {
        base::OneshotSender<Unit> reply;
        base::SampleConsumer capture;
        base::SampleProducer processed;
        std::uint64_t generation = 0;
    };
    struct EndSession {
        base::OneshotSender<Unit> reply;
    };
    struct SetMuted {
        bool muted;
    };
    struct SetNcEnabled {
        bool enabled;
    };
    struct SetVadEnabled {
        bool enabled;
    };
    struct SetVadGate {
        VadGateSettings settings;
    };
    struct Shutdown {};
    std::variant<StartSession, EndSession, SetMuted, SetNcEnabled, SetVadEnabled, SetVadGate, Shutdown> value;
};

struct MuteFade {
    enum class State { Unmuted, FadingOut, Muted, FadingIn };
    State state = State::Unmuted;
    std::uint32_t index = 0;  // samples already faded, 0..480

    // The transition a SetMuted makes.
    void request(bool muted);
    // Fades one frame in place and advances the state.
    void apply(std::span<std::int16_t> frame);
    friend bool operator==(const MuteFade&, const MuteFade&) = default;
};

// The worker's state and its steps; the thread body is a loop over cycle().
class DspWorker {
public:
    DspWorker(DspWorkerConfig config, std::shared_ptr<platform::Doorbell> wake, base::Receiver<DspCommand> commands,
              VisualizationSender raw, VisualizationSender model, std::shared_ptr<std::atomic<bool>> ready,
              platform::Platform& platform);

    // Builds and configures the processor, loads the model, enters MMCSS, sets `ready` and
    // "frame-ready" once.
    void start();
    // One pass of the main loop: drain commands, work off the capture ring, or wait for the bell
    // (a command, a capture block, the end of the command senders).
    // False when the worker is to stop.
    bool cycle();
    // Unloads the model, reverts MMCSS, releases a remaining session.
    void stop();

    // One command; true only for Shutdown.
    bool handle_command(DspCommand command);
    // One frame from the capture ring (which holds at least 480 samples) into the processed ring.
    void process_frame();

    // For tests.
    const MuteFade& fade() const { return fade_; }
    bool has_session() const { return session_.has_value(); }
    std::uint32_t frame_counter() const { return frame_counter_; }
    // Idle waits that have ended: the worker's wake-ups with nothing to process before them.
    std::uint64_t idle_wakes() const { return idle_wakes_.load(std::memory_order_relaxed); }
    NoiseCancellation& processor() { return processor_; }

private:
    struct Session {
        base::SampleConsumer capture;
        base::SampleProducer processed;
        std::uint64_t generation = 0;
        bool priming = true;
    };

    DspWorkerConfig config_;
    std::shared_ptr<platform::Doorbell> wake_;  // rung by the capture callback and by each command sent
    base::Receiver<DspCommand> commands_;
    VisualizationSender raw_;
    VisualizationSender model_;
    std::shared_ptr<std::atomic<bool>> ready_;
    platform::Platform& platform_;
    NoiseCancellation processor_;
    std::optional<Session> session_;
    bool muted_ = false;
    MuteFade fade_;
    std::uint32_t frame_counter_ = 0;
    std::array<std::int16_t, kFrameSamples> input_{};
    std::array<float, kFrameSamples> processed_{};
    std::array<std::int16_t, kFrameSamples> output_{};
    VisualizationFrame raw_frame_{RawVisualizationFrame{}};
    std::optional<platform::MmcssHandle> mmcss_;
    std::atomic<std::uint64_t> idle_wakes_{0};
};

// The body of "audio-dsp".
void dsp_worker(DspWorker& worker);

}  // namespace ostrelle::audio
