// ostrelle-audio-sim: the audio road on a simulated machine built here. A microphone plays a WAV
// (by default the built-in noisy speech sample), "audio-engine" starts as the program starts it,
// an event forwarder turns device notifications into DeviceListChanged and prints each status, and
// a recording application on "Microphone (Ostrelle)" writes what it hears to a WAV. Faults can be
// scheduled: no driver, a driver installed later, the channel held by another process, the
// microphone unplugged, the default input changed; the local monitor can be recorded too.
#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include "audio/driver.h"
#include "audio/engine.h"
#include "audio/monitor.h"
#include "base/json.h"
#include "base/wav.h"
#include "devices/device_notifications.h"
#include "options.h"
#include "platform/sim/sim_device_io.h"
#include "platform/sim/sim_machine.h"
#include "platform/thread.h"
#include "virtual_mic/windows/session.h"

namespace ostrelle::harness {
namespace {

using namespace std::chrono_literals;
using platform::AudioFlow;
using platform::sim::SimAudio;

// Levels relative to full scale. The default of -120 is also the floor that levels() gives for
// silence.
struct Levels {
    double peak_dbfs = -120.0;
    double rms_dbfs = -120.0;
};

// Peak is the largest absolute sample, RMS the root of the mean square. For {0.5, -0.5} both are
// 0.5, which is about -6.02 dBFS.
Levels levels(std::span<const float> samples) {
    double peak = 0.0;
    double sum = 0.0;
    for (float s : samples) {
        peak = std::max(peak, std::fabs(static_cast<double>(s)));
        sum += static_cast<double>(s) * s;
    }
    // 1e-6 is exactly -120 dB, so the floor joins the curve without a jump and log10 is not called
    // with zero.
    auto db = [](double v) { return v > 1e-6 ? 20.0 * std::log10(v) : -120.0; };
    // With no samples the mean would divide by zero; 0.0 is passed instead and becomes -120.
    return {db(peak), db(samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size())))};
}

base::Json levels_json(const Levels& l) {
    base::Json json = base::Json::object();
    // Keeps one decimal: -6.0206 becomes -60.206, then -60, then -6.0.
    json["peak_dbfs"] = std::round(l.peak_dbfs * 10.0) / 10.0;
    json["rms_dbfs"] = std::round(l.rms_dbfs * 10.0) / 10.0;
    return json;
}

// The WAV as float samples in [-1, 1], interleaved.
std::vector<float> as_float(const base::WavAudio& wav) {
    return std::visit(
        [](const auto& s) {
            std::vector<float> out;
            out.reserve(s.size());
            for (auto v : s) {
                // Float samples pass through unchanged. Integer ones are scaled by 32768, so
                // -32768 becomes -1.0 and 16384 becomes 0.5.
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>) {
                    out.push_back(v);
                } else {
                    out.push_back(static_cast<float>(v) / 32768.0f);
                }
            }
            return out;
        },
        wav.samples);
}

// Runs one scenario. The calling thread moves time and triggers the scheduled events,
// "audio-engine" and "event-forwarder" run beside it, and helper threads make the calls that may
// wait for time to pass. They meet through status_, engine_demand_, commands_ and the recorded
// samples. Flags and the recording are not reset, so an object serves a single run().
class Harness {
public:
    Harness(Options options, base::WavAudio input) : o_(std::move(options)), input_(std::move(input)) {}

    // Builds the machine, starts the threads, loops until the requested time has passed, then
    // stops everything in finish() and writes the results in report(). Returns the process exit
    // code.
    int run() {
        // The manual clock moves only when step() or finish() advances it, so each wait on it
        // depends on those calls.
        base::Clock& clock = o_.manual ? static_cast<base::Clock&>(manual_clock_) : base::steady_clock();
        platform::sim::SimConfig config;
        config.driver_installed = !o_.no_driver;
        // The noise models run on the ONNX Runtime the host names, as the program would find it.
        for (auto& [name, value] : platform::sim::host_process_environment()) {
            if (name == "ORT_DYLIB_PATH") config.environment[name] = value;
        }
        auto made = platform::sim::SimMachine::create(clock, config);
        if (!made) {
            std::fprintf(stderr, "ostrelle-audio-sim: %s\n", made.error().chain().c_str());
            return 1;
        }
        machine_ = std::move(*made);
        SimAudio& audio = machine_->audio();
        // Pacing has to match the clock chosen above: in manual mode audio is moved by the pump()
        // calls that follow each millisecond.
        audio.set_pacing(o_.manual ? SimAudio::Pacing::Manual : SimAudio::Pacing::Clock);
        (void)audio.ensure_com_initialized();
        const platform::AudioConfig mic_config{o_.mic_rate, o_.mic_channels, o_.mic_format, std::nullopt};
        // The microphone starts silent. follow_recording() gives it the WAV once it is being
        // captured, so that the beginning is not played to nobody.
        mic_ = audio.add_device({"Microphone (USB)", std::nullopt, AudioFlow::Capture, mic_config, 0,
                                 platform::endpoint_state::active, platform::sim::SimAudioSource::silence(), ""});
        // report() writes what these speakers rendered under a 48 kHz stereo header, so this
        // format and that header must change together.
        speakers_ = audio.add_device({"Speakers (USB)", std::nullopt, AudioFlow::Render,
                                      {48000, 2, platform::SampleFormat::F32, std::nullopt}, 0,
                                      platform::endpoint_state::active, {}, ""});
        audio.set_default(AudioFlow::Capture, mic_);
        audio.set_default(AudioFlow::Render, speakers_);

        // Keeps the other process's connection open until run() returns. It is taken before the
        // engine starts, so the engine finds the channel already in use. The block is skipped if
        // the driver is not installed at this point.
        std::optional<audio::DriverConnection> held;
        std::unique_ptr<platform::sim::SimDeviceIo> other;
        if (o_.busy && machine_->driver().installed()) {
            other = std::make_unique<platform::sim::SimDeviceIo>(machine_->driver().host(), machine_->sync(),
                                                                 machine_->faults(), "other-recorder");
            auto opened = audio::open_render_pipe(*other);
            if (opened) held = std::move(*opened);
        }

        // Must come before start_forwarder(), whose thread sends on the commands_ that
        // start_engine() assigns.
        start_engine();
        start_forwarder();
        if (o_.monitor) {
            // The monitor gets the same demand object as the engine's context, so the engine can
            // see demand raised by the monitor.
            monitor_.reset(new audio::MonitorControl{
                audio::spawn_virtual_mic_monitor(machine_->platform(), std::make_shared<std::atomic<bool>>(false)),
                engine_demand_, {}, {}});
        }

        const base::TimePoint start = clock.now();
        // Turns seconds from the start of the run into a point on the chosen clock: 1.5 is start
        // plus 1500 ms.
        const auto at = [&](double s) { return start + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s)); };
        const base::TimePoint end = at(o_.seconds);
        // The time tests below stay true once their moment has passed; these flags make each event
        // happen once.
        bool installed = false, unplugged = false, changed = false;
        while (clock.now() < end) {
            step(clock);
            const base::TimePoint now = clock.now();
            // Compared with >= because a step can jump over the exact moment. A failed install is
            // reported but not tried again.
            if (o_.install_driver_at && !installed && now >= at(*o_.install_driver_at)) {
                installed = true;
                if (auto done = machine_->driver().install(); !done) {
                    std::fprintf(stderr, "ostrelle-audio-sim: %s\n", done.error().chain().c_str());
                }
            }
            if (o_.unplug_at && !unplugged && now >= at(*o_.unplug_at)) {
                unplugged = true;
                audio.set_state(mic_, platform::endpoint_state::unplugged);
            }
            if (o_.default_change_at && !changed && now >= at(*o_.default_change_at)) {
                changed = true;
                // The new device has the WAV as its source from the outset, since
                // follow_recording() feeds only mic_.
                const std::string headset =
                    audio.add_device({"Headset Microphone", std::nullopt, AudioFlow::Capture, mic_config, 0,
                                      platform::endpoint_state::active, wav_source(), ""});
                audio.set_default(AudioFlow::Capture, headset);
            }
            follow_recording();
        }
        finish(clock);
        return report();
    }

private:
    platform::sim::SimAudioSource wav_source() const {
        return platform::sim::SimAudioSource::wav(as_float(input_), input_.format.sample_rate, input_.format.channels);
    }

    // One pass of the main loop. In manual mode it moves simulated time by 1 ms, lets the audio
    // catch up, then sleeps for real so that other threads get to run. Ten simulated seconds are
    // 10000 passes, at least 1.5 s of real sleep.
    void step(base::Clock& clock) {
        if (o_.manual) {
            manual_clock_.advance(1ms);
            machine_->audio().pump();
            std::this_thread::sleep_for(150us);
        } else {
            clock.sleep_for(5ms);
        }
    }

    // Wires the engine to the shared status cell and demand object and keeps the sending end of
    // its command channel, through which the forwarder and finish() reach it.
    void start_engine() {
        auto [sender, receiver] = base::unbounded<audio::EngineCommand>();
        commands_ = std::move(sender);
        audio::AudioEngineContext context;
        context.commands = std::move(receiver);
        context.device_id = "default";
        context.session_factory = std::make_shared<virtual_mic::DriverSessionFactory>(machine_->platform());
        context.status = status_;
        context.capture_demand = engine_demand_;
        // 480 frames are 10 ms at 48 kHz.
        context.driver_buffer_target_frames = 480;
        context.nc_enabled = o_.suppression;
        audio::EngineDeps deps(machine_->platform());
        // The simulation has no product processes to find, so the search answers with an empty
        // list.
        deps.find_product_processes = []() -> base::Result<std::vector<std::uint32_t>> {
            return std::vector<std::uint32_t>{};
        };
        // Holding the context by shared_ptr lets the closure be copied without copying the
        // context, which is moved out once when the thread starts.
        auto thread = machine_->platform().threads.spawn("audio-engine", [context = std::make_shared<audio::AudioEngineContext>(
                                                              std::move(context)),
                                                          deps]() mutable {
            audio::audio_engine_thread(std::move(*context), deps);
        });
        if (thread) engine_ = std::move(*thread);
    }

    // "event-forwarder": device notifications become DeviceListChanged; each status is printed.
    void start_forwarder() {
        auto thread = machine_->platform().threads.spawn("event-forwarder", [this] {
            auto [changes, received] = base::unbounded<devices::DeviceChange>();
            auto registration = devices::register_device_notifications(machine_->audio(), std::move(changes));
            std::optional<audio::AudioEngineStatus> shown;
            base::Clock& clock = machine_->clock();
            while (!stop_forwarder_.load()) {
                bool any = false;
                while (received.try_recv()) any = true;
                if (any) (void)commands_.send(audio::EngineCommand{audio::EngineCommand::DeviceListChanged{}});
                const audio::AudioEngineStatus status = status_->get();
                // An empty `shown` forces the first status out; after that a line appears only
                // when the status differs from the last one printed.
                if (!shown || !(*shown == status)) {
                    shown = status;
                    base::Json line = base::Json::object();
                    line["at_ms"] = elapsed_ms();
                    line["audio_engine_status"] = status.to_json();
                    print(line);
                }
                // This sleeps on the machine's clock. In manual mode it ends only when another
                // thread advances the time, which is why finish() goes on advancing it.
                clock.sleep_for(10ms);
            }
        });
        if (thread) forwarder_ = std::move(*thread);
    }

    std::int64_t elapsed_ms() const {
        // Set by the first call, which the forwarder makes for its first status. Times therefore
        // count from that line, not from the start of run().
        static const base::TimePoint origin = machine_->clock().now();
        return std::chrono::duration_cast<std::chrono::milliseconds>(machine_->clock().now() - origin).count();
    }

    // The lock keeps lines from different threads whole, and the flush lets a reader on a pipe see
    // each one at once.
    void print(const base::Json& line) {
        std::lock_guard<std::mutex> g(print_mutex_);
        std::printf("%s\n", base::dump_json(line).c_str());
        std::fflush(stdout);
    }

    // Starts the recording application once the virtual microphone is there, feeds the WAV once
    // the microphone is captured, and switches the monitor on.
    void follow_recording() {
        // Called on every pass of the main loop; each of the three steps below happens once, as
        // soon as its condition holds.
        SimAudio& audio = machine_->audio();
        // starting_ is set only when a stream was built, so a failed attempt is repeated on the
        // next pass.
        if (!recording_ && !starting_ && status_->get().code == audio::AudioEngineStatus::Code::Ready) {
            const std::string id = audio.id_of(SimAudio::kDriverMicrophone);
            if (!id.empty()) start_recording();
        }
        // A playing stream on the microphone means someone is capturing it, so the WAV can begin.
        if (!fed_ && audio.playing_count(mic_) > 0) {
            fed_ = true;
            {
                std::lock_guard<std::mutex> g(recorded_mutex_);
                // The mark is taken before the source is switched, so all sound from the WAV lands
                // after it. report() measures latency from this index.
                mark_ = recorded_.size();
            }
            audio.set_source(mic_, wav_source());
        }
        if (monitor_ && recording_ && !monitor_asked_) {
            monitor_asked_ = true;
            // Runs on a helper thread so the main loop keeps time moving during the call.
            helpers_.emplace_back([this] {
                auto state = audio::set_monitor_enabled_with_demand(*monitor_, true);
                if (!state) std::fprintf(stderr, "ostrelle-audio-sim: monitor: %s\n", state.error().c_str());
            });
        }
    }

    // Finds the virtual microphone by its friendly name and opens an input stream in its default
    // format. Each early return leaves recording_ and starting_ unset, so follow_recording() tries
    // again.
    void start_recording() {
        SimAudio& audio = machine_->audio();
        auto endpoints = platform::list_endpoints(audio, AudioFlow::Capture, platform::endpoint_state::active);
        if (!endpoints) return;
        for (auto& endpoint : *endpoints) {
            if (endpoint->friendly_name().value_or(u"") != u"Microphone (Ostrelle)") continue;
            auto config = endpoint->default_config();
            if (!config) return;
            // At least 1, because the callback steps through the samples by this count and a step
            // of zero would not end.
            const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
            auto built = endpoint->build_input_stream(
                {config->channels, config->sample_rate, config->format, std::nullopt},
                [this, channels](const platform::InputBlock& block) {
                    // Blocks in other formats are dropped; recorded_ holds 16-bit samples.
                    if (block.format != platform::SampleFormat::I16) return;
                    const auto samples = block.as<std::int16_t>();
                    std::lock_guard<std::mutex> g(recorded_mutex_);
                    // Keeps the first channel of each frame: L0 R0 L1 R1 is stored as L0 L1. An
                    // incomplete last frame is left out.
                    for (std::size_t i = 0; i + channels <= samples.size(); i += channels) recorded_.push_back(samples[i]);
                },
                [](const platform::SystemError&) {});
            if (!built) return;
            recording_ = std::move(*built);
            starting_ = true;
            // Playing waits for the engine to answer the driver; time must go on meanwhile.
            helpers_.emplace_back([this] { (void)recording_->play(); });
            return;
        }
    }

    // Stops things in dependency order: the monitor is asked to switch off, the engine is shut
    // down, helpers are joined, then the forwarder, and last the recording stream and the monitor
    // are released.
    void finish(base::Clock&) {
        if (monitor_ && monitor_asked_) {
            helpers_.emplace_back([this] { (void)audio::set_monitor_enabled_with_demand(*monitor_, false); });
        }
        (void)commands_.send(audio::EngineCommand{audio::EngineCommand::Shutdown{}});
        // Polls instead of joining straight away: in manual mode a blocked join would stop the
        // clock that the engine and helpers may be waiting on.
        while (!engine_.is_finished()) {
            if (o_.manual) {
                manual_clock_.advance(1ms);
                machine_->audio().pump();
            }
            std::this_thread::sleep_for(1ms);
        }
        // Helpers use recording_ and monitor_, so they must end before either is reset below.
        for (auto& t : helpers_) t.join();
        helpers_.clear();
        if (engine_.joinable()) (void)engine_.join();
        stop_forwarder_ = true;
        while (!forwarder_.is_finished()) {
            // Ten milliseconds match the forwarder's sleep, so one advance is enough to wake it
            // and let it see the stop flag.
            if (o_.manual) manual_clock_.advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
        if (forwarder_.joinable()) (void)forwarder_.join();
        if (recording_) {
            (void)recording_->pause();
            recording_.reset();
        }
        monitor_.reset();
    }

    // Writes the recording, and the monitor's output if requested, then prints one JSON summary.
    // Returns 1 if a file cannot be written.
    int report() {
        std::vector<std::int16_t> recorded;
        std::size_t mark = 0;
        {
            std::lock_guard<std::mutex> g(recorded_mutex_);
            recorded = recorded_;
            mark = mark_;
        }
        // One channel, because the recording callback keeps only the first.
        if (auto written = base::write_wav_file(o_.record, {48000, 1}, recorded); !written) {
            std::fprintf(stderr, "ostrelle-audio-sim: %s\n", written.error().chain().c_str());
            return 1;
        }
        std::vector<float> input = as_float(input_);
        std::vector<float> mono;
        // Averages the channels of each frame so that the input is measured as mono, like the
        // recording: 0.4 and 0.2 give 0.3.
        for (std::size_t i = 0; i + input_.format.channels <= input.size(); i += input_.format.channels) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < input_.format.channels; ++c) sum += input[i + c];
            mono.push_back(sum / static_cast<float>(input_.format.channels));
        }
        std::optional<std::size_t> latency;
        if (fed_) {
            // Latency is the distance from the mark to the first non-zero sample. If none follows,
            // it stays empty and the summary shows null.
            for (std::size_t i = mark; i < recorded.size(); ++i) {
                if (recorded[i] != 0) {
                    latency = i - mark;
                    break;
                }
            }
        }
        std::vector<float> out;
        // Leaves out the silent lead so that it does not lower the output's RMS. Without a
        // latency, everything from the mark is measured.
        for (std::size_t i = mark + latency.value_or(0); i < recorded.size(); ++i) out.push_back(recorded[i] / 32768.0f);
        std::size_t silent = 0;
        // Counts whole 480-sample blocks that are entirely zero. With 1000 samples two blocks are
        // examined and the last 40 samples ignored; recorded_frames divides the same way and gives
        // 2.
        for (std::size_t at = 0; at + 480 <= recorded.size(); at += 480) {
            if (std::all_of(recorded.begin() + static_cast<std::ptrdiff_t>(at),
                            recorded.begin() + static_cast<std::ptrdiff_t>(at + 480),
                            [](std::int16_t s) { return s == 0; })) {
                ++silent;
            }
        }
        base::Json summary = base::Json::object();
        summary["input"] = levels_json(levels(mono));
        summary["output"] = levels_json(levels(out));
        // There are 48 samples in a millisecond at 48 kHz, so 480 samples give 10.0.
        summary["latency_ms"] = latency ? base::Json(static_cast<double>(*latency) / 48.0) : base::Json(nullptr);
        summary["silent_frames"] = silent;
        summary["recorded_frames"] = recorded.size() / 480;
        summary["record"] = std::filesystem::absolute(o_.record).string();
        if (o_.monitor) {
            const std::vector<float> rendered = machine_->audio().rendered_samples(speakers_);
            if (auto written = base::write_wav_file(*o_.monitor, {48000, 2}, rendered); !written) {
                std::fprintf(stderr, "ostrelle-audio-sim: %s\n", written.error().chain().c_str());
                return 1;
            }
            summary["monitor"] = std::filesystem::absolute(*o_.monitor).string();
            summary["monitor_output"] = levels_json(levels(rendered));
        }
        print(summary);
        return 0;
    }

    Options o_;
    base::WavAudio input_;
    // Declared before machine_, which is created on this clock in manual mode, so it is destroyed
    // after it.
    base::ManualClock manual_clock_;
    std::unique_ptr<platform::sim::SimMachine> machine_;
    std::string mic_;
    std::string speakers_;
    audio::EngineCommandSender commands_;
    // The engine gets this cell in its context; the forwarder prints from it and
    // follow_recording() waits for Ready in it.
    std::shared_ptr<audio::EngineStatusCell> status_ = std::make_shared<audio::EngineStatusCell>();
    std::shared_ptr<audio::CaptureDemand> engine_demand_ = std::make_shared<audio::CaptureDemand>();
    platform::JoinHandle engine_;
    platform::JoinHandle forwarder_;
    std::atomic<bool> stop_forwarder_{false};
    std::unique_ptr<audio::MonitorControl> monitor_;
    bool monitor_asked_ = false;
    std::unique_ptr<platform::AudioStream> recording_;
    // Set once the stream is built and play() is about to be called; it is not cleared afterwards.
    bool starting_ = false;
    // Threads for calls that may wait on simulated time. finish() joins them all.
    std::vector<std::thread> helpers_;
    // Guards recorded_ and mark_, which the stream callback and the main thread share.
    std::mutex recorded_mutex_;
    std::vector<std::int16_t> recorded_;
    // Index into recorded_ at the moment the WAV was given to the microphone; meaningful once fed_
    // is true.
    std::size_t mark_ = 0;
    bool fed_ = false;
    std::mutex print_mutex_;
};

}  // namespace
}  // namespace ostrelle::harness

// Exits with 2 for a bad argument or an unusable WAV, otherwise with the result of the run.
int main(int argc, char** argv) {
    using namespace ostrelle;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = harness::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "ostrelle-audio-sim: %s\n%s", options.error().message().c_str(), harness::kUsage.data());
        return 2;
    }
    // Checked before the WAV is read, so help works without a usable sample.
    if (options->help) {
        std::printf("%s", harness::kUsage.data());
        return 0;
    }
    const std::filesystem::path mic = options->mic.value_or(OSTRELLE_AUDIO_SAMPLE);
    auto wav = base::read_wav_file(mic);
    if (!wav) {
        std::fprintf(stderr, "ostrelle-audio-sim: cannot use '%s' as the microphone's audio: %s\n", mic.string().c_str(),
                     wav.error().chain().c_str());
        return 2;
    }
    harness::Harness harness(std::move(*options), std::move(*wav));
    return harness.run();
}
