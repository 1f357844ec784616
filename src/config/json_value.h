// JSON (as the pages send it) to Value, so that command arguments pass the same typed readers as
// the settings file.
#pragma once

#include <nlohmann/json.hpp>

#include "config/value.h"
#include "config/value_read.h"

namespace ostrelle::config {

// Refuses objects and arrays nested deeper than kMaxValueDepth (the outermost is depth 0): a value
// built in code is not bounded by the JSON reader's limit.
Read<Value> value_from_json(const nlohmann::ordered_json& json);

}  // namespace ostrelle::config
