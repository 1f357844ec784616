// Finding the program's own virtual microphone among the active capture endpoints, and whether
// the driver is installed at all.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/platform.h"

namespace ostrelle::devices {

struct VirtualMicInspection {
    bool installed = false;
    std::optional<std::string> endpoint_name;
    base::Json to_json() const;  // {"installed", "endpoint_name"}
    friend bool operator==(const VirtualMicInspection&, const VirtualMicInspection&) = default;
};

// COM for the calling thread; "CoInitializeEx returned HRESULT 0x{:08x}" on failure.
base::Status ensure_com_initialized(platform::AudioDevices& devices);
// The friendly name; errors name the step with the system's error as cause.
base::Result<std::string> endpoint_friendly_name(platform::AudioEndpoint& endpoint);
// The first active capture endpoint whose name contains "ostrelle" in any letter case.
base::Result<platform::AudioEndpointRef> find_virtual_microphone_endpoint(platform::AudioDevices& devices);
base::Result<VirtualMicInspection> inspect_virtual_microphone(platform::Platform& platform);

}  // namespace ostrelle::devices
