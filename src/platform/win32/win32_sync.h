// Events, waitable timers and WaitForMultipleObjects. Time-outs are real time: the Clock of the
// Windows platform is the steady clock.
#pragma once

#include "platform/sync.h"

namespace ostrelle::platform::win32 {

class Win32Sync final : public Sync {
public:
    SystemResult<std::shared_ptr<Event>> create_event(bool manual_reset, bool initially_set) override;
    SystemResult<std::shared_ptr<WaitableTimer>> create_waitable_timer(bool high_resolution) override;
    WaitOutcome wait_any(std::span<Waitable* const> handles, std::optional<base::Duration> timeout) override;
};

}  // namespace ostrelle::platform::win32
