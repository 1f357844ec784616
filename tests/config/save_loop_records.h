// The two records the save loop alternates between: large and of different sizes, so that a save
// cut short would show.
#pragma once

#include <array>
#include <string>

#include "config/app_config.h"

namespace ostrelle::config::testing {

inline std::array<AppConfig, 2> save_loop_records() {
    std::array<AppConfig, 2> records;
    records[0].selected_device = DeviceSelection::specific(std::string(512 * 1024, 'a'));
    records[0].muted = true;
    records[1].selected_device = DeviceSelection::specific(std::string(192 * 1024, 'b'));
    records[1].theme = ThemePreference::Dark;
    return records;
}

}  // namespace ostrelle::config::testing
