/*
 * Keeps a list of thread registrations under a mutex and answers queries from it. Registering
 * appends an active entry with a new handle and the caller's thread id; reverting only clears that
 * entry's active flag, so the list keeps the history that registrations() copies out. Both calls
 * take an armed fault before they touch the list.
 */
#include "platform/sim/sim_mmcss.h"

#include <algorithm>
#include <array>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

// The tasks a default installation defines under the multimedia system profile.
constexpr std::array<std::u16string_view, 7> kKnownTasks = {
    u"Audio", u"Capture", u"Distribution", u"Games", u"Playback", u"Pro Audio", u"Window Manager",
};

std::atomic<std::uint32_t> next_thread_id{0x100};

}  // namespace

SimMmcss::SimMmcss(Faults& faults, bool available) : faults_(faults), available_(available) {}

std::uint32_t SimMmcss::current_thread_id() {
    // Each thread draws its id on its first call and keeps it: 0x100 for the first thread to ask,
    // 0x104 for the next. Relaxed order is enough because the counter guards no other data.
    thread_local const std::uint32_t id = next_thread_id.fetch_add(4, std::memory_order_relaxed);
    return id;
}

SystemResult<MmcssHandle> SimMmcss::set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) {
    if (auto code = faults_.take(kSet)) return errors::failure(*code);
    if (!available()) return errors::failure(errors::kServiceNotActive);
    const auto known = std::find(kKnownTasks.begin(), kKnownTasks.end(), task);
    if (known == kKnownTasks.end()) return errors::failure(errors::kInvalidTaskName);

    std::lock_guard<std::mutex> g(mutex_);
    const MmcssHandle handle = next_handle_;
    next_handle_ += 0x10;
    registrations_.push_back(Registration{handle, std::u16string(task), current_thread_id(), true});
    // The 1-based position in kKnownTasks, so "Pro Audio" at index 5 gives 6. The failure returns
    // above leave the caller's value untouched.
    task_index = static_cast<std::uint32_t>(known - kKnownTasks.begin()) + 1;
    return handle;
}

SystemStatus SimMmcss::revert_thread_characteristics(MmcssHandle handle) {
    if (auto code = faults_.take(kRevert)) return errors::failure(*code);
    const std::uint32_t thread = current_thread_id();
    std::lock_guard<std::mutex> g(mutex_);
    // A handle is only good on the thread that registered it.
    auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        // Requiring an active entry makes a second revert of the same handle fail with
        // kInvalidHandle.
        return r.handle == handle && r.active && r.thread_id == thread;
    });
    if (it == registrations_.end()) return errors::failure(errors::kInvalidHandle);
    it->active = false;
    return {};
}

std::vector<SimMmcss::Registration> SimMmcss::registrations() const {
    std::lock_guard<std::mutex> g(mutex_);
    return registrations_;
}

std::size_t SimMmcss::active_registrations(std::uint32_t thread_id) const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                                  [&](const auto& r) { return r.active && r.thread_id == thread_id; }));
}

}  // namespace ostrelle::platform::sim
