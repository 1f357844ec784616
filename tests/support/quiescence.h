// Waits until no other thread of this process can run: every one is blocked (on the manual clock,
// a channel, a lock). A test that moves a manual clock then knows that whatever the last step
// woke has finished reacting, however long a busy machine took to schedule it. Linux builds only
// (it reads the threads' states from /proc).
#pragma once

#include <chrono>

namespace ostrelle::testing {

// True once every thread but the caller has been seen blocked in a few samples in a row; false
// when `limit` (real time) passed first, which only a thread that never blocks explains.
bool wait_until_quiet(std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace ostrelle::testing
