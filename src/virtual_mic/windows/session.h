// The audio engine's handle on the virtual microphone's driver channel. The first connection is
// opened on the engine's thread; after a reset every reconnection runs on the session's reconnect
// watcher thread, so the engine's loop never blocks on opening the device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "audio/driver.h"
#include "base/channel.h"
#include "platform/platform.h"
#include "platform/thread.h"

namespace ostrelle::virtual_mic {

inline constexpr std::string_view kLogTarget = "ostrelle::virtual_mic::windows";

struct VirtualMicError {
    enum class Kind { NotInstalled, Unsupported, Busy, Transport };
    Kind kind = Kind::NotInstalled;
    std::string text;  // Transport's text

    static VirtualMicError not_installed() { return {Kind::NotInstalled, {}}; }
    static VirtualMicError busy() { return {Kind::Busy, {}}; }
    static VirtualMicError transport(std::string t) { return {Kind::Transport, std::move(t)}; }

    std::string message() const;
    // NotInstalled, Unsupported, Busy, Transport("...").
    std::string debug() const;
    friend bool operator==(const VirtualMicError&, const VirtualMicError&) = default;
};

VirtualMicError map_virtual_mic_error(const audio::DriverClientError& error);

template <class T>
using MicResult = tl::expected<T, VirtualMicError>;

struct ConnectOutcome {
    enum class Kind { AlreadyConnected, Connected, Reconnecting, ReconnectFailed };
    Kind kind = Kind::AlreadyConnected;
    std::optional<VirtualMicError> error;  // ReconnectFailed's

    friend bool operator==(const ConnectOutcome&, const ConnectOutcome&) = default;
};

// A snapshot of the driver's CommonData; all zero without a connection.
struct DriverStats {
    std::uint64_t total_frames = 0;
    std::uint32_t reserved_counter = 0;       // offset 164
    std::uint32_t stream_packet_errors = 0;   // offset 168
    std::uint32_t request_flags = 0;
    std::uint32_t data_buffer_bytes = 0;
    std::uint32_t client_buffer_frames = 0;
    std::uint32_t reserved_word = 0;          // offset 88
    std::uint32_t endpoint_packet_errors = 0; // offset 92
    std::uint32_t stream_flags = 0;
    std::uint32_t ks_state = 0;
    std::uint32_t buffer_frames = 0;
    std::uint32_t client_free_frames = 0;     // offset 148
    std::uint32_t stream_position = 0;
    std::uint32_t client_write_frame = 0;
    std::uint32_t client_write_byte = 0;
    std::uint32_t reply_status = 0;
    bool stream_present = false;
    bool connected = false;
};

// wait_for_driver's answers.
inline constexpr std::uint32_t kDriverRequest = 0;
inline constexpr std::uint32_t kWaitNothing = 4;

class DriverEventSource {
public:
    virtual ~DriverEventSource() = default;
    // Whether a recording application runs a stream on the virtual microphone.
    virtual MicResult<bool> capture_running() = 0;
    // 0: the driver announced a request; 1 to 3: that caller handle; 4: nothing (time-out, a
    // failed wait, or a driver event without a request).
    virtual std::uint32_t wait_for_driver(std::span<platform::Waitable* const, 3> handles,
                                          std::uint32_t timeout_ms) = 0;
    virtual MicResult<void> acknowledge_driver_request() = 0;
};

class DriverSampleSink {
public:
    virtual ~DriverSampleSink() = default;
    virtual MicResult<void> reset_write_position() = 0;
    virtual DriverStats read_common_data() = 0;
    virtual MicResult<audio::DriverWriteStats> write_samples(std::span<const std::int16_t> samples) = 0;
};

class VirtualMicSession : public DriverEventSource, public DriverSampleSink {
public:
    // Marks the connection for rebuilding by the next connect.
    virtual void request_reset() = 0;
    virtual MicResult<ConnectOutcome> connect() = 0;
};

class VirtualMicSessionFactory {
public:
    virtual ~VirtualMicSessionFactory() = default;
    virtual std::unique_ptr<VirtualMicSession> create_virtual_mic_session() = 0;
};

// Sessions on the real driver channel of `platform`'s device I/O.
class DriverSessionFactory final : public VirtualMicSessionFactory {
public:
    explicit DriverSessionFactory(platform::Platform& platform);
    std::unique_ptr<VirtualMicSession> create_virtual_mic_session() override;

private:
    platform::Platform& platform_;
};

// The watcher's side of the two channels, exposed for its thread body.
using ReopenRequest = std::optional<audio::DriverConnection>;
using ReopenResult = std::variant<audio::DriverConnection, VirtualMicError>;
void virtual_mic_reconnect_watcher(platform::DeviceIo& io, base::Receiver<ReopenRequest> requests,
                                   base::Sender<ReopenResult> results);

}  // namespace ostrelle::virtual_mic
