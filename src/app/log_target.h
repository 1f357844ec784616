// The log target of the program's own lines (start, setup, shutdown, events to the pages).
#pragma once

#include <string_view>

namespace ostrelle::app {

inline constexpr std::string_view kAppLogTarget = "ostrelle";

}  // namespace ostrelle::app
