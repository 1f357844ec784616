// JSON (as the pages send it) to Value, so that command arguments pass the same typed readers as
// the settings file.
#pragma once

#include <nlohmann/json.hpp>

#include "config/value.h"

namespace ostrelle::config {

Value value_from_json(const nlohmann::ordered_json& json);

}  // namespace ostrelle::config
