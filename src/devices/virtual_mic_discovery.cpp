/*
 * Finds the program's own virtual microphone by name and reports its state from two independent
 * sources: the driver check and the list of active capture endpoints. The inspection asks for the
 * driver first and searches the endpoints only when it is present. A missing endpoint is an
 * ordinary answer, while a failed enumeration is an error.
 */
#include "devices/virtual_mic_discovery.h"

#include <fmt/format.h>

#include "audio/driver.h"
#include "base/unicode_text.h"
#include "devices/input_devices.h"
#include "logging/log.h"

namespace ostrelle::devices {

using platform::AudioFlow;

base::Json VirtualMicInspection::to_json() const {
    base::Json json = base::Json::object();
    json["installed"] = installed;
    // The key is present even without a name, as an explicit null, so readers need not handle a
    // missing key.
    json["endpoint_name"] = endpoint_name ? base::Json(*endpoint_name) : base::Json(nullptr);
    return json;
}

base::Status ensure_com_initialized(platform::AudioDevices& devices) {
    if (auto done = devices.ensure_com_initialized(); !done) {
        return base::fail(fmt::format("CoInitializeEx returned HRESULT 0x{:08x}", done.error().code));
    }
    return {};
}

base::Result<std::string> endpoint_friendly_name(platform::AudioEndpoint& endpoint) { return endpoint_name(endpoint); }

base::Result<platform::AudioEndpointRef> find_virtual_microphone_endpoint(platform::AudioDevices& devices) {
    if (auto com = ensure_com_initialized(devices); !com) return base::fail(com.error());
    auto listed = devices.endpoints(AudioFlow::Capture, platform::endpoint_state::active);
    if (!listed) {
        using Step = platform::EndpointListError::Step;
        static constexpr std::string_view kMessages[] = {"Failed to create MMDeviceEnumerator",
                                                         "Failed to enumerate active capture endpoints",
                                                         "Failed to count active capture endpoints"};
        const auto step = static_cast<std::size_t>(listed.error().step);
        // Count is the last step here, the counting of endpoints, not a number of enumerators. Its
        // value 2 must match the last index of the three messages, or the lookup by step would
        // pick the wrong text.
        static_assert(static_cast<std::size_t>(Step::Count) == 2);
        return base::fail(base::Error(std::string(kMessages[step]), base::Error(listed.error().error.hresult_text())));
    }
    for (std::uint32_t i = 0; i < (*listed)->count(); ++i) {
        auto endpoint = (*listed)->item(i);
        if (!endpoint) {
            LOG_WARN(kLogTarget, "Failed to read active capture endpoint", logging::field("index", i),
                     logging::field("error", endpoint.error().hresult_text()));
            // One unreadable endpoint does not end the search, since the virtual microphone may
            // come later in the list.
            continue;
        }
        auto name = endpoint_friendly_name(**endpoint);
        if (!name) {
            LOG_WARN(kLogTarget, "Failed to read active capture endpoint name", logging::field("index", i),
                     logging::field("error", name.error().chain()));
            continue;
        }
        if (is_own_virtual_microphone(*name)) return std::move(*endpoint);
    }
    // A null reference inside a successful result means that no endpoint matched; callers must
    // test it before dereferencing.
    return platform::AudioEndpointRef();
}

base::Result<VirtualMicInspection> inspect_virtual_microphone(platform::Platform& platform) {
    if (!audio::virtual_mic_driver_installed(platform.device_io)) return VirtualMicInspection{false, std::nullopt};
    auto endpoint = find_virtual_microphone_endpoint(platform.audio_devices);
    if (!endpoint) return base::fail(endpoint.error());
    // The driver is there but no active endpoint carries the name, so the microphone counts as
    // installed without a name.
    if (!*endpoint) return VirtualMicInspection{true, std::nullopt};
    // The search returns only the endpoint, so the name is read a second time, and this read can
    // fail or come back empty on its own.
    auto name = endpoint_friendly_name(**endpoint);
    if (!name) return base::fail(name.error());
    // Trimming serves only this test; the name returned below keeps its original white space.
    if (base::trim_white_space(*name).empty()) return VirtualMicInspection{true, std::nullopt};
    return VirtualMicInspection{true, std::move(*name)};
}

}  // namespace ostrelle::devices
