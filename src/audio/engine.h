// "audio-engine": owns the virtual microphone session, writes processed 480-sample frames into the
// driver's buffer on a 10 ms cadence, decides when the physical microphone is captured, drives the
// DSP worker and the physical-input supervisor, applies every EngineCommand and publishes the
// status. The thread body is a loop over pass(); tests drive pass() with a ManualClock and fakes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/dsp/dsp_handle.h"
#include "audio/engine_status.h"
#include "audio/physical_input.h"
#include "audio/wake.h"
#include "base/ring.h"
#include "platform/doorbell.h"
#include "platform/platform.h"
#include "virtual_mic/windows/session.h"

namespace ostrelle::virtual_mic {
// The shell's microphone access states; the engine tells only granted (0) from the rest.
enum class MicrophoneAccess : std::uint8_t;
}  // namespace ostrelle::virtual_mic

namespace ostrelle::audio {

inline constexpr virtual_mic::MicrophoneAccess kMicrophoneAccessGranted{0};

struct AudioEngineContext {
    EngineCommandReceiver commands;
    AudioEngineStatus status_written;
    std::string device_id;
    std::string model_dir = "<embedded encrypted models>";
    // Empty: the models carried in the program.
    noise::ModelLoader model_loader;
    std::shared_ptr<virtual_mic::VirtualMicSessionFactory> session_factory;
    std::shared_ptr<CaptureDemand> capture_demand = std::make_shared<CaptureDemand>();
    std::shared_ptr<std::atomic<float>> output_level = std::make_shared<std::atomic<float>>(0.0f);
    std::shared_ptr<MetricsCell> metrics = std::make_shared<MetricsCell>();
    std::shared_ptr<std::atomic<bool>> capture_active = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> mic_in_use = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> visualization_consumers =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<EngineStatusCell> status = std::make_shared<EngineStatusCell>();
    // Whether the driver is installed, as the connection attempts find it (none: not kept).
    std::shared_ptr<std::atomic<bool>> driver_present;
    // Rung when the status, the in-use flag or the driver's presence changes, so that whoever shows
    // them can sleep in between (none: nobody listens).
    std::shared_ptr<platform::Doorbell> shown_state_changed;
    // The shell's own access cell: its re-checks keep it current, the engine only reads it.
    std::shared_ptr<const std::atomic<virtual_mic::MicrophoneAccess>> microphone_access =
        std::make_shared<std::atomic<virtual_mic::MicrophoneAccess>>(kMicrophoneAccessGranted);
    VadGateSettings vad_gate;
    std::uint32_t driver_buffer_target_frames = 480;
    bool muted = false;
    bool nc_enabled = false;
    bool vad_enabled = false;
};

// What the engine reaches beyond its context: the platform (its threads included), the older
// installation's processes, and the supervisor's start (replaced by a fake in tests).
struct EngineDeps {
    explicit EngineDeps(platform::Platform& p) : platform(p) {}
    platform::Platform& platform;
    FindProductProcesses find_product_processes;
    std::function<base::Result<PhysicalInputHandle>(wake::SharedEvent pipeline)> spawn_physical_input;
};

// The loop's own state, as the engine keeps it between passes.
struct EngineLoopState {
    bool connected = false;
    std::uint32_t connect_failures = 0;
    base::TimePoint next_connect{};
    std::uint64_t generation_counter = 0;
    std::uint64_t current_generation = 0;
    bool capture_requested = false;
    bool capture_started = false;
    bool start_in_flight = false;
    bool start_pending = false;
    bool reset_needed = false;
    std::optional<base::TimePoint> retry_not_before;
    bool prev_running = false;
    bool prev_probe = false;
    std::optional<base::TimePoint> write_deadline;
    bool writing = false;
    std::optional<base::TimePoint> underrun_wait_since;
    std::uint32_t write_failures = 0;
    bool write_failing = false;
    std::optional<base::TimePoint> write_pause_until;
    bool skip_wait = false;
    // The processed ring's fill (before a frame is taken) that the writes hold it at, so that a
    // microphone whose clock runs apart from the driver's neither fills the ring nor drains it;
    // none until the first readings of a run are in.
    std::optional<std::size_t> fill_target;
    // The latest fills, one per pass that wrote: the ring fills by whole frames, and a frame that
    // lands just before or just after a pass must not read as drift.
    std::array<std::size_t, 8> fill_readings{};
    std::size_t fill_count = 0;
    // Single samples dropped (positive) and repeated (negative) to keep that fill, all runs.
    std::int64_t drift_correction = 0;
};

class AudioEngine {
public:
    AudioEngine(AudioEngineContext context, EngineDeps deps);
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Start-up up to the main loop. False: stopped during the start-up back-off (Shutdown or a
    // closed command channel). An error ends the engine.
    base::Result<bool> start_up();
    // One full pass of the main loop. False once Shutdown was handled.
    base::Result<bool> pass();
    // The common end: releases everything in order. Called by the destructor too.
    void finish();

    // For tests.
    const EngineLoopState& state() const { return loop_; }
    const AudioEngineContext& context() const { return context_; }
    AudioEngineStatus status_written() const { return context_.status_written; }
    virtual_mic::VirtualMicSession* session() { return session_.get(); }
    bool dsp_running() const { return dsp_.has_value(); }
    bool dsp_ready() const { return dsp_ && dsp_->ready(); }
    std::size_t processed_available() const { return processed_ ? processed_.available() : 0; }

private:
    // Status publication (set_engine_status and its code-only form).
    void set_engine_status(AudioEngineStatus status);
    void publish_code(AudioEngineStatus::Code code);
    void show_in_use(bool in_use);
    void tell_shown_state_changed();
    void reset_audio_metrics();
    bool wait_engine_backoff(std::chrono::seconds seconds);

    void take_physical_state();
    base::Status connection_step();
    void apply_command(EngineCommand command);
    void capture_start();
    void capture_failure(const base::Error& error);
    void evaluate_demand(bool running, bool probe, bool driver_request);
    void write_step();
    void on_write_failure(const virtual_mic::VirtualMicError& error);
    void stop_capture_for_restart(bool keep_deadline_if_running);
    void discard_processed();
    void end_after_shutdown();
    // The pacing timer runs only while a recording application's stream does.
    void pace(bool running);
    std::uint32_t wait_timeout_ms() const;

    AudioEngineContext context_;
    EngineDeps deps_;
    base::Clock& clock_;
    std::unique_ptr<virtual_mic::VirtualMicSession> session_;
    std::optional<platform::MmcssHandle> mmcss_;
    wake::SharedEvent frame_ready_;
    wake::SharedEvent pipeline_;
    std::optional<wake::PacingTimer> timer_;
    bool timer_armed_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> processed_generation_;
    std::optional<DspWorkerHandle> dsp_;
    std::optional<PhysicalInputHandle> physical_;
    base::SampleConsumer processed_;
    std::array<std::int16_t, 480> scratch_{};
    EngineLoopState loop_;
    bool finished_ = false;
};

// The body of "audio-engine": Success after Shutdown or a command channel found closed during a
// back-off; an error when "physical-input" or "audio-dsp" cannot be started or the session cannot
// report the stream state.
base::Status run_audio_engine(AudioEngineContext context, EngineDeps deps);

// The thread entry: raises the buffer target to at least 480 and runs the engine. An engine that
// ends by an error or a fault publishes Unavailable first and logs ERROR "AudioEngine exited with
// error: {}" (target `ostrelle`).
void audio_engine_thread(AudioEngineContext context, EngineDeps deps);

}  // namespace ostrelle::audio
