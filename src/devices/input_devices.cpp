/*
 * Lists the active capture endpoints by friendly name and translates between device ids, stored
 * selections and what is usable at the moment. Names double as ids, so checking a named device
 * enumerates the endpoints afresh and compares text; nothing is cached. Validation and start-up
 * resolution share the same usability checks but treat failure differently: the former returns a
 * message for the user, the latter settles on a fallback or on no input.
 */
#include "devices/input_devices.h"

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "base/utf.h"
#include "logging/log.h"

namespace ostrelle::devices {

using platform::AudioFlow;
using platform::AudioRole;

// A substring test on the lower-cased name, so "Microphone (OSTRELLE)" matches. Another device
// with that word in its name is treated as the program's own too.
bool is_own_virtual_microphone(std::string_view name) {
    return base::to_lower_full(name).find("ostrelle") != std::string::npos;
}

base::Result<std::string> endpoint_name(platform::AudioEndpoint& endpoint) {
    auto name = endpoint.friendly_name();
    if (!name) {
        // Indexed by the numeric value of the failed step, so the order of these texts must follow
        // the platform's step enum.
        static constexpr std::string_view kSteps[] = {"Failed to open endpoint property store",
                                                      "Failed to read endpoint friendly name",
                                                      "Failed to convert endpoint friendly name"};
        return base::fail(base::Error(std::string(kSteps[static_cast<std::size_t>(name.error().step)]),
                                      base::Error(name.error().error.hresult_text())));
    }
    // A failed conversion is not an error: the device stays listed under an empty name, which
    // device_is_selectable refuses as an id.
    auto text = base::utf16_to_utf8(*name);
    return text ? std::move(*text) : std::string();
}

base::Result<std::vector<InputDevice>> list_input_devices(platform::AudioDevices& devices) {
    if (auto com = devices.ensure_com_initialized(); !com) {
        return base::fail(fmt::format("CoInitializeEx returned HRESULT 0x{:08x}", com.error().code));
    }
    auto listed = devices.endpoints(AudioFlow::Capture, platform::endpoint_state::active);
    if (!listed) return base::fail(listed.error().error.hresult_text());
    std::vector<InputDevice> found;
    for (std::uint32_t i = 0; i < (*listed)->count(); ++i) {
        auto endpoint = (*listed)->item(i);
        if (!endpoint) {
            LOG_WARN(kLogTarget, fmt::format("Failed to get device name: {}", endpoint.error().hresult_text()));
            continue;
        }
        auto name = endpoint_name(**endpoint);
        if (!name) {
            LOG_WARN(kLogTarget, fmt::format("Failed to get device name: {}", name.error().chain()));
            continue;
        }
        found.push_back({std::move(*name), std::move(*endpoint)});
    }
    return found;
}

base::Result<std::vector<std::string>> list_input_device_names(platform::AudioDevices& devices) {
    auto listed = list_input_devices(devices);
    if (!listed) return base::fail(listed.error());
    std::vector<std::string> names;
    for (InputDevice& d : *listed) names.push_back(std::move(d.name));
    return names;
}

base::Json InputDeviceInfo::to_json() const {
    base::Json json = base::Json::object();
    json["id"] = id;
    json["name"] = name;
    json["is_default"] = is_default;
    return json;
}

namespace {

std::optional<std::string> default_name(platform::AudioDevices& devices, AudioRole role) {
    if (!devices.ensure_com_initialized()) return std::nullopt;
    auto endpoint = devices.default_endpoint(AudioFlow::Capture, role);
    // The first test catches a failed call, the second a successful one that yielded no endpoint.
    if (!endpoint || !*endpoint) return std::nullopt;
    auto name = endpoint_name(**endpoint);
    if (!name) return std::nullopt;
    return std::move(*name);
}

}  // namespace

std::vector<InputDeviceInfo> get_devices(platform::AudioDevices& devices) {
    const std::optional<std::string> default_device = default_input_device_name(devices);
    auto names = list_input_device_names(devices);
    if (!names) {
        LOG_WARN(kLogTarget, fmt::format("Failed to enumerate input devices: {}", names.error().chain()));
        names = std::vector<std::string>{};
    }
    std::vector<InputDeviceInfo> list;
    for (std::string& name : *names) {
        if (is_own_virtual_microphone(name)) {
            LOG_DEBUG(kLogTarget, fmt::format("Filtering virtual mic from device list: {}", name));
            continue;
        }
        // Matching is by name, so two devices sharing the default's name are both marked. When the
        // default is the own virtual microphone, it was skipped above and no entry is marked.
        const bool is_default = default_device && *default_device == name;
        list.push_back({name, name, is_default});
    }
    LOG_DEBUG(kLogTarget, fmt::format("Enumerated {} input devices", list.size()));
    return list;
}

std::optional<std::string> default_input_device_name(platform::AudioDevices& devices) {
    return default_name(devices, AudioRole::Console);
}

std::optional<std::string> default_communications_input_name(platform::AudioDevices& devices) {
    return default_name(devices, AudioRole::Communications);
}

bool default_input_is_usable(platform::AudioDevices& devices) {
    const auto name = default_input_device_name(devices);
    return name && !is_own_virtual_microphone(*name);
}

bool device_is_selectable(platform::AudioDevices& devices, std::string_view id) {
    if (id.empty() || id == kDefaultId || id == kNoInputId) return false;
    if (is_own_virtual_microphone(id)) return false;
    auto names = list_input_device_names(devices);
    if (!names) return false;
    // An exact, case-sensitive match against the active endpoints, so a device that is unplugged
    // or has been renamed is not selectable.
    return std::find(names->begin(), names->end(), id) != names->end();
}

// Tries the communications default when the console default is unusable: with "Ostrelle
// Microphone" as the console default and "Headset" as the communications default, the result is
// "Headset", provided it is among the active endpoints.
std::optional<std::string> pick_fallback_input(platform::AudioDevices& devices) {
    auto name = default_communications_input_name(devices);
    if (!name || is_own_virtual_microphone(*name) || !device_is_selectable(devices, *name)) return std::nullopt;
    return name;
}

base::Result<std::string> validate_device_selection(platform::AudioDevices& devices, std::string_view id) {
    if (id == kNoInputId || id.empty()) return std::string(kNoInputId);
    if (id == kDefaultId) {
        if (default_input_is_usable(devices)) return std::string(kDefaultId);
        return base::fail("System default input is Ostrelle. Select a physical microphone.");
    }
    // Tested before device_is_selectable, which would refuse the name as well but leave only the
    // "not found" message.
    if (is_own_virtual_microphone(id)) return base::fail("Ostrelle cannot use its own virtual microphone as input.");
    if (device_is_selectable(devices, id)) return std::string(id);
    return base::fail(fmt::format("Input device '{}' not found", id));
}

std::string resolve_startup_device(platform::AudioDevices& devices, std::string_view id) {
    if (id.empty() || id == kNoInputId) return std::string(kNoInputId);
    if (id == kDefaultId) {
        if (default_input_is_usable(devices)) return std::string(kDefaultId);
        // The fallback comes back as a concrete device name, not as "default", because the system
        // default is the very input just found unusable.
        return pick_fallback_input(devices).value_or(std::string(kNoInputId));
    }
    // A named device that is absent resolves to no input; no other microphone silently takes its
    // place.
    return device_is_selectable(devices, id) ? std::string(id) : std::string(kNoInputId);
}

std::string device_selection_id(const config::DeviceSelection& selection) {
    switch (selection.kind) {
        case config::DeviceSelection::Kind::None:
            return std::string(kNoInputId);
        case config::DeviceSelection::Kind::Default:
            return std::string(kDefaultId);
        case config::DeviceSelection::Kind::Specific:
            return selection.id;
    }
    // Reached only by a kind value outside the three cases above.
    return std::string(kNoInputId);
}

// The inverse of device_selection_id for ordinary names: "Headset" becomes Specific and turns back
// into "Headset". A Specific selection whose id is "default" or empty does not survive the round
// trip; it returns as Default or None.
config::DeviceSelection selection_from_id(std::string_view id) {
    if (id.empty() || id == kNoInputId) return config::DeviceSelection::none();
    if (id == kDefaultId) return config::DeviceSelection::default_input();
    return config::DeviceSelection::specific(std::string(id));
}

}  // namespace ostrelle::devices
