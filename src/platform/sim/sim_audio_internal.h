// The parts of the simulated audio endpoints that sim_audio.cpp (devices, COM, notifications)
// and sim_audio_stream.cpp (stream threads) share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_driver.h"

namespace ostrelle::platform::sim {

inline constexpr std::uint32_t kInvalidArgument = 0x80070057;  // E_INVALIDARG

class StreamCore;

enum class DeviceKind { Plain, DriverMicrophone, DriverSpeakers };

// One endpoint of the machine. Guarded by SimAudio::Impl::mutex.
struct DeviceRecord {
    std::string id;
    std::u16string id16;
    std::string name;
    std::u16string stored_name;
    AudioFlow flow = AudioFlow::Capture;
    AudioConfig config;
    std::uint16_t valid_bits = 0;
    std::uint32_t state = endpoint_state::active;
    std::uint32_t actual_rate = 0;  // 0: the nominal rate
    bool present = true;  // false once removed
    DeviceKind kind = DeviceKind::Plain;
    SimAudioSource source;
    std::uint64_t source_version = 0;
    bool stalled = false;
    std::uint32_t drop_periods = 0;
    std::vector<std::byte> rendered;
    std::vector<std::shared_ptr<SimAudioTap>> taps;
    std::vector<std::weak_ptr<StreamCore>> streams;
    // The endpoint's volume control.
    bool muted = false;
    float level_db = 0.0F;
    VolumeRange range{-96.0F, 0.0F, 0.5F};
    std::vector<std::shared_ptr<EndpointVolumeCallback>> volume_callbacks;
    base::Duration next_volume_call_delay{0};
};

// A stable number per thread for the life of the process (thread ids are reused).
std::uint64_t thread_token();

struct SimAudio::Impl : std::enable_shared_from_this<SimAudio::Impl> {
    Impl(base::Clock& clock, Faults& faults, SimDriver& driver);

    base::Clock& clock;
    Faults& faults;
    SimDriver& driver;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<DeviceRecord>> devices;  // in enumeration order
    std::string defaults[2][3];                          // [flow][role]: a device id or empty
    std::set<std::uint64_t> com_threads;                 // ensure_com_initialized succeeded
    std::set<std::uint64_t> sta_threads;                 // single-threaded apartments
    std::uint64_t next_device = 1;
    std::atomic<bool> manual{false};
    // Every stream not yet released, those of removed devices included.
    std::vector<std::weak_ptr<StreamCore>> streams;

    // Notifications: queued under `mutex`, delivered in order by the notification thread.
    struct Notification {
        enum class Kind { Added, Removed, State, Default, SyncJacks, Volume } kind = Kind::SyncJacks;
        std::u16string id = {};
        std::uint32_t state = 0;
        AudioFlow flow = AudioFlow::Capture;
        AudioRole role = AudioRole::Console;
        std::uint64_t number = 0;  // in the order raised
        // Volume: the device, the callbacks registered when it was raised (only those still
        // registered at delivery hear it), and what they are given.
        std::shared_ptr<DeviceRecord> device = {};
        std::vector<std::shared_ptr<EndpointVolumeCallback>> listeners = {};
        VolumeNotification volume = {};
    };
    std::deque<Notification> queue;
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    bool stopping = false;
    std::condition_variable queue_cv;
    std::thread notifier;

    // Held while a notification is delivered, so that an unregistration waits for it.
    std::recursive_mutex delivery_mutex;
    struct Registered {
        std::uint64_t number;
        std::shared_ptr<EndpointNotificationClient> client;
        std::uint64_t since;  // hears only notifications raised after it registered
    };
    std::vector<Registered> clients;  // guarded by delivery_mutex
    std::uint64_t next_registration = 1;
    std::thread::id notifier_id;

    // Serialises reads of the driver's jacks.
    std::mutex jack_mutex;

    // ---- used with `mutex` held ----
    std::shared_ptr<DeviceRecord> find(std::string_view id) const;
    void post(Notification notification);
    // A state change with all it implies: notification, failed streams, moved defaults.
    void change_state(DeviceRecord& device, std::uint32_t state);
    void set_default(AudioFlow flow, AudioRole role, const std::string& id);
    // An active device becomes the default of each role of its flow that has none.
    void adopt_defaults(const DeviceRecord& device);
    // Defaults held by a device that is no longer active move to the first other active one.
    void move_defaults_from(const DeviceRecord& device);
    std::vector<std::shared_ptr<StreamCore>> streams_of(DeviceRecord& device);
    std::vector<std::shared_ptr<StreamCore>> all_streams();

    // ---- without `mutex` ----
    bool com_ready() const;
    std::optional<std::uint32_t> take_fault(FaultKey key, const DeviceRecord* device);
    std::optional<std::uint32_t> take_fault(FaultKey key, std::string_view subject = {});
    // Reads the driver's jacks and turns changes into states and notifications.
    void sync_driver_jacks();
    void add_driver_endpoints();
    void remove_driver_endpoints();
    void run_notifier();
    // A change of the device's mute or level, heard by its volume callbacks (with `mutex` held).
    void post_volume(const std::shared_ptr<DeviceRecord>& device, const EventContext& context);
};

// The volume control of one simulated endpoint (sim_audio_volume.cpp).
std::unique_ptr<EndpointVolume> make_sim_endpoint_volume(std::shared_ptr<SimAudio::Impl> audio,
                                                         std::shared_ptr<DeviceRecord> device);

// The failure as the machine reports an audio HRESULT.
SystemError audio_failure(std::uint32_t hresult);
inline tl::unexpected<SystemError> audio_error_result(std::uint32_t hresult) {
    return tl::unexpected(audio_failure(hresult));
}

// One stream: its thread, its callbacks and what it plays or records. The AudioStream handed to
// the program owns it; SimAudio reaches it through weak references.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
public:
    StreamCore(std::shared_ptr<SimAudio::Impl> audio, std::shared_ptr<DeviceRecord> device, StreamConfig config,
               InputCallback input, OutputCallback output, StreamErrorCallback error);
    ~StreamCore();

    void start_thread();
    SystemStatus play();
    SystemStatus pause();
    // Stops the thread (the callbacks are destroyed on it) and ends a recording application.
    void release();

    // The device failed: the error callback runs once on the stream's thread.
    void fail(std::uint32_t code);
    // The callbacks are destroyed on the stream's thread; returns once they are.
    void drop_callbacks();
    // The driver went away: a recording application of it is gone with it.
    void forget_recording();
    // Manual pacing: asks for the due periods and waits until they have run.
    void request_pump();
    void await_pump();
    // The pacing changed: the thread re-checks.
    void wake();
    bool playing() const;

private:
    void run();
    void run_due(std::unique_lock<std::mutex>& lock);
    void run_period(std::unique_lock<std::mutex>& lock);
    void deliver_recorded(std::unique_lock<std::mutex>& lock);
    // Whether this period reaches the callback (not stalled, not dropped); with the machine's lock.
    bool take_delivery();
    base::TimePoint period_deadline(std::uint64_t index) const;

    std::shared_ptr<SimAudio::Impl> audio_;
    std::shared_ptr<DeviceRecord> device_;
    const StreamConfig config_;
    const bool input_;
    const std::uint16_t channels_;  // at least 1: a 0-channel stream delivers one sample per frame
    const std::uint32_t period_frames_;
    InputCallback input_callback_;
    OutputCallback output_callback_;
    StreamErrorCallback error_callback_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable pump_cv_;
    std::thread thread_;
    bool stop_ = false;
    bool playing_ = false;
    bool failed_ = false;
    std::optional<std::uint32_t> pending_error_;
    bool drop_requested_ = false;
    bool callbacks_dropped_ = false;
    std::uint64_t pump_requested_ = 0;
    std::uint64_t pump_done_ = 0;
    base::TimePoint started_at_{};
    std::uint64_t periods_run_ = 0;

    // What a capture device plays, remade when its source changes.
    std::unique_ptr<class SourcePlayer> player_;
    std::uint64_t source_version_ = ~std::uint64_t{0};
    std::vector<float> scratch_;
    std::vector<std::byte> buffer_;

    // The driver's microphone: a recording application and what it has read, not yet delivered.
    std::optional<std::size_t> application_;
    std::vector<std::vector<std::uint8_t>> recorded_;
    std::vector<std::vector<std::uint8_t>> delivering_;
};

}  // namespace ostrelle::platform::sim
