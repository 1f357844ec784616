// The simulated machine's process table: processes with image paths, which tests start, end and
// make misbehave. Termination can take a while; waits run on the given clock, so a ManualClock
// drives them.
//
// Fault keys (faults.h): the snapshot's steps, and per process id for the calls on one process:
//   faults().fail_next(SimProcesses::kSnapshot, errors::kAccessDenied);
//   faults().fail_always(SimProcesses::kSnapshotNext.on("2"), 1234);   // the third next() of each snapshot
//   faults().fail_always(SimProcesses::kOpen.on("350"), errors::kAccessDenied);
//   faults().fail_always(SimProcesses::kTerminate.on("330"), errors::kAccessDenied);   // refused
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/processes.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

struct OpenCall {
    std::uint32_t pid = 0;
    std::uint32_t access = 0;
};

class SimProcesses final : public Processes {
public:
    static constexpr FaultKey kSnapshot{"processes.snapshot"};
    static constexpr FaultKey kSnapshotFirst{"processes.snapshot_first"};
    // Subject: the index of the next() call in its snapshot, from 0.
    static constexpr FaultKey kSnapshotNext{"processes.snapshot_next"};
    // Subject of these: the process id.
    static constexpr FaultKey kOpen{"processes.open"};
    static constexpr FaultKey kImagePath{"processes.image_path"};
    static constexpr FaultKey kTerminate{"processes.terminate"};
    static constexpr FaultKey kWait{"processes.wait"};

    static constexpr std::uint32_t kDefaultProcessId = 4242;

    SimProcesses(base::Clock& clock, Faults& faults, std::uint32_t current_pid = kDefaultProcessId);
    ~SimProcesses() override;

    SystemResult<std::unique_ptr<ProcessSnapshot>> snapshot() override;
    SystemResult<std::unique_ptr<ProcessHandle>> open(std::uint32_t pid, std::uint32_t access) override;
    std::uint32_t current_process_id() const override { return current_pid_; }

    // Starts a process; the snapshot lists processes in the order they were started. The program's
    // own process is in the table from the start, at `own_image_path`.
    void start(std::uint32_t pid, std::string image_path);
    void set_own_image_path(std::string image_path);
    // The process ends by itself with `exit_code`.
    void end(std::uint32_t pid, std::uint32_t exit_code = 0);
    bool running(std::uint32_t pid) const;
    // The exit code a terminate call gave the process with this id, if one did.
    std::optional<std::uint32_t> terminated_with(std::uint32_t pid) const;

    // Termination of a running process takes effect only `delay` later on the clock
    // (base::Duration::max(): the process never ends).
    void delay_exit(std::uint32_t pid, base::Duration delay);

    // Called at the start of every open(), outside the table's lock, so a test can change the
    // table between a snapshot and the calls that follow it.
    void on_open(std::function<void(const OpenCall&)> hook);
    std::vector<OpenCall> opens() const;

private:
    struct Process;
    class Handle;
    class Snapshot;

    std::shared_ptr<Process> find_running(std::uint32_t pid) const;
    bool ended(const Process& p) const;

    std::optional<std::uint32_t> fault(FaultKey operation, std::uint32_t pid);

    base::Clock& clock_;
    Faults& faults_;
    const std::uint32_t current_pid_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Process>> table_;
    std::function<void(const OpenCall&)> open_hook_;
    std::vector<OpenCall> opens_;
};

}  // namespace ostrelle::platform::sim
