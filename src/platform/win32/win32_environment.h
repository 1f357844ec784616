// The process environment through GetEnvironmentVariableW, as UTF-8.
#pragma once

#include "platform/environment.h"

namespace ostrelle::platform::win32 {

class Win32Environment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
};

}  // namespace ostrelle::platform::win32
