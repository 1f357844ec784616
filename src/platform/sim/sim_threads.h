// Threads of the simulated machine: real threads of the host, whose start can be refused.
#pragma once

#include "platform/sim/faults.h"
#include "platform/threads.h"

namespace ostrelle::platform::sim {

class SimThreads final : public Threads {
public:
    // Fault key (see faults.h); the subject is the thread's name. A refused start runs nothing.
    static constexpr FaultKey kSpawn{"threads.spawn"};

    explicit SimThreads(Faults& faults) : faults_(faults) {}

    SystemResult<base::JoinHandle> spawn(std::string name, std::function<void()> body,
                                         base::ThreadOptions options = {}) override;

private:
    Faults& faults_;
};

}  // namespace ostrelle::platform::sim
