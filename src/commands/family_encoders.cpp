/*
 * Turns a microphone access value into its name as a JSON string, and a driver install result into
 * JSON by way of text, where either failing step throws std::runtime_error.
 */
#include "commands/family_encoders.h"

#include <stdexcept>

#include "commands/driver_commands.h"

namespace ostrelle::commands {

Json Encoder<virtual_mic::MicrophoneAccess>::encode(virtual_mic::MicrophoneAccess value) {
    return Json(std::string(microphone_access_name(value)));
}

Json Encoder<driver_install::DriverInstallResult>::encode(const driver_install::DriverInstallResult& value) {
    auto text = driver_install::driver_install_result_json(value);
    if (!text) throw std::runtime_error(text.error().chain());
    auto json = base::parse_json(*text);
    if (!json) throw std::runtime_error(json.error().chain());
    return std::move(*json);
}

}  // namespace ostrelle::commands
