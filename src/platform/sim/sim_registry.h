// The simulated machine's registry: keys and typed values in memory, names compared without regard
// to (ASCII) case as Windows does.
//
// Fault keys (faults.h), each with an optional subject: the key path as the caller names it, and
// for the value operations also "<key path>\<value name>"; subjects ignore case like the names:
//   faults().fail_always(SimRegistry::kOpenKey.on("Software\\Drennick\\Ostrelle"), errors::kAccessDenied);
//   faults().fail_next(SimRegistry::kQueryValue.on("Software\\Drennick\\Ostrelle\\UpdatePolicy"), 6);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimRegistry final : public Registry {
public:
    static constexpr FaultKey kOpenKey{"registry.open_key"};
    static constexpr FaultKey kCreateKey{"registry.create_key"};
    static constexpr FaultKey kQueryValue{"registry.query_value"};
    static constexpr FaultKey kSetValue{"registry.set_value"};
    static constexpr FaultKey kDeleteValue{"registry.delete_value"};
    static constexpr FaultKey kEnumValues{"registry.enum_values"};

    explicit SimRegistry(Faults& faults) : faults_(faults) {}

    SystemResult<std::unique_ptr<RegistryKey>> open_key(RegistryRoot root, std::string_view path,
                                                        std::uint32_t access) override;
    SystemResult<std::unique_ptr<RegistryKey>> create_key(RegistryRoot root, std::string_view path,
                                                          std::uint32_t access) override;

    // Direct access for setting up and inspecting the machine; never fails and ignores faults.
    void put(RegistryRoot root, std::string_view path, std::string_view name, RegistryValue value);
    std::optional<RegistryValue> get(RegistryRoot root, std::string_view path, std::string_view name) const;
    void add_key(RegistryRoot root, std::string_view path);
    bool has_key(RegistryRoot root, std::string_view path) const;
    // Every key (root, lower-cased path) with its values, for comparing whole machines.
    std::vector<std::pair<std::pair<RegistryRoot, std::string>, std::vector<RegistryEntry>>> dump() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::pair<RegistryRoot, std::string>, std::vector<RegistryEntry>>> all;
        for (const auto& [id, key] : keys_) all.emplace_back(id, key.values);
        return all;
    }

private:
    friend class SimRegistryKey;

    struct Key {
        std::vector<RegistryEntry> values;  // in the order they were first written
    };
    using KeyId = std::pair<RegistryRoot, std::string>;  // root and lower-cased path

    static KeyId key_id(RegistryRoot root, std::string_view path);
    Key& make_key(const KeyId& id);
    // An armed failure of `operation` on the key as the caller named it (and on one of its values).
    std::optional<std::uint32_t> fault(FaultKey operation, std::string_view path,
                                       std::optional<std::string_view> value_name = std::nullopt);

    Faults& faults_;
    mutable std::mutex mutex_;
    std::map<KeyId, Key> keys_;
};

}  // namespace ostrelle::platform::sim
