/*
 * Keeps a table of simulated processes whose ending is a point in time on the clock, not a flag
 * that something has to set later. start() appends to the table, snapshot() copies out what is
 * running, and open() gives a handle that shares ownership of one entry. Terminating through a
 * handle or calling end() sets the exit time, and waits watch for the clock to reach it. One mutex
 * guards the table and the entries, and changed_ wakes waiters after a change. Snapshots and
 * handles refer back to their owner, so it must outlive them.
 */
#include "platform/sim/sim_processes.h"

#include <algorithm>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

struct SimProcesses::Process {
    std::uint32_t pid = 0;
    std::string image_path;
    base::Duration exit_delay{0};
    // Unset while no end is planned. A time still ahead means terminated but running, and a time
    // reached means ended.
    std::optional<base::TimePoint> exit_at;
    std::uint32_t exit_code = 0;
    std::optional<std::uint32_t> terminated_with;
};

namespace {

// Cuts after the last separator of either kind; a path without one is returned whole.
std::string file_name_of(const std::string& path) {
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

using errors::failure;

}  // namespace

// Walks a list fixed when the snapshot was taken, so processes started or ended later do not alter
// it.
class SimProcesses::Snapshot final : public ProcessSnapshot {
public:
    Snapshot(SimProcesses& owner, std::vector<ProcessEntry> entries) : owner_(owner), entries_(std::move(entries)) {}

    SystemResult<ProcessEntry> first() override {
        if (auto code = owner_.faults_.take(kSnapshotFirst)) return failure(*code);
        position_ = 0;
        nexts_ = 0;
        return current();
    }

    SystemResult<ProcessEntry> next() override {
        // The call index advances even when the call fails, while position_ moves only on success.
        // If call 0 is refused, call 1 returns entry 1, the one call 0 would have given.
        if (auto code = owner_.faults_.take(kSnapshotNext, std::to_string(nexts_++))) return failure(*code);
        ++position_;
        return current();
    }

private:
    SystemResult<ProcessEntry> current() const {
        if (position_ >= entries_.size()) return failure(win_error::no_more_files);
        return entries_[position_];
    }

    SimProcesses& owner_;
    std::vector<ProcessEntry> entries_;
    std::size_t position_ = 0;
    std::size_t nexts_ = 0;
};

// Bound to one process object rather than to a pid, so it still refers to the old process after
// the pid is started again. The access bits are fixed at opening and checked on each call, after
// any armed fault.
class SimProcesses::Handle final : public ProcessHandle {
public:
    Handle(SimProcesses& owner, std::shared_ptr<Process> process, std::uint32_t access)
        : owner_(owner), process_(std::move(process)), access_(access) {}

    SystemResult<std::string> image_path() const override {
        if (auto code = owner_.fault(kImagePath, process_->pid)) return failure(*code);
        std::lock_guard<std::mutex> g(owner_.mutex_);
        if ((access_ & ProcessQueryLimited) == 0) return failure(win_error::access_denied);
        return process_->image_path;
    }

    SystemStatus terminate(std::uint32_t exit_code) override {
        if (auto code = owner_.fault(kTerminate, process_->pid)) return failure(*code);
        std::lock_guard<std::mutex> g(owner_.mutex_);
        if ((access_ & ProcessTerminate) == 0) return failure(win_error::access_denied);
        // Windows refuses to terminate a process that has already ended.
        if (owner_.ended(*process_)) return failure(win_error::access_denied);
        // Only the first terminate counts. With a 500 ms delay, terminate(1) at 0 and terminate(2)
        // at 200 both succeed, but the process ends at 500 with code 1.
        if (!process_->exit_at) {
            process_->terminated_with = exit_code;
            process_->exit_code = exit_code;
            process_->exit_at = owner_.clock_.deadline_after(process_->exit_delay);
        }
        owner_.changed_.notify_all();
        return {};
    }

    SystemResult<ProcessWait> wait(std::chrono::milliseconds timeout) override {
        if (auto code = owner_.fault(kWait, process_->pid)) return failure(*code);
        std::unique_lock<std::mutex> lock(owner_.mutex_);
        if ((access_ & ProcessSynchronize) == 0) return failure(win_error::access_denied);
        // The condition is the exit time itself, so a terminate whose delay is longer than the
        // timeout still gives TimedOut.
        const bool done =
            owner_.clock_.wait_for(lock, owner_.changed_, timeout, [&] { return owner_.ended(*process_); });
        return done ? ProcessWait::Signalled : ProcessWait::TimedOut;
    }

private:
    SimProcesses& owner_;
    std::shared_ptr<Process> process_;
    std::uint32_t access_;
};

SimProcesses::SimProcesses(base::Clock& clock, Faults& faults, std::uint32_t current_pid)
    : clock_(clock), faults_(faults), current_pid_(current_pid) {
    start(current_pid, "C:\\Program Files\\Ostrelle\\ostrelle.exe");
}

SimProcesses::~SimProcesses() = default;

std::optional<std::uint32_t> SimProcesses::fault(FaultKey operation, std::uint32_t pid) {
    return faults_.take(operation, std::to_string(pid));
}

bool SimProcesses::ended(const Process& p) const {
    return p.exit_at && clock_.now() >= *p.exit_at;
}

// Ended processes stay in the table, so a pid can occur several times; the search runs from the
// newest and skips those that have ended. The caller must hold mutex_.
std::shared_ptr<SimProcesses::Process> SimProcesses::find_running(std::uint32_t pid) const {
    for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
        if ((*it)->pid == pid && !ended(**it)) return *it;
    }
    return nullptr;
}

SystemResult<std::unique_ptr<ProcessSnapshot>> SimProcesses::snapshot() {
    if (auto code = faults_.take(kSnapshot)) return failure(*code);
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<ProcessEntry> entries;
    // The system idle process, which every Windows snapshot starts with.
    entries.push_back(ProcessEntry{0, "[System Process]"});
    for (const auto& p : table_) {
        if (!ended(*p)) entries.push_back(ProcessEntry{p->pid, file_name_of(p->image_path)});
    }
    return std::make_unique<Snapshot>(*this, std::move(entries));
}

SystemResult<std::unique_ptr<ProcessHandle>> SimProcesses::open(std::uint32_t pid, std::uint32_t access) {
    const OpenCall call{pid, access};
    std::function<void(const OpenCall&)> hook;
    {
        std::lock_guard<std::mutex> g(mutex_);
        opens_.push_back(call);
        // The hook is copied so that it runs without the lock and may itself call start(), end()
        // or on_open().
        hook = open_hook_;
    }
    if (hook) hook(call);

    if (auto code = fault(kOpen, pid)) return failure(*code);
    std::lock_guard<std::mutex> g(mutex_);
    // Looked up only after the hook has run, so a process the hook ended is no longer found here.
    auto process = find_running(pid);
    if (!process) return failure(win_error::invalid_parameter);
    return std::make_unique<Handle>(*this, std::move(process), access);
}

void SimProcesses::start(std::uint32_t pid, std::string image_path) {
    std::lock_guard<std::mutex> g(mutex_);
    auto p = std::make_shared<Process>();
    p->pid = pid;
    p->image_path = std::move(image_path);
    // A pid is only ever held by one running process: starting again replaces the old holder.
    if (auto old = find_running(pid)) old->exit_at = clock_.now();
    // Must follow the lookup above, which searches from the back and would otherwise find the new
    // process and end it.
    table_.push_back(std::move(p));
    changed_.notify_all();
}

void SimProcesses::set_own_image_path(std::string image_path) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto own = find_running(current_pid_)) own->image_path = std::move(image_path);
}

void SimProcesses::end(std::uint32_t pid, std::uint32_t exit_code) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto p = find_running(pid)) {
        // Also cuts short a delayed termination that is still pending, replacing its exit time and
        // code.
        p->exit_at = clock_.now();
        p->exit_code = exit_code;
    }
    changed_.notify_all();
}

bool SimProcesses::running(std::uint32_t pid) const {
    std::lock_guard<std::mutex> g(mutex_);
    return find_running(pid) != nullptr;
}

std::optional<std::uint32_t> SimProcesses::terminated_with(std::uint32_t pid) const {
    std::lock_guard<std::mutex> g(mutex_);
    // Ended processes are searched too, and entries without a terminate code are passed over. A
    // pid terminated with 1 and then started again still reports 1.
    for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
        if ((*it)->pid == pid && (*it)->terminated_with) return (*it)->terminated_with;
    }
    return std::nullopt;
}

void SimProcesses::delay_exit(std::uint32_t pid, base::Duration delay) {
    std::lock_guard<std::mutex> g(mutex_);
    // terminate() reads the delay when it sets the exit time, so this must come first; a later
    // call does not move that time. A pid that is not running is ignored, and a restarted one
    // begins with no delay.
    if (auto p = find_running(pid)) p->exit_delay = delay;
}

void SimProcesses::on_open(std::function<void(const OpenCall&)> hook) {
    std::lock_guard<std::mutex> g(mutex_);
    open_hook_ = std::move(hook);
}

std::vector<OpenCall> SimProcesses::opens() const {
    std::lock_guard<std::mutex> g(mutex_);
    return opens_;
}

}  // namespace ostrelle::platform::sim
