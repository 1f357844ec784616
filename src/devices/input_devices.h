// The physical microphones a user can choose, the system default, and the identifiers the
// settings, the pages and the engine exchange. A device's identifier is its name; "default" and
// the no-input sentinel are reserved; the program's own virtual microphone is never offered,
// accepted or resolved as an input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/app_config.h"
#include "platform/audio_devices.h"

namespace ostrelle::devices {

inline constexpr std::string_view kLogTarget = "ostrelle::devices";
inline constexpr std::string_view kNoInputId = "__ostrelle_no_input__";
inline constexpr std::string_view kDefaultId = "default";

// A name whose full lower-case form contains "ostrelle".
bool is_own_virtual_microphone(std::string_view name);

// An endpoint's friendly name as text: strict UTF-16, so a name that is not valid UTF-16 is empty.
base::Result<std::string> endpoint_name(platform::AudioEndpoint& endpoint);

struct InputDevice {
    std::string name;
    platform::AudioEndpointRef endpoint;
};

// The active capture endpoints in the system's order, with their names; a device whose name
// cannot be read is skipped after a warning "Failed to get device name: {}".
base::Result<std::vector<InputDevice>> list_input_devices(platform::AudioDevices& devices);
base::Result<std::vector<std::string>> list_input_device_names(platform::AudioDevices& devices);

struct InputDeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;
    base::Json to_json() const;  // {"id", "name", "is_default"}
    friend bool operator==(const InputDeviceInfo&, const InputDeviceInfo&) = default;
};

// The list for the pages, without the own virtual microphone; never fails.
std::vector<InputDeviceInfo> get_devices(platform::AudioDevices& devices);
// The console role's default capture endpoint and its name; nothing when there is none or its
// name cannot be read.
std::optional<std::string> default_input_device_name(platform::AudioDevices& devices);
// The communications role's default capture endpoint's name, or nothing.
std::optional<std::string> default_communications_input_name(platform::AudioDevices& devices);
bool default_input_is_usable(platform::AudioDevices& devices);
bool device_is_selectable(platform::AudioDevices& devices, std::string_view id);
std::optional<std::string> pick_fallback_input(platform::AudioDevices& devices);
// The canonical identifier to store, or the message for the user.
base::Result<std::string> validate_device_selection(platform::AudioDevices& devices, std::string_view id);
std::string resolve_startup_device(platform::AudioDevices& devices, std::string_view id);
std::string device_selection_id(const config::DeviceSelection& selection);
// The selection a device id text stands for: "" and the sentinel are None, "default" Default.
config::DeviceSelection selection_from_id(std::string_view id);

}  // namespace ostrelle::devices
