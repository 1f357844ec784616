// The Windows kernel, kernel-streaming and port class types the driver is written against. Kernel
// types come from the mingw-w64 DDK in the image and from the project's own declarations (same
// names) on Linux; both builds then add the shared kernel-streaming and port class ones (decls/).
#pragma once

#if defined(LUMADUCT_NT)
#include "nt/ddk_types.h"
#else
#include "decls/ddk_linux.h"
#endif
