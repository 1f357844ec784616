// "system-mute-runtime": the one thread that holds the virtual microphone endpoint's volume
// control. Others reach it through SystemEndpointControl (each request waits at most 2 s for its
// reply); changes that others make to the endpoint come back on the external-mute channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/platform.h"
#include "virtual_mic/windows/control_error.h"

namespace ostrelle::virtual_mic {

inline constexpr std::string_view kControlLogTarget = "ostrelle::virtual_mic::windows::control";
inline constexpr base::Duration kControlReplyTimeout = std::chrono::seconds(2);
inline constexpr std::string_view kRuntimeThreadName = "system-mute-runtime";

// The event context of the program's own mute and level changes; notifications that carry it are
// the program's own and are dropped.
inline constexpr platform::EventContext kOwnEventContext = {0x5b, 0x0e, 0x3c, 0x71, 0x94, 0x2a, 0x4d, 0x4f,
                                                            0x8e, 0x61, 0x0c, 0x3a, 0x77, 0xd2, 0x19, 0xa6};

struct VirtualMicOutputLevel {
    float percent = 0.0F;
    float decibels = 0.0F;
    // {"percent":..,"decibels":..}
    base::Json to_json() const;
    friend bool operator==(const VirtualMicOutputLevel&, const VirtualMicOutputLevel&) = default;
};
using OutputLevelResult = tl::expected<VirtualMicOutputLevel, VirtualMicControlError>;

enum class VirtualMicControlKind : std::uint8_t { ExternalEndpoint = 0, ApplicationOnly = 1 };
enum class OutputLevelControl : std::uint8_t { SystemEndpoint = 0, Software = 1, Unsupported = 2 };
std::string_view wire_name(VirtualMicControlKind kind);
std::string_view wire_name(OutputLevelControl control);

struct ControlCapabilities {
    OutputLevelControl output_level = OutputLevelControl::SystemEndpoint;
    VirtualMicControlKind mute_sync = VirtualMicControlKind::ExternalEndpoint;
    // "ControlCapabilities { output_level: SystemEndpoint, mute_sync: ExternalEndpoint }"
    std::string debug_text() const;
};

// ---- level maths ----

// The percent shown for a level: 0 at (or below) the range's minimum, else 100 x 10^(dB/20),
// without an upper bound.
float output_level_percent(float decibels, const platform::VolumeRange& range);
// The level to set for a percent (finite): clamped to 0..200 %, then to the range. A range that is
// not ordered (NaN, or minimum above maximum) has no level to offer.
tl::expected<float, VirtualMicControlError> output_level_db(float percent, const platform::VolumeRange& range);

// ---- requests ----

struct SystemMuteRequest {
    struct SetMute {
        bool muted;
        base::Sender<VirtualMicControlStatus> reply;
    };
    struct ReadMute {
        base::Sender<EndpointMuteResult> reply;
    };
    struct ReadOutputLevel {
        base::Sender<OutputLevelResult> reply;
    };
    struct SetOutputLevel {
        float percent;
        base::Sender<OutputLevelResult> reply;
    };
    // A re-created endpoint starts with the system's default mute: `muted`, the program's own
    // state, is put on it rather than taken from it.
    struct Reconnect {
        bool muted = false;
    };
    std::variant<SetMute, ReadMute, ReadOutputLevel, SetOutputLevel, Reconnect> value;
};

// The handle on the runtime: only the request channel's sending end. Shared by every user.
class SystemEndpointControl final : public EndpointMute {
public:
    SystemEndpointControl(base::Sender<SystemMuteRequest> requests, base::Clock& clock)
        : requests_(std::move(requests)), clock_(clock) {}

    ControlCapabilities capabilities() const { return {}; }
    OutputLevelResult read_output_level();
    OutputLevelResult set_output_level(float percent);
    VirtualMicControlStatus set_endpoint_mute(bool muted) override;
    EndpointMuteResult read_endpoint_mute() override;
    // Does not wait for the runtime. `muted`: the program's state, for the endpoint found.
    VirtualMicControlStatus request_endpoint_reconnect(bool muted);

private:
    template <class Reply, class Make>
    Reply ask(Make make);

    base::Sender<SystemMuteRequest> requests_;
    base::Clock& clock_;
};

// The runtime's state between requests: the registration on the endpoint, if any. The thread is
// a loop over handle(); tests drive it directly.
class SystemMuteRuntime {
public:
    SystemMuteRuntime(platform::AudioDevices& devices, base::Sender<bool> external_mute);
    ~SystemMuteRuntime();
    SystemMuteRuntime(const SystemMuteRuntime&) = delete;
    SystemMuteRuntime& operator=(const SystemMuteRuntime&) = delete;

    // COM and the first registration: the state to report, or nothing when COM could not be had
    // (the thread then reports initial_muted and ends).
    std::optional<bool> start(bool initial_muted);
    void handle(SystemMuteRequest request);
    bool holds_endpoint() const { return registration_ != nullptr; }

    struct Registration;

private:
    base::Result<std::unique_ptr<Registration>> enable_endpoint_mute_sync();
    bool ensure_registration();
    VirtualMicControlStatus set_mute(bool muted);
    EndpointMuteResult read_mute();
    OutputLevelResult read_endpoint_output_level();
    OutputLevelResult set_output_level(float percent);
    void reconnect(bool muted);

    platform::AudioDevices& devices_;
    base::Sender<bool> external_mute_;
    std::unique_ptr<Registration> registration_;
};

// The thread's body: start, report, serve until every request sender is gone.
void run_system_mute_runtime(platform::AudioDevices& devices, base::Sender<bool> external_mute,
                             base::Sender<bool> initial_report, base::Receiver<SystemMuteRequest> requests,
                             bool initial_muted);

struct VirtualMicControlStart {
    std::shared_ptr<SystemEndpointControl> control;
    base::Receiver<bool> external_mute;
    bool initial_muted = false;
};

// Starts "system-mute-runtime" and waits up to 2 s for its first report of the endpoint's mute.
base::Result<VirtualMicControlStart> start_system_mute_runtime(platform::Platform& platform, bool initial_muted);

}  // namespace ostrelle::virtual_mic
