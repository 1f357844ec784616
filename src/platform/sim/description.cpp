#include "platform/sim/description.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/json.h"

namespace ostrelle::platform::sim {

namespace {

using base::Json;

std::filesystem::path default_root(const EnvironmentMap& env) {
    if (auto it = env.find("XDG_DATA_HOME"); it != env.end() && !it->second.empty()) {
        return std::filesystem::path(it->second) / "ostrelle-sim";
    }
    if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
        return std::filesystem::path(it->second) / ".local" / "share" / "ostrelle-sim";
    }
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec) / "ostrelle-sim";
}

// Refuses any key of `object` not in `known`, naming it with its section.
base::Status check_keys(const Json& object, std::string_view section, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (std::string_view k : known) found = found || key == k;
        if (!found) {
            return base::fail(section.empty() ? fmt::format("unknown key \"{}\"", key)
                                              : fmt::format("unknown key \"{}.{}\"", section, key));
        }
    }
    return {};
}

base::Status expect_object(const Json& value, std::string_view name) {
    if (!value.is_object()) return base::fail(fmt::format("\"{}\" must be an object", name));
    return {};
}

base::Status read_bool(const Json& section, std::string_view section_name, const char* key, bool& out) {
    auto it = section.find(key);
    if (it == section.end()) return {};
    if (!it->is_boolean()) return base::fail(fmt::format("\"{}.{}\" must be true or false", section_name, key));
    out = it->get<bool>();
    return {};
}

base::Status apply_environment(const Json& section, const EnvironmentMap& process_environment, SimConfig& config) {
    if (auto ok = expect_object(section, "environment"); !ok) return ok;
    if (auto ok = check_keys(section, "environment", {"inherit", "variables"}); !ok) return ok;
    bool inherit = true;
    if (auto ok = read_bool(section, "environment", "inherit", inherit); !ok) return ok;
    config.environment = inherit ? process_environment : EnvironmentMap{};

    auto vars = section.find("variables");
    if (vars == section.end()) return {};
    if (auto ok = expect_object(*vars, "environment.variables"); !ok) return ok;
    for (const auto& [name, value] : vars->items()) {
        if (name.empty() || name.find('=') != std::string::npos) {
            return base::fail(fmt::format("\"environment.variables\" has an invalid variable name \"{}\"", name));
        }
        if (value.is_null()) {
            config.environment.erase(name);
        } else if (value.is_string()) {
            config.environment.insert_or_assign(name, value.get<std::string>());
        } else {
            return base::fail(fmt::format("\"environment.variables.{}\" must be a text or null", name));
        }
    }
    return {};
}

}  // namespace

SimConfig default_config(const EnvironmentMap& process_environment) {
    SimConfig config;
    config.root = default_root(process_environment);
    config.environment = process_environment;
    config.driver_installed = true;
    return config;
}

base::Result<SimConfig> parse_description(std::string_view text, const std::filesystem::path& base_dir,
                                          const EnvironmentMap& process_environment) {
    // The kit's reader: strict, repeated keys refused (the library would merge them), depth bounded.
    auto doc = base::parse_json_unique_keys(text);
    if (!doc) return base::fail(doc.error());
    if (auto ok = expect_object(*doc, "the description"); !ok) return base::fail(ok.error());
    if (auto ok = check_keys(*doc, "", {"root", "sync", "mmcss", "environment", "driver"}); !ok) {
        return base::fail(ok.error());
    }

    SimConfig config = default_config(process_environment);
    if (auto it = doc->find("root"); it != doc->end()) {
        if (!it->is_string() || it->get<std::string>().empty()) return base::fail("\"root\" must be a non-empty text");
        config.root = (base_dir / std::filesystem::path(it->get<std::string>())).lexically_normal();
    }
    if (auto it = doc->find("sync"); it != doc->end()) {
        if (auto ok = expect_object(*it, "sync"); !ok) return base::fail(ok.error());
        if (auto ok = check_keys(*it, "sync", {"high_resolution_timer"}); !ok) return base::fail(ok.error());
        if (auto ok = read_bool(*it, "sync", "high_resolution_timer", config.high_resolution_timer); !ok) {
            return base::fail(ok.error());
        }
    }
    if (auto it = doc->find("mmcss"); it != doc->end()) {
        if (auto ok = expect_object(*it, "mmcss"); !ok) return base::fail(ok.error());
        if (auto ok = check_keys(*it, "mmcss", {"available"}); !ok) return base::fail(ok.error());
        if (auto ok = read_bool(*it, "mmcss", "available", config.mmcss_available); !ok) return base::fail(ok.error());
    }
    if (auto it = doc->find("driver"); it != doc->end()) {
        if (auto ok = expect_object(*it, "driver"); !ok) return base::fail(ok.error());
        if (auto ok = check_keys(*it, "driver", {"installed"}); !ok) return base::fail(ok.error());
        if (auto ok = read_bool(*it, "driver", "installed", config.driver_installed); !ok) {
            return base::fail(ok.error());
        }
    }
    if (auto it = doc->find("environment"); it != doc->end()) {
        if (auto ok = apply_environment(*it, process_environment, config); !ok) return base::fail(ok.error());
    }
    return config;
}

base::Result<SimConfig> load_description(const std::filesystem::path& file, const EnvironmentMap& process_environment) {
    const auto context = fmt::format("simulated machine description {}", file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::fail(base::Error("cannot be read").context(context));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return base::fail(base::Error("cannot be read").context(context));
    auto config = parse_description(text.str(), std::filesystem::absolute(file).parent_path(), process_environment);
    if (!config) return base::fail(config.error().context(context));
    return config;
}

base::Result<SimConfig> config_from_environment(const EnvironmentMap& process_environment) {
    auto it = process_environment.find(kDescriptionVariable);
    if (it == process_environment.end() || it->second.empty()) return default_config(process_environment);
    return load_description(it->second, process_environment);
}

}  // namespace ostrelle::platform::sim
