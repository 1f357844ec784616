// The Windows kernel, kernel-streaming and port class types the driver is written against. The
// Windows image takes them from the mingw-w64 DDK (with what it lacks declared in nt/); the Linux
// build takes the project's own declarations, which keep the same names.
#pragma once

#if defined(LUMADUCT_NT)
#include "nt/ddk_types.h"
#define LUMADUCT_TEXT(s) L##s
#else
#include "sim/ddk_decls.h"
#define LUMADUCT_TEXT(s) u##s
#endif
