// Threads of the simulated machine: real threads of the host, whose start can be refused.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/sim/faults.h"
#include "platform/threads.h"

namespace ostrelle::platform::sim {

class SimThreads final : public Threads {
public:
    // Fault key (see faults.h); the subject is the thread's name. A refused start runs nothing.
    static constexpr FaultKey kSpawn{"threads.spawn"};

    explicit SimThreads(Faults& faults);

    SystemResult<platform::JoinHandle> spawn(std::string name, std::function<void()> body,
                                             platform::ThreadOptions options = {}) override;

    // Threads this machine started whose body has not returned yet, detached ones too; an empty
    // name counts them all. A test waits for them to end before the machine goes.
    std::size_t running(std::string_view name = {}) const;
    // Waits (in real time, at most `limit`) until running(name) is 0.
    bool await_ended(std::string_view name = {}, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Running;

    Faults& faults_;
    std::shared_ptr<Running> running_;  // shared with the threads, which may outlive the machine
};

}  // namespace ostrelle::platform::sim
