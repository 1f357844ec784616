/*
 * Stores the registry as a map from root and normalised path to a list of values. open_key() and
 * create_key() hand out handles that keep the key's id and look it up again on every operation,
 * while put(), get(), add_key() and has_key() reach the same map directly, without faults or
 * access checks. One mutex guards it all, and the handles lock it too, so the registry must
 * outlive them. The private helpers do not lock and expect the caller to hold it.
 */
#include "platform/sim/sim_registry.h"

#include <algorithm>

#include "base/unicode_text.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

// Keeps the caller's letter case and returns a view into the same text, valid only as long as that
// text is.
std::string_view trimmed_path(std::string_view path) {
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    return path;
}

using errors::failure;

}  // namespace

class SimRegistryKey final : public RegistryKey {
public:
    // The path is copied into a string because the view passed in may not outlive the call; it is
    // kept only to name the key to the faults.
    SimRegistryKey(SimRegistry& registry, SimRegistry::KeyId id, std::string_view path, std::uint32_t access)
        : registry_(registry), id_(std::move(id)), path_(path), access_(access) {}

    SystemResult<RegistryValue> query_value(std::string_view name) const override {
        std::lock_guard<std::mutex> g(registry_.mutex_);
        // The checks run in a fixed order: armed fault, access, key, value. An armed fault
        // therefore shows even on a handle without read access or for a value that does not exist.
        if (auto code = registry_.fault(SimRegistry::kQueryValue, path_, name)) return failure(*code);
        if ((access_ & RegistryRead) == 0) return failure(win_error::access_denied);
        const SimRegistry::Key* key = find_key();
        if (key == nullptr) return failure(errors::kKeyDeleted);
        for (const RegistryEntry& e : key->values) {
            if (same_name(e.name, name)) return e.value;
        }
        return failure(win_error::file_not_found);
    }

    SystemStatus set_value(std::string_view name, const RegistryValue& value) override {
        std::lock_guard<std::mutex> g(registry_.mutex_);
        if (auto code = registry_.fault(SimRegistry::kSetValue, path_, name)) return failure(*code);
        if ((access_ & RegistryWrite) == 0) return failure(win_error::access_denied);
        SimRegistry::Key* key = find_key();
        if (key == nullptr) return failure(errors::kKeyDeleted);
        for (RegistryEntry& e : key->values) {
            if (same_name(e.name, name)) {
                // Only the data changes: the entry keeps its place and the spelling of the name it
                // was first written with.
                e.value = value;
                return {};
            }
        }
        key->values.push_back(RegistryEntry{std::string(name), value});
        return {};
    }

    SystemStatus delete_value(std::string_view name) override {
        std::lock_guard<std::mutex> g(registry_.mutex_);
        if (auto code = registry_.fault(SimRegistry::kDeleteValue, path_, name)) return failure(*code);
        if ((access_ & RegistryWrite) == 0) return failure(win_error::access_denied);
        SimRegistry::Key* key = find_key();
        if (key == nullptr) return failure(errors::kKeyDeleted);
        const auto it = std::find_if(key->values.begin(), key->values.end(),
                                     [&](const RegistryEntry& e) { return same_name(e.name, name); });
        if (it == key->values.end()) return failure(win_error::file_not_found);
        // Erasing keeps the order of the others, and a value written again afterwards goes to the
        // end.
        key->values.erase(it);
        return {};
    }

    SystemResult<std::vector<RegistryEntry>> values() const override {
        std::lock_guard<std::mutex> g(registry_.mutex_);
        if (auto code = registry_.fault(SimRegistry::kEnumValues, path_)) return failure(*code);
        if ((access_ & RegistryRead) == 0) return failure(win_error::access_denied);
        const SimRegistry::Key* key = find_key();
        if (key == nullptr) return failure(errors::kKeyDeleted);
        return key->values;
    }

private:
    // The pointer leads into the map, so it may be used only while the caller holds the registry's
    // mutex. Null means the key is gone, which callers report as kKeyDeleted.
    SimRegistry::Key* find_key() const {
        const auto it = registry_.keys_.find(id_);
        return it == registry_.keys_.end() ? nullptr : &it->second;
    }

    SimRegistry& registry_;
    SimRegistry::KeyId id_;
    std::string path_;
    std::uint32_t access_;
};

SimRegistry::KeyId SimRegistry::key_id(RegistryRoot root, std::string_view path) {
    // Lower case and no trailing separators make different spellings one id, so "Software\A\" and
    // "software\a" are the same key. Separators at the front or doubled inside are kept and give a
    // different id.
    std::string p = base::to_lower_ascii(path);
    while (!p.empty() && p.back() == '\\') p.pop_back();
    return {root, std::move(p)};
}

SimRegistry::Key& SimRegistry::make_key(const KeyId& id) {
    // Every parent exists too, as RegCreateKeyExW makes them.
    for (std::size_t pos = id.second.find('\\'); pos != std::string::npos; pos = id.second.find('\\', pos + 1)) {
        // For "software\a\b" this adds "software" and then "software\a"; the full path follows
        // below. try_emplace leaves an existing parent and its values untouched.
        keys_.try_emplace(KeyId{id.first, id.second.substr(0, pos)});
    }
    return keys_[id];
}

std::optional<std::uint32_t> SimRegistry::fault(FaultKey operation, std::string_view path,
                                                std::optional<std::string_view> value_name) {
    const std::string_view key = trimmed_path(path);
    if (!value_name) return faults_.take(operation, {key}, true);
    const std::string value = std::string(key) + '\\' + std::string(*value_name);
    // A value operation offers two subjects, so a fault armed on the key also reaches its values.
    // Value Y under "Software\X\" gives "Software\X\Y" and "Software\X".
    return faults_.take(operation, {value, key}, true);
}

SystemResult<std::unique_ptr<RegistryKey>> SimRegistry::open_key(RegistryRoot root, std::string_view path,
                                                                 std::uint32_t access) {
    std::lock_guard<std::mutex> g(mutex_);
    // Asked before the lookup, so an armed failure is reported even for a key that does not exist.
    if (auto code = fault(kOpenKey, path)) return failure(*code);
    KeyId id = key_id(root, path);
    if (keys_.find(id) == keys_.end()) return failure(win_error::file_not_found);
    return std::make_unique<SimRegistryKey>(*this, std::move(id), trimmed_path(path), access);
}

SystemResult<std::unique_ptr<RegistryKey>> SimRegistry::create_key(RegistryRoot root, std::string_view path,
                                                                   std::uint32_t access) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto code = fault(kCreateKey, path)) return failure(*code);
    KeyId id = key_id(root, path);
    // An existing key is kept with its values, so creating it again acts as opening it. This must
    // come before id is moved into the handle.
    make_key(id);
    return std::make_unique<SimRegistryKey>(*this, std::move(id), trimmed_path(path), access);
}

void SimRegistry::put(RegistryRoot root, std::string_view path, std::string_view name, RegistryValue value) {
    std::lock_guard<std::mutex> g(mutex_);
    Key& key = make_key(key_id(root, path));
    for (RegistryEntry& e : key.values) {
        if (same_name(e.name, name)) {
            e.value = std::move(value);
            return;
        }
    }
    key.values.push_back(RegistryEntry{std::string(name), std::move(value)});
}

std::optional<RegistryValue> SimRegistry::get(RegistryRoot root, std::string_view path, std::string_view name) const {
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = keys_.find(key_id(root, path));
    // A missing key and a missing value both give an empty result; has_key() tells them apart.
    if (it == keys_.end()) return std::nullopt;
    for (const RegistryEntry& e : it->second.values) {
        if (same_name(e.name, name)) return e.value;
    }
    return std::nullopt;
}

void SimRegistry::add_key(RegistryRoot root, std::string_view path) {
    std::lock_guard<std::mutex> g(mutex_);
    make_key(key_id(root, path));
}

bool SimRegistry::has_key(RegistryRoot root, std::string_view path) const {
    std::lock_guard<std::mutex> g(mutex_);
    // Also true for parents that were made only because a deeper key was added.
    return keys_.find(key_id(root, path)) != keys_.end();
}

}  // namespace ostrelle::platform::sim
