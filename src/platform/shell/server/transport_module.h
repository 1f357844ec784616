// The pages' transport module (ui/transport/index.js), built into the program and served as it is
// at kTransportModulePath for pages that load it by address rather than through their bundle.
#pragma once

#include <string_view>

namespace ostrelle::platform::shell::server {

inline constexpr std::string_view kTransportModulePath = "/transport/index.js";

std::string_view transport_module_source();

}  // namespace ostrelle::platform::shell::server
