/*
 * Runs the system side of the virtual microphone's mute and output level on one worker thread. A
 * handle queues requests, most with their own reply channel, and the worker serves them one by one
 * against the endpoint. In the other direction, mute states from outside changes arrive on a
 * callback and leave through a separate channel. Starting waits for the worker's first mute
 * report, and the worker ends once the last request sender is gone. A missing endpoint does not
 * stop it, since later requests look again.
 */
#include "virtual_mic/windows/system_mute_runtime.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "devices/virtual_mic_discovery.h"
#include "logging/log.h"

namespace ostrelle::virtual_mic {

using platform::VolumeRange;

namespace {

constexpr std::string_view kUnavailableText = "virtual microphone endpoint is unavailable";

// The endpoint's notifications: outside changes go on the external-mute channel; our own, which
// carry our event context, are dropped. Runs on the audio system's thread and only sends.
class EndpointMuteCallback final : public platform::EndpointVolumeCallback {
public:
    explicit EndpointMuteCallback(base::Sender<bool> external_mute) : external_mute_(std::move(external_mute)) {}

    void on_notify(const platform::VolumeNotification* data) noexcept override {
        // Without the context test, our own set_mute would come back as an outside change. Other
        // notifications send their muted value without comparing it to the last, so repeats are
        // possible.
        if (data == nullptr || data->event_context == kOwnEventContext) return;
        try {
            (void)external_mute_.send(data->muted);
        } catch (...) {
            // Never let anything reach the system's thread.
        }
    }

private:
    base::Sender<bool> external_mute_;
};

}  // namespace

// ---- values ----

base::Json VirtualMicOutputLevel::to_json() const {
    base::Json json = base::Json::object();
    json["percent"] = percent;
    json["decibels"] = decibels;
    return json;
}

std::string_view wire_name(VirtualMicControlKind kind) {
    return kind == VirtualMicControlKind::ExternalEndpoint ? "external_endpoint" : "application_only";
}

std::string_view wire_name(OutputLevelControl control) {
    switch (control) {
        case OutputLevelControl::SystemEndpoint:
            return "system_endpoint";
        case OutputLevelControl::Software:
            return "software";
        case OutputLevelControl::Unsupported:
            return "unsupported";
    }
    return "unsupported";
}

std::string ControlCapabilities::debug_text() const {
    // Both tables are indexed by the enumerator's numeric value, so their order must follow the
    // enumerations, and a new enumerator needs an entry here.
    static constexpr std::string_view kLevels[] = {"SystemEndpoint", "Software", "Unsupported"};
    static constexpr std::string_view kKinds[] = {"ExternalEndpoint", "ApplicationOnly"};
    return fmt::format("ControlCapabilities {{ output_level: {}, mute_sync: {} }}",
                       kLevels[static_cast<std::size_t>(output_level)], kKinds[static_cast<std::size_t>(mute_sync)]);
}

// Converts decibels to an amplitude percentage with 0 dB as 100: -20 dB gives 10, about +6 dB
// gives 200. The range's minimum counts as silence and gives exactly 0.
float output_level_percent(float decibels, const VolumeRange& range) {
    // "Not above" the minimum: a NaN on either side reads as the minimum too.
    if (!(decibels > range.min_db + std::numeric_limits<float>::epsilon())) return 0.0F;
    return 100.0F * std::pow(10.0F, decibels / 20.0F);
}

// The reverse of output_level_percent, kept within the endpoint's range: 50 gives about -6 dB, and
// 200 gives about +6 dB or max_db if that is lower.
tl::expected<float, VirtualMicControlError> output_level_db(float percent, const VolumeRange& range) {
    // std::clamp requires ordered bounds. Written as a negation, the test also rejects a range
    // containing a NaN.
    if (!(range.min_db <= range.max_db)) {
        return tl::unexpected(VirtualMicControlError::failed("virtual microphone volume range is invalid"));
    }
    const float clamped = std::clamp(percent, 0.0F, 200.0F);
    // log10 of 0 is minus infinity, so zero goes straight to the minimum, which reads back as 0
    // percent.
    if (clamped <= 0.0F) return range.min_db;
    return std::clamp(20.0F * std::log10(clamped / 100.0F), range.min_db, range.max_db);
}

// ---- the handle ----

template <class Reply, class Make>
Reply SystemEndpointControl::ask(Make make) {
    // One slot holds the single reply, so the worker never waits for the caller. The caller does
    // block, so calling this on the worker thread would only run into the time-out.
    auto [reply_tx, reply_rx] = base::bounded<Reply>(1);
    if (!requests_.send(SystemMuteRequest{make(std::move(reply_tx))})) {
        return tl::unexpected(VirtualMicControlError::runtime_unavailable());
    }
    // A time-out and a reply end dropped unused both give no_response. The request is not
    // withdrawn: a late SetMute still takes effect after its caller was told of the failure.
    auto reply = reply_rx.recv_for(clock_, kControlReplyTimeout);
    if (!reply) return tl::unexpected(VirtualMicControlError::no_response());
    return std::move(*reply);
}

VirtualMicControlStatus SystemEndpointControl::set_endpoint_mute(bool muted) {
    return ask<VirtualMicControlStatus>(
        [muted](base::Sender<VirtualMicControlStatus> reply) { return SystemMuteRequest::SetMute{muted, std::move(reply)}; });
}

EndpointMuteResult SystemEndpointControl::read_endpoint_mute() {
    return ask<EndpointMuteResult>(
        [](base::Sender<EndpointMuteResult> reply) { return SystemMuteRequest::ReadMute{std::move(reply)}; });
}

OutputLevelResult SystemEndpointControl::read_output_level() {
    return ask<OutputLevelResult>(
        [](base::Sender<OutputLevelResult> reply) { return SystemMuteRequest::ReadOutputLevel{std::move(reply)}; });
}

OutputLevelResult SystemEndpointControl::set_output_level(float percent) {
    // A NaN would pass through std::clamp and the logarithm unchanged, so it is stopped before it
    // is queued. Infinities are refused too.
    if (!std::isfinite(percent)) {
        return tl::unexpected(VirtualMicControlError::failed("virtual microphone output level must be finite"));
    }
    return ask<OutputLevelResult>([percent](base::Sender<OutputLevelResult> reply) {
        return SystemMuteRequest::SetOutputLevel{percent, std::move(reply)};
    });
}

VirtualMicControlStatus SystemEndpointControl::request_endpoint_reconnect(bool muted) {
    // There is no reply channel, so success only means that the request was queued; the worker
    // logs how it went.
    if (!requests_.send(SystemMuteRequest{SystemMuteRequest::Reconnect{muted}})) {
        return tl::unexpected(VirtualMicControlError::runtime_unavailable());
    }
    return {};
}

// ---- the runtime ----

struct SystemMuteRuntime::Registration {
    // Built only after the callback was registered on the volume object, so an existing
    // Registration always has something to unregister.
    Registration(std::unique_ptr<platform::EndpointVolume> v, std::shared_ptr<platform::EndpointVolumeCallback> c)
        : volume(std::move(v)), callback(std::move(c)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    std::unique_ptr<platform::EndpointVolume> volume;
    std::shared_ptr<platform::EndpointVolumeCallback> callback;

    ~Registration() {
        // The destructor body runs before the members are released, so the volume object and the
        // callback are both still alive here.
        if (auto done = volume->unregister_callback(callback); !done) {
            LOG_DEBUG(kControlLogTarget, "Failed to unregister endpoint mute callback",
                      logging::field("error", done.error().hresult_text()));
        }
    }
};

SystemMuteRuntime::SystemMuteRuntime(platform::AudioDevices& devices, base::Sender<bool> external_mute)
    : devices_(devices), external_mute_(std::move(external_mute)) {}

// Defined here because deleting a Registration through its owning pointer needs the complete type.
SystemMuteRuntime::~SystemMuteRuntime() = default;

// Registering comes last, so an earlier failure just releases what was acquired and needs no
// unregister. registration_ is left alone; callers store the result.
base::Result<std::unique_ptr<SystemMuteRuntime::Registration>> SystemMuteRuntime::enable_endpoint_mute_sync() {
    auto endpoint = devices::find_virtual_microphone_endpoint(devices_);
    if (!endpoint) return base::fail(endpoint.error());
    if (!*endpoint) return base::fail("virtual microphone endpoint is not active");
    auto volume = (*endpoint)->activate_volume();
    endpoint->reset();
    if (!volume) return base::fail(volume.error().context("failed to activate endpoint mute"));
    // The callback gets a copy of the sender, because the member is needed again for later
    // registrations.
    auto callback = std::make_shared<EndpointMuteCallback>(external_mute_);
    if (auto registered = (*volume)->register_callback(callback); !registered) {
        return base::fail(registered.error().context("failed to register endpoint mute callback"));
    }
    return std::make_unique<Registration>(std::move(*volume), std::move(callback));
}

std::optional<bool> SystemMuteRuntime::start(bool initial_muted) {
    // COM is initialized per thread, so start must run on the thread that later handles requests.
    // This is the only failure that returns nullopt and so ends the runtime.
    if (auto com = devices::ensure_com_initialized(devices_); !com) {
        LOG_WARN(kControlLogTarget, "Failed to initialize COM for system mute runtime",
                 logging::field("error", com.error().message()));
        return std::nullopt;
    }
    auto made = enable_endpoint_mute_sync();
    if (!made) {
        LOG_WARN(kControlLogTarget, "Virtual microphone endpoint mute is unavailable at startup",
                 logging::field("error", made.error().message()));
        return initial_muted;
    }
    registration_ = std::move(*made);
    // The endpoint's own state wins over initial_muted, which stands only if the read fails.
    // Unlike reconnect, nothing is written to the endpoint.
    bool state = initial_muted;
    if (const auto muted = registration_->volume->mute(); muted) {
        state = *muted;
    } else {
        LOG_WARN(kControlLogTarget, "Failed to read initial virtual microphone mute state",
                 logging::field("error", "failed to read endpoint mute"));
    }
    LOG_INFO(kControlLogTarget, "System mute runtime connected", logging::field("muted", state));
    return state;
}

// Lets an ordinary request pick up an endpoint that appeared later. An existing registration is
// used without testing it; replacing one is left to reconnect.
bool SystemMuteRuntime::ensure_registration() {
    if (!registration_) {
        // One try per request; a failure here is not worth a line.
        if (auto made = enable_endpoint_mute_sync()) registration_ = std::move(*made);
    }
    return registration_ != nullptr;
}

VirtualMicControlStatus SystemMuteRuntime::set_mute(bool muted) {
    if (!ensure_registration()) return tl::unexpected(VirtualMicControlError::endpoint_unavailable());
    if (auto set = registration_->volume->set_mute(muted, kOwnEventContext); !set) {
        return tl::unexpected(VirtualMicControlError::failed(
            fmt::format("failed to set virtual microphone mute: {}", set.error().hresult_text())));
    }
    return {};
}

EndpointMuteResult SystemMuteRuntime::read_mute() {
    if (!ensure_registration()) return tl::unexpected(VirtualMicControlError::endpoint_unavailable());
    const auto muted = registration_->volume->mute();
    if (!muted) {
        return tl::unexpected(VirtualMicControlError::failed(
            fmt::format("failed to read virtual microphone mute: {}", muted.error().hresult_text())));
    }
    return *muted;
}

// Requires registration_ to be set, so callers run ensure_registration first.
OutputLevelResult SystemMuteRuntime::read_endpoint_output_level() {
    const auto level = registration_->volume->master_level_db();
    if (!level) {
        return tl::unexpected(VirtualMicControlError::failed(
            fmt::format("failed to read virtual microphone output level: {}", level.error().hresult_text())));
    }
    const auto range = registration_->volume->volume_range();
    if (!range) {
        return tl::unexpected(VirtualMicControlError::failed(
            fmt::format("failed to read virtual microphone volume range: {}", range.error().hresult_text())));
    }
    return VirtualMicOutputLevel{output_level_percent(*level, *range), *level};
}

OutputLevelResult SystemMuteRuntime::set_output_level(float percent) {
    if (!ensure_registration()) return tl::unexpected(VirtualMicControlError::failed(std::string(kUnavailableText)));
    const auto range = registration_->volume->volume_range();
    if (!range) {
        return tl::unexpected(VirtualMicControlError::failed(
            fmt::format("failed to read virtual microphone volume range: {}", range.error().hresult_text())));
    }
    // Fits the request to the endpoint's limits: with a maximum of 0 dB, 150 percent becomes about
    // 3.5 dB and then 0 dB.
    const auto level = output_level_db(percent, *range);
    if (!level) return tl::unexpected(level.error());
    if (auto set = registration_->volume->set_master_level_db(*level, kOwnEventContext); !set) {
        return tl::unexpected(VirtualMicControlError::failed(
            fmt::format("failed to set virtual microphone output level: {}", set.error().hresult_text())));
    }
    // Reads back what the endpoint holds, so the 150 percent above would be answered with 100. If
    // this read fails, the caller gets an error although the level was set.
    return read_endpoint_output_level();
}

void SystemMuteRuntime::reconnect(bool muted) {
    // Unregisters the old callback before a new one is made, so one outside change is not sent
    // twice. If the lookup fails, registration_ stays empty and later requests retry it, but
    // without restoring muted.
    registration_.reset();
    auto made = enable_endpoint_mute_sync();
    if (!made) {
        LOG_DEBUG(kControlLogTarget, "Virtual microphone endpoint is not available for mute control",
                  logging::field("error", made.error().message()));
        return;
    }
    registration_ = std::move(*made);
    // Only a confirmed match skips the write; a failed read goes on to set the mute.
    if (const auto current = registration_->volume->mute(); current && *current == muted) {
        LOG_INFO(kControlLogTarget, "Reconnected system mute runtime", logging::field("muted", muted));
        return;
    }
    if (auto set = registration_->volume->set_mute(muted, kOwnEventContext); !set) {
        LOG_WARN(kControlLogTarget, "Failed to restore mute on the reconnected endpoint",
                 logging::field("error", set.error().hresult_text()), logging::field("muted", muted));
        return;
    }
    LOG_INFO(kControlLogTarget, "Reconnected system mute runtime", logging::field("muted", muted));
}

void SystemMuteRuntime::handle(SystemMuteRequest request) {
    // The last branch takes whatever the tests before it did not match, so a new request kind
    // needs its own branch above it.
    std::visit(
        [this](auto& r) {
            using T = std::decay_t<decltype(r)>;
            // A reply whose caller gave up after its 2 s goes nowhere, without notice.
            if constexpr (std::is_same_v<T, SystemMuteRequest::SetMute>) {
                (void)r.reply.try_send(set_mute(r.muted));
            } else if constexpr (std::is_same_v<T, SystemMuteRequest::ReadMute>) {
                (void)r.reply.try_send(read_mute());
            } else if constexpr (std::is_same_v<T, SystemMuteRequest::ReadOutputLevel>) {
                if (!ensure_registration()) {
                    (void)r.reply.try_send(tl::unexpected(VirtualMicControlError::failed(std::string(kUnavailableText))));
                } else {
                    (void)r.reply.try_send(read_endpoint_output_level());
                }
            } else if constexpr (std::is_same_v<T, SystemMuteRequest::SetOutputLevel>) {
                (void)r.reply.try_send(set_output_level(r.percent));
            } else {
                reconnect(r.muted);
            }
        },
        request.value);
}

void run_system_mute_runtime(platform::AudioDevices& devices, base::Sender<bool> external_mute,
                             base::Sender<bool> initial_report, base::Receiver<SystemMuteRequest> requests,
                             bool initial_muted) {
    SystemMuteRuntime runtime(devices, std::move(external_mute));
    // Reported before the exit below, so the waiting starter gets an answer either way:
    // initial_muted when start gave nullopt.
    const auto state = runtime.start(initial_muted);
    (void)initial_report.try_send(state.value_or(initial_muted));
    if (!state) return;  // without COM: every channel end goes, so requests fail on their side
    while (auto request = requests.recv()) runtime.handle(std::move(*request));
}

base::Result<VirtualMicControlStart> start_system_mute_runtime(platform::Platform& platform, bool initial_muted) {
    auto [external_tx, external_rx] = base::unbounded<bool>();
    auto [request_tx, request_rx] = base::unbounded<SystemMuteRequest>();
    auto [initial_tx, initial_rx] = base::bounded<bool>(1);
    // The thread's ends, held in one place because a thread body must be copyable.
    struct Ends {
        base::Sender<bool> external;
        base::Sender<bool> initial;
        base::Receiver<SystemMuteRequest> requests;
    };
    auto ends = std::make_shared<Ends>(Ends{std::move(external_tx), std::move(initial_tx), std::move(request_rx)});
    platform::AudioDevices& devices = platform.audio_devices;
    // devices is captured by reference and the thread is not joined, so the platform must outlive
    // the worker.
    auto thread = platform.threads.spawn(std::string(kRuntimeThreadName), [&devices, ends, initial_muted] {
        // Moves the ends into the thread's own scope, so they close when the run ends even if a
        // copy of the body lives on.
        Ends own = std::move(*ends);
        run_system_mute_runtime(devices, std::move(own.external), std::move(own.initial), std::move(own.requests),
                                initial_muted);
    });
    // A refused start drops the body and with it the ends.
    if (!thread) return base::fail(thread.error().context("failed to spawn system mute runtime"));
    // Never joined: the thread lives until the last request sender goes.
    auto reported = initial_rx.recv_for(platform.clock, kControlReplyTimeout);
    // Returning drops request_tx, the only request sender, so a worker that was merely slow finds
    // its queue closed and ends.
    if (!reported) return base::fail("system mute runtime did not initialize");
    // From here the handle holds the only request sender: releasing its last owner stops the
    // worker, which then unregisters the callback.
    return VirtualMicControlStart{std::make_shared<SystemEndpointControl>(std::move(request_tx), platform.clock),
                                  std::move(external_rx), *reported};
}

}  // namespace ostrelle::virtual_mic
