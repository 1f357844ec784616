// The Windows kernel headers for the image's own C++ files (kplat_nt.cpp, entry_nt.cpp): ntifs.h
// for the process, token and attach routines, then the driver's declarations.
#pragma once

#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntifs.h>
#undef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#undef __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include "nt/ddk_types.h"

// Documented MmMapLockedPagesSpecifyCache priority flag (Windows 8 and later), absent from the
// mingw-w64 headers.
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
