// The process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::platform {

class Environment {
public:
    virtual ~Environment() = default;
    // The value of a variable as UTF-8, or nothing when it is unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

}  // namespace ostrelle::platform
