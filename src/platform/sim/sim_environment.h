// The simulated machine's process environment: a map the machine owns. Names compare without
// regard to ASCII case, as on Windows.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/environment.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

using EnvironmentMap = std::map<std::string, std::string, CaseInsensitiveLess>;

class SimEnvironment final : public Environment {
public:
    // Fault key (see faults.h); the subject is the variable's name. A failed read reads as unset.
    static constexpr FaultKey kGet{"environment.get"};

    SimEnvironment(Faults& faults, EnvironmentMap variables) : faults_(faults), variables_(std::move(variables)) {}

    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value);
    void unset(std::string_view name);

private:
    Faults& faults_;
    mutable std::mutex mutex_;
    EnvironmentMap variables_;
};

// The real process environment of the Linux host, for programs that seed their machine with it.
EnvironmentMap host_process_environment();

}  // namespace ostrelle::platform::sim
