// The driver's support library: the core's (core/support.h) started once at driver entry over
// the kernel pool. It holds the system version read then, and every allocation of the driver,
// and every pool and mapping decision, goes through it.
#pragma once

#include "core/support.h"
#include "driver/kplat.h"

namespace lumaduct::driver {

// Reads the system version and the performance-counter frequency once and starts the library;
// false when it cannot start. Idempotent, as the library is.
bool support_library_start();
// Runs the library's exit callbacks and frees its list.
void support_library_stop();

core::SupportLibrary& support_library();

// Major x 256 + minor, as read at start.
ULONG system_version();
// The pool of every driver allocation (flags 0), and of the kernel layer's objects.
core::PoolType object_pool();
// Mappings are no-execute from Windows 8 on.
bool mappings_no_execute();

void* pool_allocate(SIZE_T bytes);
void pool_free(void* memory);

}  // namespace lumaduct::driver
