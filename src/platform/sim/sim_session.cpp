/*
 * Derives a 32-bit millisecond tick count from the clock time since construction plus a stored
 * offset.
 */
#include "platform/sim/sim_session.h"

namespace ostrelle::platform::sim {

std::uint32_t SimSession::tick_count() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed) + data_.tick_offset);
}

void SimSession::set_tick_count(std::uint32_t value) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
    std::lock_guard lock(mutex_);
    // Unsigned wrap-around makes this work: setting 100 after 5000 ms stores 4294962396, and
    // adding 5000 reads 100.
    data_.tick_offset = static_cast<std::uint32_t>(value - static_cast<std::uint32_t>(elapsed));
}

}  // namespace ostrelle::platform::sim
