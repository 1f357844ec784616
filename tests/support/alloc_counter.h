// Counts the heap allocations the calling thread makes while a counter is open, through a
// replacement of the global operator new. Real-time paths assert zero with it.
#pragma once

#include <cstddef>

namespace ostrelle::testing {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations on this thread since the counter opened.
    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
    std::size_t* outer_ = nullptr;
};

}  // namespace ostrelle::testing
