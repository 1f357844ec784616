// Dynamic libraries of the simulated machine: real shared libraries of the Linux host, loaded with
// the host's loader, so that the Linux build runs real run-time dependencies.
#pragma once

#include "platform/dynlib.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimLibraries final : public DynamicLibraries {
public:
    // Fault keys (see faults.h); the subject is the path as given, or the symbol's name.
    static constexpr FaultKey kOpen{"dynlib.open"};
    static constexpr FaultKey kSymbol{"dynlib.symbol"};

    explicit SimLibraries(Faults& faults) : faults_(faults) {}

    SystemResult<std::shared_ptr<Library>> open(const std::filesystem::path& path) override;

private:
    Faults& faults_;
};

}  // namespace ostrelle::platform::sim
