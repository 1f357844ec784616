// Sleep, the millisecond tick count and the performance counter.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrelle::setup {

class Timing {
public:
    virtual ~Timing() = default;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // GetTickCount: wraps after 2^32 ms.
    virtual std::uint32_t tick_count() = 0;
    // QueryPerformanceCounter, as time since an arbitrary start.
    virtual std::chrono::nanoseconds monotonic() = 0;
};

}  // namespace ostrelle::setup
