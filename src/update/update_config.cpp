#include "update/update_config.h"

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "base/quote.h"
#include "base/utf.h"
#include "logging/log.h"

namespace ostrelle::update {

namespace {

constexpr std::string_view kLogTarget = "ostrelle::update::checker";

using base::path_text;

base::Result<std::optional<std::string>> optional_string(const base::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return base::fail(fmt::format("invalid type for `{}`: expected a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

base::Result<UpdateConfig> parse_update_config(std::string_view text) {
    auto json = base::parse_json_unique_keys(text);
    if (!json) return base::fail(json.error());
    if (!json->is_object()) return base::fail("expected an object");

    UpdateConfig config;
    const auto version = json->find("version");
    if (version == json->end()) return base::fail("missing field `version`");
    if (!version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return base::fail("invalid value for `version`: expected an integer from 0 to 4294967295");
    }
    config.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());

    auto skipped = optional_string(*json, "skipped_version");
    if (!skipped) return base::fail(skipped.error());
    config.skipped_version = std::move(*skipped);

    auto last_check = optional_string(*json, "last_check");
    if (!last_check) return base::fail(last_check.error());
    if (*last_check) {
        config.last_check = parse_rfc3339(**last_check);
        if (!config.last_check) return base::fail("invalid value for `last_check`: expected an RFC 3339 date-time");
    }
    return config;
}

std::string write_update_config(const UpdateConfig& config) {
    base::Json json = base::Json::object();
    json["version"] = config.version;
    json["skipped_version"] = config.skipped_version ? base::Json(*config.skipped_version) : base::Json(nullptr);
    json["last_check"] =
        config.last_check ? base::Json(format_rfc3339_utc(*config.last_check)) : base::Json(nullptr);
    return base::dump_json(json, 2);
}

UpdateConfig load_update_config(platform::Files& files, const std::filesystem::path& app_data_dir) {
    const auto path = app_data_dir / kUpdateConfigFileName;
    auto metadata = files.metadata(path);
    if (!metadata || !*metadata) {
        LOG_DEBUG(kLogTarget, "Update config not found, using defaults");
        return {};
    }
    auto bytes = files.read_file(path);
    if (!bytes || !*bytes) {
        const std::string error = bytes ? "the file no longer exists" : bytes.error().text();
        LOG_WARN(kLogTarget, fmt::format("Failed to read update config, using defaults: {}", error));
        return {};
    }
    if (auto utf8 = base::validate_utf8(**bytes); !utf8) {
        LOG_WARN(kLogTarget, fmt::format("Failed to read update config, using defaults: {}", utf8.error().chain()));
        return {};
    }
    auto config = parse_update_config(**bytes);
    if (!config) {
        LOG_WARN(kLogTarget, fmt::format("Failed to parse update config, using defaults: {}", config.error().chain()));
        return {};
    }
    LOG_DEBUG(kLogTarget,
              fmt::format("Loaded update config (skipped_version={})",
                          config->skipped_version ? fmt::format("Some({})", base::quote_text(*config->skipped_version))
                                                  : std::string("None")));
    return std::move(*config);
}

tl::expected<void, std::string> save_update_config(platform::Files& files, const std::filesystem::path& app_data_dir,
                                                   const UpdateConfig& config) {
    const auto path = app_data_dir / kUpdateConfigFileName;
    const std::string text = write_update_config(config);
    if (auto written = files.replace_file(path, text); !written) {
        return tl::unexpected(fmt::format("Failed to write update config: {}", written.error().text()));
    }
    LOG_DEBUG(kLogTarget, fmt::format("Saved update config to {}", path_text(path)));
    return {};
}

}  // namespace ostrelle::update
