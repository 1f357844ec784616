// Counts the locks the calling thread takes (mutexes, read-write locks and spin locks, the tried
// ones included), so that a test can show that a path takes none. Linux builds: the test binary is
// linked with the C library's lock functions wrapped (the linker's --wrap), which counts every
// lock taken by code compiled into the binary, std::mutex and the kit's channels included; locks
// taken inside shared libraries (the C library's own) are not seen.
#pragma once

#include <cstddef>

namespace ostrelle::testing {

std::size_t locks_on_this_thread();

// The calling thread's locks since construction.
class LockCount {
public:
    LockCount() : start_(locks_on_this_thread()) {}
    std::size_t locks() const { return locks_on_this_thread() - start_; }

private:
    std::size_t start_;
};

}  // namespace ostrelle::testing
