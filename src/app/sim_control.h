// The program on the simulated machine (Linux): how its pages' windows open, and test control.
//
// `--test-control=FILE` drives the program over `/__control/` (the simulated desktop, a recording
// application on the virtual microphone, the driver appearing or going) and reads its models. A
// display (DISPLAY or WAYLAND_DISPLAY) gets Chromium app windows, with test control or without;
// without a display each window's address is printed, or under test control recorded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/json.h"
#include "platform/shell/shell.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::app {

inline constexpr std::string_view kTestControlOption = "--test-control=";

// FILE of the first `--test-control=FILE`; an empty FILE is an error.
base::Result<std::optional<std::filesystem::path>> test_control_file(const std::vector<std::string>& arguments);

// What the program shows besides the desktop: its windows' models and the shared state.
base::Json program_models(platform::shell::App& app);

// The pages' side of the program on `machine`: test control when `control_file` is given, a
// browser when `display` (the host has a display), else printed addresses.
std::function<FrontEndParts(platform::shell::NativeDesktop&)> sim_front_end(
    platform::sim::SimMachine& machine, std::optional<std::filesystem::path> control_file, bool display);

}  // namespace ostrelle::app
