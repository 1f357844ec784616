// The system's registry (advapi32).
#pragma once

#include "platform/registry.h"

namespace ostrelle::platform::win32 {

// Entry point to the registry: open_key needs an existing key, create_key makes a missing one, and
// both hand the caller sole ownership of the key object.
class Win32Registry final : public Registry {
public:
    SystemResult<std::unique_ptr<RegistryKey>> open_key(RegistryRoot root, std::string_view path,
                                                        std::uint32_t access) override;
    SystemResult<std::unique_ptr<RegistryKey>> create_key(RegistryRoot root, std::string_view path,
                                                          std::uint32_t access) override;
};

}  // namespace ostrelle::platform::win32
