// The system's audio endpoints and shared-mode streams (Core Audio and WASAPI), shaped as the
// system offers them: endpoints listed by flow and state, defaults per flow and role, each
// endpoint's id, friendly name and default (mix) format, event-driven input and output streams in
// that format, and endpoint notifications. Implemented in sim/sim_audio.cpp (the simulated
// machine's devices) and win32/win32_audio_devices.cpp.
//
// COM: every call here that reaches Core Audio (all of AudioDevices and AudioEndpoint) needs COM
// on the calling thread; call ensure_com_initialized() first on each thread that uses them.
// Without it the calls fail with CO_E_NOTINITIALIZED, as on Windows. Streams and notification
// registrations run on the layer's own threads, which initialise COM themselves, and may be
// played, paused, unregistered and destroyed on any thread.
//
// Errors are SystemError with the HRESULT as the code (show them with hresult_text()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.h"

namespace ostrelle::platform {

// HRESULTs that callers of this layer tell apart.
namespace audio_error {
inline constexpr std::uint32_t not_found = 0x80070490;            // E_NOTFOUND: no such default endpoint
inline constexpr std::uint32_t com_not_initialized = 0x800401F0;  // CO_E_NOTINITIALIZED
inline constexpr std::uint32_t changed_mode = 0x80010106;         // RPC_E_CHANGED_MODE
inline constexpr std::uint32_t device_invalidated = 0x88890004;   // AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr std::uint32_t unsupported_format = 0x88890008;   // AUDCLNT_E_UNSUPPORTED_FORMAT
inline constexpr std::uint32_t device_in_use = 0x8889000A;        // AUDCLNT_E_DEVICE_IN_USE
inline constexpr std::uint32_t service_not_running = 0x88890010;  // AUDCLNT_E_SERVICE_NOT_RUNNING
}  // namespace audio_error

// The text of an audio HRESULT the system's message table has no text for (the AUDCLNT_E_ codes,
// CO_E_NOTINITIALIZED, ...); empty for others. Both implementations use it, so that errors read
// alike on both machines.
std::string_view audio_error_message(std::uint32_t hresult);

// Core Audio's data flows (EDataFlow) and roles (ERole), in the system's order.
enum class AudioFlow : std::uint8_t { Render = 0, Capture = 1, All = 2 };
enum class AudioRole : std::uint8_t { Console = 0, Multimedia = 1, Communications = 2 };

// Endpoint states (DEVICE_STATE_*), one bit each; a state mask combines them.
namespace endpoint_state {
inline constexpr std::uint32_t active = 0x1;
inline constexpr std::uint32_t disabled = 0x2;
inline constexpr std::uint32_t not_present = 0x4;
inline constexpr std::uint32_t unplugged = 0x8;
inline constexpr std::uint32_t all = 0xF;
}  // namespace endpoint_state

// The sample formats a device may report. I32 also stands for 24-bit samples in 32-bit containers.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

// The buffer sizes, in frames, a device accepts for a fixed-size stream.
struct BufferSizeRange {
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
    friend bool operator==(const BufferSizeRange&, const BufferSizeRange&) = default;
};

// A device's default configuration: its shared-mode format.
struct AudioConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;  // may be 0 on a broken device; callers decide what that means
    SampleFormat format = SampleFormat::F32;
    std::optional<BufferSizeRange> buffer_size;  // none: the device names no range
    friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

// What a stream is built with. Shared mode takes only the device's own format: a rate, channel
// count or sample format other than the default configuration's fails with
// audio_error::unsupported_format.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    std::optional<std::uint32_t> buffer_frames;  // none: the system's default period
};

// One block of interleaved samples in the stream's format: `samples` = frames x channels (a
// 0-channel stream delivers one sample per frame). Valid only during the callback.
struct InputBlock {
    const std::byte* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 0;

    // The samples as T; T must match `format` (std::int16_t for I16, std::uint16_t for U16, float
    // for F32, ...).
    template <class T>
    std::span<const T> as() const {
        return {reinterpret_cast<const T*>(data), samples};
    }
};

// A block the output callback fills completely, frames x channels samples.
struct OutputBlock {
    std::byte* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 0;

    template <class T>
    std::span<T> as() const {
        return {reinterpret_cast<T*>(data), samples};
    }
};

// Callbacks run on the stream's own thread, one thread per stream, never two at once. They must
// not call back into their own stream. The error callback reports a stream that failed (the
// device was removed, disabled or unplugged: audio_error::device_invalidated); the stream then
// delivers nothing more but stays until released.
using InputCallback = std::function<void(const InputBlock&)>;
using OutputCallback = std::function<void(const OutputBlock&)>;
using StreamErrorCallback = std::function<void(const SystemError&)>;

// A built stream, paused until play(). Destroying it releases it: the stream's thread stops, the
// callbacks are destroyed on that thread, and only then does the destructor return (so a callback
// never runs after it, and what a callback registered on its thread can be undone there).
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual SystemStatus play() = 0;
    virtual SystemStatus pause() = 0;
};

// Why a friendly name could not be read, by the step that failed.
struct EndpointNameError {
    enum class Step {
        OpenStore,  // IMMDevice::OpenPropertyStore
        Read,       // IPropertyStore::GetValue(PKEY_Device_FriendlyName)
        Convert,    // PropVariantToStringAlloc
    };
    Step step;
    SystemError error;
};

// One endpoint (IMMDevice). Shared: copies of the reference share the device.
class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;

    virtual AudioFlow flow() const = 0;
    // The endpoint id string, as notifications carry it.
    virtual SystemResult<std::u16string> id() = 0;
    // One of the endpoint_state bits.
    virtual SystemResult<std::uint32_t> state() = 0;
    // PKEY_Device_FriendlyName as the system stores it (not checked for valid UTF-16).
    virtual tl::expected<std::u16string, EndpointNameError> friendly_name() = 0;
    // The shared-mode mix format.
    virtual SystemResult<AudioConfig> default_config() = 0;

    // Streams of a capture (input) or render (output) endpoint; the other flow fails with
    // E_INVALIDARG.
    virtual SystemResult<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                          InputCallback data,
                                                                          StreamErrorCallback error) = 0;
    virtual SystemResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                           OutputCallback data,
                                                                           StreamErrorCallback error) = 0;
};
using AudioEndpointRef = std::shared_ptr<AudioEndpoint>;

// Why endpoints could not be listed, by the step that failed.
struct EndpointListError {
    enum class Step {
        CreateEnumerator,  // CoCreateInstance(MMDeviceEnumerator)
        Enumerate,         // IMMDeviceEnumerator::EnumAudioEndpoints
        Count,             // IMMDeviceCollection::GetCount
    };
    Step step;
    SystemError error;
};

// An endpoint list at the moment it was taken, in the system's order. Fetching one may fail
// (IMMDeviceCollection::Item) while the others are fine.
class EndpointCollection {
public:
    virtual ~EndpointCollection() = default;
    virtual std::uint32_t count() const = 0;
    virtual SystemResult<AudioEndpointRef> item(std::uint32_t index) = 0;
};

// Called on the system's notification threads, possibly concurrently: must return quickly and
// never wait for the program's threads. An id the system does not give is an empty view.
class EndpointNotificationClient {
public:
    virtual ~EndpointNotificationClient() = default;
    virtual void on_device_state_changed(std::u16string_view id, std::uint32_t state) = 0;
    virtual void on_device_added(std::u16string_view id) = 0;
    virtual void on_device_removed(std::u16string_view id) = 0;
    // `id` is empty when the flow and role have no default any more.
    virtual void on_default_device_changed(AudioFlow flow, AudioRole role, std::u16string_view id) = 0;
};

// A registered client. Destroying it unregisters (ignoring a failure); unregister() does so
// explicitly and reports the failure. After either returns, the client is not called again.
class EndpointNotificationRegistration {
public:
    virtual ~EndpointNotificationRegistration() = default;
    virtual SystemStatus unregister() = 0;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // COM for the calling thread, once: CoInitializeEx in the multithreaded apartment. A thread
    // that already has another apartment (RPC_E_CHANGED_MODE) counts as initialised; after any
    // other failure (its HRESULT is the error) the next call tries again. Never uninitialised.
    virtual SystemStatus ensure_com_initialized() = 0;

    // The endpoints of `flow` whose state is in `state_mask`.
    virtual tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> endpoints(
        AudioFlow flow, std::uint32_t state_mask) = 0;
    // The default endpoint of a flow (Render or Capture) for a role; null when there is none.
    virtual SystemResult<AudioEndpointRef> default_endpoint(AudioFlow flow, AudioRole role) = 0;
    // Registers `client` for endpoint notifications (added, removed, state, default).
    virtual SystemResult<std::unique_ptr<EndpointNotificationRegistration>> register_notifications(
        std::shared_ptr<EndpointNotificationClient> client) = 0;
};

// Every endpoint of a list; the first failure (listing or fetching one) is the error. For callers
// that do not tell the steps apart.
SystemResult<std::vector<AudioEndpointRef>> list_endpoints(AudioDevices& devices, AudioFlow flow,
                                                           std::uint32_t state_mask);

}  // namespace ostrelle::platform
