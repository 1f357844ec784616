// The simulated machine's audio endpoints (machine.audio()): capture devices that play a
// generator or a WAV in their native format, render devices that record what they are given,
// hot plug, state and default changes with their notifications, per-call faults, and COM checked
// per thread as Windows does. When the driver is installed, its two endpoints "Microphone
// (Ostrelle)" and "Speakers (Ostrelle)" are listed too: each is active while the driver's jack of
// that endpoint reads plugged, and streams on the microphone are recording applications of the
// driver's simulated audio engine.
//
// Streams run one thread each. Pacing: with Pacing::Clock (the default) a stream's thread waits
// for its next period on the machine's clock (a ManualClock's advance() releases the periods it
// passes); with Pacing::Manual nothing runs on its own and pump() runs every period due by the
// clock on the stream threads and returns when they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/audio_devices.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimDriver;

// Sound from outside the machine that a capture device plays (the host's microphone).
class SimAudioFeed {
public:
    virtual ~SimAudioFeed() = default;
    // Fills `out` (interleaved at the device's rate and channel count) with what has come in since
    // the last call, oldest first, and the rest with silence. Never waits.
    virtual void take(std::span<float> out) = 0;
};

// What hears a render device play besides the machine (a WAV file, the host's speakers).
class SimAudioTap {
public:
    virtual ~SimAudioTap() = default;
    // One period as float samples, interleaved at the device's rate and channel count, on the
    // stream's thread. Never waits for long.
    virtual void play(std::span<const float> samples) = 0;
};

// What a simulated capture device plays, as float samples in [-1, 1] before they are converted to
// the device's format.
struct SimAudioSource {
    enum class Kind { Silence, Sine, Noise, Wav, Host };
    Kind kind = Kind::Silence;
    double frequency = 440.0;  // Sine
    double amplitude = 0.5;    // Sine and Noise: the peak
    std::uint32_t seed = 1;    // Noise
    // Wav: interleaved samples at their own rate and channel count (16-bit samples as s / 32768,
    // so that a 16-bit device at the WAV's rate and channel count plays them back unchanged). The
    // device converts the rate linearly and the channels (mono to every channel, several to mono
    // by their mean, otherwise channel i from i modulo the WAV's count). After the end: silence,
    // or from the start again with `loop`.
    std::shared_ptr<const std::vector<float>> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool loop = false;
    // Host: the host's capture device by its name there, and what it delivers (made from the
    // name when the machine is created, when not given).
    std::string host_device;
    std::shared_ptr<SimAudioFeed> feed;

    static SimAudioSource silence() { return {}; }
    static SimAudioSource sine(double frequency, double amplitude);
    static SimAudioSource noise(double amplitude, std::uint32_t seed = 1);
    static SimAudioSource wav(std::vector<float> samples, std::uint32_t sample_rate, std::uint16_t channels,
                              bool loop = false);
    // A WAV file as base/wav.h reads it.
    static base::Result<SimAudioSource> wav_file(const std::filesystem::path& file, bool loop = false);
    static SimAudioSource host(std::string device, std::shared_ptr<SimAudioFeed> feed = nullptr);
};

// A device as a test or the description file adds it.
struct SimAudioDevice {
    std::string name;  // the friendly name (UTF-8)
    // The friendly name as stored, when it must be something UTF-8 cannot say (an unpaired
    // surrogate); `name` then only names the device in fault keys.
    std::optional<std::u16string> stored_name;
    AudioFlow flow = AudioFlow::Capture;
    // The native format. 24-bit devices report I32 and deliver 24-bit samples in the upper bits.
    AudioConfig config{48000, 2, SampleFormat::F32, std::nullopt};
    std::uint16_t valid_bits = 0;  // I32 only: 24 for a 24-bit device; 0 for all 32
    std::uint32_t state = endpoint_state::active;
    SimAudioSource source;  // capture only
    // The endpoint id; empty: one is made from the flow and a running number.
    std::string id;
    // The rate the device's own clock really runs at, as a crystal a little off does: its periods
    // come that much faster or slower on the machine's clock. 0: exactly the nominal rate.
    std::uint32_t actual_rate = 0;
    // Render only: a WAV file that gets everything the device plays (float samples at its rate
    // and channel count), and the host's playback device that plays it too, by its name there.
    // The machine opens them when it is created and adds them to `taps`.
    std::filesystem::path file{};
    std::string host_output{};
    std::vector<std::shared_ptr<SimAudioTap>> taps{};
};

enum class SimAudioPacing { Clock, Manual };

// The devices a machine starts with (the description file's "audio" section).
struct SimAudioSetup {
    std::vector<SimAudioDevice> devices;
    // Defaults other than the first active device of each flow: flow, role, device name.
    struct Default {
        AudioFlow flow = AudioFlow::Capture;
        AudioRole role = AudioRole::Console;
        std::string name;
    };
    std::vector<Default> defaults;
    SimAudioPacing pacing = SimAudioPacing::Clock;
};

class SimAudio final : public AudioDevices {
public:
    using Pacing = SimAudioPacing;
    using Setup = SimAudioSetup;

    // Fault keys (faults.h). Calls about one device try the key on the device's id, then on its
    // name, then the bare key. Codes are HRESULTs (audio_devices.h, audio_error).
    static constexpr FaultKey kComInitialize{"audio.com_initialize"};
    static constexpr FaultKey kCreateEnumerator{"audio.create_enumerator"};
    static constexpr FaultKey kEnumerate{"audio.enumerate"};  // subject: "capture", "render", "all"
    static constexpr FaultKey kCount{"audio.count"};
    static constexpr FaultKey kItem{"audio.item"};                         // subject: the index
    static constexpr FaultKey kDefaultEndpoint{"audio.default_endpoint"};  // subject: "capture"/"render"
    static constexpr FaultKey kId{"audio.id"};
    static constexpr FaultKey kState{"audio.state"};
    static constexpr FaultKey kOpenPropertyStore{"audio.open_property_store"};
    static constexpr FaultKey kReadName{"audio.read_name"};
    static constexpr FaultKey kConvertName{"audio.convert_name"};
    static constexpr FaultKey kDefaultConfig{"audio.default_config"};
    static constexpr FaultKey kBuildStream{"audio.build_stream"};
    static constexpr FaultKey kPlay{"audio.play"};
    static constexpr FaultKey kPause{"audio.pause"};
    static constexpr FaultKey kRegister{"audio.register_notifications"};
    static constexpr FaultKey kUnregister{"audio.unregister_notifications"};
    // The endpoint's volume control.
    static constexpr FaultKey kActivateVolume{"audio.activate_volume"};
    static constexpr FaultKey kGetMute{"audio.get_mute"};
    static constexpr FaultKey kSetMute{"audio.set_mute"};
    static constexpr FaultKey kGetLevel{"audio.get_level"};
    static constexpr FaultKey kSetLevel{"audio.set_level"};
    static constexpr FaultKey kGetRange{"audio.get_range"};
    static constexpr FaultKey kRegisterVolume{"audio.register_volume_callback"};
    static constexpr FaultKey kUnregisterVolume{"audio.unregister_volume_callback"};

    // The names the driver's endpoints are listed under.
    static constexpr std::string_view kDriverMicrophone = "Microphone (Ostrelle)";
    static constexpr std::string_view kDriverSpeakers = "Speakers (Ostrelle)";

    SimAudio(base::Clock& clock, Faults& faults, SimDriver& driver, const Setup& setup = {});
    ~SimAudio() override;
    SimAudio(const SimAudio&) = delete;
    SimAudio& operator=(const SimAudio&) = delete;

    // ---- AudioDevices ----
    SystemStatus ensure_com_initialized() override;
    tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> endpoints(AudioFlow flow,
                                                                                   std::uint32_t state_mask) override;
    SystemResult<AudioEndpointRef> default_endpoint(AudioFlow flow, AudioRole role) override;
    SystemResult<std::unique_ptr<EndpointNotificationRegistration>> register_notifications(
        std::shared_ptr<EndpointNotificationClient> client) override;

    // ---- the machine (no COM needed, no faults) ----

    // Adds a device and returns its id. It raises "added"; an active device becomes the default of
    // every role of its flow that has none (raising "default changed" for each).
    std::string add_device(SimAudioDevice device);
    // Unplugs for good: "removed"; its streams fail; defaults held by it move on.
    void remove_device(std::string_view id);
    // A new state (disabled, unplugged, not present, active): "state changed"; leaving the active
    // state fails its streams and moves the defaults it held to the first other active device of
    // its flow (or to none).
    void set_state(std::string_view id, std::uint32_t state);
    // The default of one role, or of all three. "default changed" when it changes.
    void set_default(AudioFlow flow, AudioRole role, std::string_view id);
    void set_default(AudioFlow flow, std::string_view id);
    // What a capture device plays from now on.
    void set_source(std::string_view id, SimAudioSource source);
    // The ids of the devices, in enumeration order (the driver's endpoints included).
    std::vector<std::string> device_ids() const;
    // The id of the device with this friendly name, or empty.
    std::string id_of(std::string_view name) const;

    // Everything a render device was given, in its format, and the same as float samples.
    std::vector<std::byte> rendered(std::string_view id) const;
    std::vector<float> rendered_samples(std::string_view id) const;
    void clear_rendered(std::string_view id);

    // Pacing of every stream (see above). Switching takes effect at each stream's next period.
    void set_pacing(Pacing pacing);
    Pacing pacing() const;
    // Manual pacing: runs every period due by the clock on each running stream's thread and
    // returns when all of them are done. Streams of the driver's microphone deliver what the
    // driver's audio engine has read since. Does nothing with clock pacing.
    void pump();
    // Waits until every notification raised so far has been delivered.
    void flush_notifications();

    // ---- scripted misbehaviour of a device's streams ----

    // Stalled streams keep time but call nothing (a device that stops delivering); false resumes.
    void set_stalled(std::string_view id, bool stalled);
    // The next `periods` periods of the device's streams are lost without a callback (their
    // audio is skipped, as after a glitch).
    void drop_periods(std::string_view id, std::uint32_t periods);
    // Fires the error callback of every stream of the device with `code` (the stream then
    // delivers nothing more), as a failure of the audio service would.
    void fail_streams(std::string_view id, std::uint32_t code);
    // Destroys the callbacks of every stream of the device on its thread, without an error, as a
    // stream thread that ended on its own would; the streams stay until released. Returns once
    // they are gone.
    void drop_callbacks(std::string_view id);
    // Streams of the device that exist (built and not released), and those playing.
    std::size_t stream_count(std::string_view id) const;
    std::size_t playing_count(std::string_view id) const;

    // ---- the endpoints' volume controls, as other applications and the system change them ----

    // A change from outside the program: heard by the endpoint's volume callbacks with an event
    // context of zeros.
    void set_endpoint_mute(std::string_view id, bool muted);
    void set_endpoint_level_db(std::string_view id, float level_db);
    // The range the endpoint reports, whatever it is (NaN, minimum above maximum...).
    void set_volume_range(std::string_view id, VolumeRange range);
    std::optional<bool> endpoint_mute(std::string_view id) const;
    std::optional<float> endpoint_level_db(std::string_view id) const;
    std::size_t volume_callback_count(std::string_view id) const;
    // The endpoint's next volume call (of any kind) first takes this long on the machine's clock.
    void delay_next_volume_call(std::string_view id, base::Duration delay);

    // Gives the calling thread a single-threaded apartment, as a thread of a window would have:
    // ensure_com_initialized then meets RPC_E_CHANGED_MODE.
    void enter_single_threaded_apartment();
    // Whether the calling thread has COM (any apartment).
    bool com_initialized_on_this_thread() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrelle::platform::sim
