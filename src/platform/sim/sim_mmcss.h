// MMCSS of the simulated machine: the service can be running or not, and every registration is
// kept per thread so that tests see who registered and who reverted.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mmcss.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimMmcss final : public Mmcss {
public:
    // Fault keys (see faults.h). A failed registration registers nothing; a failed revert leaves
    // the registration in place.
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

    std::vector<Registration> registrations() const;
    // Registrations of `thread_id` not yet reverted.
    std::size_t active_registrations(std::uint32_t thread_id) const;

    SystemResult<MmcssHandle> set_thread_characteristics(std::u16string_view task, std::uint32_t& task_index) override;
    SystemStatus revert_thread_characteristics(MmcssHandle handle) override;
    // The simulated machine's id of the calling thread: small, unique per thread, never 0.
    std::uint32_t current_thread_id() override;

private:
    Faults& faults_;
    std::atomic<bool> available_;
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
    MmcssHandle next_handle_ = 0x1000;
};

}  // namespace ostrelle::platform::sim
