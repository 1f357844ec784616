// config.toml text to AppConfig and back.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/error.h"
#include "config/app_config.h"
#include "config/value.h"
#include "config/value_read.h"

namespace ostrelle::config {

// Parses the text and reads AppConfig by the settings reading rules. The error is the reader's text:
// the refusal (or the TOML parser's own message) framed with its place in the text.
tl::expected<AppConfig, std::string> read_app_config(std::string_view text);

// The same over an already parsed document.
Read<AppConfig> read_app_config(const Value& document);

// The whole file in its fixed layout. Fails only for text fields that are not valid UTF-8.
base::Result<std::string> write_app_config(const AppConfig& config);

}  // namespace ostrelle::config
