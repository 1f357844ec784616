// "update-config.json": the one small file of the update subsystem, beside config.toml in the
// application data directory. It remembers the version the user chose to skip. Every problem with
// it is logged and answered with the defaults; nothing else depends on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/error.h"
#include "platform/files.h"
#include "update/rfc3339.h"

namespace ostrelle::update {

inline constexpr std::string_view kUpdateConfigFileName = "update-config.json";

struct UpdateConfig {
    std::uint32_t version = 1;                  // the file's format version, written back as read
    std::optional<std::string> skipped_version;  // compared byte for byte with a found version
    std::optional<UtcTimestamp> last_check;      // read and written back, never set here

    friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

// Strict: an object with the integer `version` (0..4294967295), `skipped_version` a string or null,
// `last_check` an RFC 3339 string or null; keys in any order, unknown keys ignored; a repeated key,
// a wrong type or trailing text is an error.
base::Result<UpdateConfig> parse_update_config(std::string_view text);

// Pretty-printed with two spaces, keys version, skipped_version, last_check (absent ones as null),
// no newline after the closing brace.
std::string write_update_config(const UpdateConfig& config);

// Never fails: a missing, unreadable or invalid file gives the defaults (and a log line).
UpdateConfig load_update_config(platform::Files& files, const std::filesystem::path& app_data_dir);

// Replaces the file whole (a temporary file renamed over it), so that a reader or a crash never
// meets a partial file. The error is the text for the page.
tl::expected<void, std::string> save_update_config(platform::Files& files, const std::filesystem::path& app_data_dir,
                                                   const UpdateConfig& config);

}  // namespace ostrelle::update
