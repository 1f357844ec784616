// Counts the allocations and frees the calling thread makes through the global operator new and
// delete (every form), so that a test or a benchmark can show that a path allocates nothing.
// Linking this library replaces the program's global operator new and delete with counting ones
// (on top of malloc and free); the counts are per thread, so other threads do not disturb them.
#pragma once

#include <cstddef>

namespace ostrelle::testing {

std::size_t allocations_on_this_thread();
std::size_t frees_on_this_thread();

// The calling thread's allocations and frees since construction.
class AllocationCount {
public:
    AllocationCount() : allocations_(allocations_on_this_thread()), frees_(frees_on_this_thread()) {}
    std::size_t allocations() const { return allocations_on_this_thread() - allocations_; }
    std::size_t frees() const { return frees_on_this_thread() - frees_; }

private:
    std::size_t allocations_;
    std::size_t frees_;
};

}  // namespace ostrelle::testing
