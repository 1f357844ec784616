// The Windows kernel, kernel-streaming and port class types the driver is written against. Kernel
// types come from the mingw-w64 DDK in the image and from the project's own declarations (same
// names) on Linux; both builds then add the shared kernel-streaming and port class ones (decls/).
#pragma once

#if defined(LUMADUCT_NT)
#include "nt/ddk_types.h"
#define LUMADUCT_TEXT(s) L##s
#else
#include "sim/ddk_decls.h"
#define LUMADUCT_TEXT(s) u##s
#endif
