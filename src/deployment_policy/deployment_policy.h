// The organisation's deployment policy: two string values under the user's registry hive that take
// the in-program update and driver setup away from the user. Read once at start-up; never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry.h"

namespace ostrelle::deployment_policy {

enum class UpdatePolicy : std::uint8_t { SelfService = 0, Managed = 1 };
enum class DriverOwnership : std::uint8_t { SelfService = 0, External = 1 };

struct DeploymentPolicy {
    UpdatePolicy update_policy = UpdatePolicy::SelfService;
    DriverOwnership driver_ownership = DriverOwnership::SelfService;

    friend bool operator==(const DeploymentPolicy&, const DeploymentPolicy&) = default;
};

// The raw values; nothing where the value (or the whole key) does not exist.
struct DeploymentPolicyValues {
    std::optional<std::string> update_policy;
    std::optional<std::string> driver_ownership;
};

inline constexpr std::string_view product_registry_key = "Software\\Drennick\\Ostrelle";
inline constexpr std::string_view log_target = "ostrelle::deployment_policy";

class DeploymentPolicySource {
public:
    virtual ~DeploymentPolicySource() = default;
    virtual base::Result<DeploymentPolicyValues> read_deployment_policy_values() const = 0;
};

// Reads the values from HKEY_CURRENT_USER only, in the 64-bit view.
class RegistryDeploymentPolicySource final : public DeploymentPolicySource {
public:
    explicit RegistryDeploymentPolicySource(platform::Registry& registry) : registry_(registry) {}
    base::Result<DeploymentPolicyValues> read_deployment_policy_values() const override;

private:
    platform::Registry& registry_;
};

// The product's key opened read-only; a null key when it does not exist; otherwise
// "failed to open {label} registry key: {system text}".
base::Result<std::unique_ptr<platform::RegistryKey>> open_product_registry_key(platform::Registry& registry,
                                                                               std::string_view label);

// A string-typed value's text; nothing when it does not exist; otherwise
// "failed to read registry value {name}: {system text}" (a value of another type reads as
// ERROR_BAD_FILE_TYPE).
base::Result<std::optional<std::string>> read_registry_string(const platform::RegistryKey& key, std::string_view name);

// Fails closed: any value that cannot be read or is not an accepted word gives Managed and External.
DeploymentPolicy load_deployment_policy(const DeploymentPolicySource& source);

}  // namespace ostrelle::deployment_policy
