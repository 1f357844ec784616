/*
 * Decides who controls updates and the driver from two optional registry strings.
 * load_deployment_policy asks its source for the raw strings, then parses each one. Absence and
 * failure are kept apart all the way through: a missing key or value means self-service, while a
 * read error or an unknown word yields the locked-down policy and a warning. The caller therefore
 * always receives a usable policy and never an error.
 */
#include "deployment_policy/deployment_policy.h"

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "logging/log.h"

namespace ostrelle::deployment_policy {

namespace {

// Applied as a whole: one bad value also overrides a valid setting for the other.
constexpr DeploymentPolicy locked_down{UpdatePolicy::Managed, DriverOwnership::External};

// " Managed " and "managed" are the same word. Error texts show this normalised form, not the raw
// value.
std::string canonical_word(std::string_view raw) {
    return base::to_lower_ascii(base::trim_white_space(raw));
}

base::Result<UpdatePolicy> parse_update_policy(const std::optional<std::string>& raw) {
    // Only an absent value takes the default. A present but blank one trims to an empty word,
    // matches nothing and is refused.
    if (!raw) return UpdatePolicy::SelfService;
    const std::string word = canonical_word(*raw);
    if (word == "self-service") return UpdatePolicy::SelfService;
    if (word == "managed") return UpdatePolicy::Managed;
    return base::fail(fmt::format("unrecognized UpdatePolicy value '{}'", word));
}

base::Result<DriverOwnership> parse_driver_ownership(const std::optional<std::string>& raw) {
    if (!raw) return DriverOwnership::SelfService;
    const std::string word = canonical_word(*raw);
    if (word == "self-service") return DriverOwnership::SelfService;
    if (word == "external") return DriverOwnership::External;
    return base::fail(fmt::format("unrecognized DriverOwnership value '{}'", word));
}

}  // namespace

// Has three outcomes: an open key, a null pointer when the key does not exist, and an error for
// any other failure. Callers must test the result first and then the pointer.
base::Result<std::unique_ptr<platform::RegistryKey>> open_product_registry_key(platform::Registry& registry,
                                                                               std::string_view label) {
    auto key = registry.open_key(platform::RegistryRoot::CurrentUser, product_registry_key,
                                 platform::RegistryRead | platform::Registry64View);
    if (key) return std::move(*key);
    if (key.error().not_found()) return std::unique_ptr<platform::RegistryKey>();
    return base::fail(fmt::format("failed to open {} registry key: {}", label, key.error().text()));
}

base::Result<std::optional<std::string>> read_registry_string(const platform::RegistryKey& key, std::string_view name) {
    auto value = key.query_value(name);
    if (!value) {
        if (value.error().not_found()) return std::optional<std::string>();
        return base::fail(fmt::format("failed to read registry value {}: {}", name, value.error().text()));
    }
    auto text = platform::registry_text(*value);
    // A value that exists but cannot be read as text is an error, not an absence; treating it as
    // absent would turn a mistyped policy into self-service.
    if (!text) {
        return base::fail(fmt::format("failed to read registry value {}: {}", name,
                                      platform::describe_system_error(platform::win_error::bad_file_type).text()));
    }
    return text;
}

base::Result<DeploymentPolicyValues> RegistryDeploymentPolicySource::read_deployment_policy_values() const {
    auto key = open_product_registry_key(registry_, "deployment policy");
    if (!key) return base::fail(key.error());
    // No key means both values are absent, so both settings end up as self-service.
    if (!*key) return DeploymentPolicyValues{};
    // The key closes when it goes out of scope, on every path.
    auto update = read_registry_string(**key, "UpdatePolicy");
    if (!update) return base::fail(update.error());
    auto driver = read_registry_string(**key, "DriverOwnership");
    if (!driver) return base::fail(driver.error());
    return DeploymentPolicyValues{std::move(*update), std::move(*driver)};
}

DeploymentPolicy load_deployment_policy(const DeploymentPolicySource& source) {
    auto values = source.read_deployment_policy_values();
    if (!values) {
        LOG_WARN(log_target, "Failed to read deployment policy; disabling self-service actions",
                 logging::field("error", values.error().message()));
        return locked_down;
    }
    // The update policy is parsed first, so when both values are bad only its error is logged.
    auto update = parse_update_policy(values->update_policy);
    if (!update) {
        LOG_WARN(log_target, "Invalid deployment policy; disabling self-service actions",
                 logging::field("error", update.error().message()));
        return locked_down;
    }
    auto driver = parse_driver_ownership(values->driver_ownership);
    if (!driver) {
        LOG_WARN(log_target, "Invalid deployment policy; disabling self-service actions",
                 logging::field("error", driver.error().message()));
        return locked_down;
    }
    return DeploymentPolicy{*update, *driver};
}

}  // namespace ostrelle::deployment_policy
