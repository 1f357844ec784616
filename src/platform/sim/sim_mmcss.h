// MMCSS of the simulated machine: the service can be running or not, and every registration is
// kept per thread so that tests see who registered and who reverted.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/mmcss.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimMmcss final : public Mmcss {
public:
    // Fault keys (see faults.h). A failed registration returns the failure handle and sets the
    // calling thread's last error; a failed revert leaves the registration in place.
    static constexpr FaultKey kSet{"mmcss.set"};
    static constexpr FaultKey kRevert{"mmcss.revert"};

    struct Registration {
        MmcssHandle handle = kNullMmcssHandle;
        std::u16string task;
        std::uint32_t thread_id = 0;
        bool active = true;  // false once reverted
    };

    SimMmcss(Faults& faults, bool available);

    // A stopped service refuses every registration.
    void set_available(bool available) { available_.store(available); }
    bool available() const { return available_.load(); }
    // What a refused registration returns: the null handle (the default) or the invalid-handle value.
    void set_failure_handle(MmcssHandle handle) { failure_handle_.store(handle); }

    std::vector<Registration> registrations() const;
    // Registrations of `thread_id` not yet reverted.
    std::size_t active_registrations(std::uint32_t thread_id) const;
    std::uint32_t last_error(std::uint32_t thread_id) const;

    MmcssHandle set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) override;
    bool revert_thread_characteristics(MmcssHandle handle) override;
    std::string last_error_text() override;
    // The simulated machine's id of the calling thread: small, unique per thread, never 0.
    std::uint32_t current_thread_id() override;

private:
    MmcssHandle fail(std::uint32_t code);
    void set_last_error(std::uint32_t code);

    Faults& faults_;
    std::atomic<bool> available_;
    std::atomic<MmcssHandle> failure_handle_{kNullMmcssHandle};
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::map<std::uint32_t, std::uint32_t> last_errors_;
    MmcssHandle next_handle_ = 0x1000;
};

}  // namespace ostrelle::platform::sim
