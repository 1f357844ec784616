// The registry, shaped as Windows has it: keys under a predefined root, named values holding a type
// and raw bytes. Key and value names are UTF-8 here and compared without regard to case.
// Implementations: sim/sim_registry (in memory) and win32/win32_registry (the system's registry).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.h"

namespace ostrelle::platform {

enum class RegistryRoot { CurrentUser, LocalMachine };

// Access rights for an open key, combined with |.
enum RegistryAccess : std::uint32_t {
    RegistryRead = 1,    // KEY_READ
    RegistryWrite = 2,   // KEY_WRITE
    Registry64View = 4,  // KEY_WOW64_64KEY
};

// The value types by their Windows numbers. A value read from the system may carry any other
// number (REG_NONE, REG_QWORD, ...); the enumeration names only the ones the program writes.
enum class RegistryType : std::uint32_t {
    None = 0,
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD
    MultiString = 7,   // REG_MULTI_SZ
};

struct RegistryValue {
    RegistryType type = RegistryType::None;
    std::vector<std::uint8_t> data;

    // UTF-16LE text with its terminating NUL, as RegSetValueExW expects a string to be stored.
    static RegistryValue string(std::string_view utf8, RegistryType type = RegistryType::String);
    // Each string NUL-terminated, then one more NUL.
    static RegistryValue multi_string(const std::vector<std::string>& utf8_strings);
    static RegistryValue dword(std::uint32_t value);
    static RegistryValue binary(std::vector<std::uint8_t> bytes);

    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The text of a string-typed value (REG_SZ, REG_EXPAND_SZ unexpanded, REG_MULTI_SZ with its
// strings joined by line feeds), decoded from UTF-16LE with invalid units replaced by U+FFFD and
// all trailing NULs removed. Nothing for a value of any other type.
std::optional<std::string> registry_text(const RegistryValue& value);

struct RegistryEntry {
    std::string name;
    RegistryValue value;
};

// An open key; destroying it closes it.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // RegQueryValueExW: the whole value whatever its length. Not found: win_error::file_not_found.
    virtual SystemResult<RegistryValue> query_value(std::string_view name) const = 0;
    // RegSetValueExW.
    virtual SystemStatus set_value(std::string_view name, const RegistryValue& value) = 0;
    // RegDeleteValueW. Not found: win_error::file_not_found.
    virtual SystemStatus delete_value(std::string_view name) = 0;
    // RegEnumValueW over every value, in the key's own order.
    virtual SystemResult<std::vector<RegistryEntry>> values() const = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // RegOpenKeyExW. A missing key fails with win_error::file_not_found.
    virtual SystemResult<std::unique_ptr<RegistryKey>> open_key(RegistryRoot root, std::string_view path,
                                                                std::uint32_t access) = 0;
    // RegCreateKeyExW: opens the key, creating it and any missing parents.
    virtual SystemResult<std::unique_ptr<RegistryKey>> create_key(RegistryRoot root, std::string_view path,
                                                                  std::uint32_t access) = 0;
};

}  // namespace ostrelle::platform
