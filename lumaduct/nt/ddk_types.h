// The kernel, kernel-streaming and port class declarations of the Windows image. Kernel types
// come from the mingw-w64 DDK (ntddk.h); the kernel-streaming, audio and port class ones, which
// its headers do not offer in a form C++ kernel code can use, are the declarations both builds
// share (decls/ks.h, decls/port_class.h).
#pragma once

// wdm.h defines these two intrinsics again after the compiler's own intrin-impl.h has; in C++ the
// second definition is an error, so the first one is declared to be there already.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#undef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#undef __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include "decls/ks.h"
#include "decls/port_class.h"

// Freestanding C++ headers the driver relies on, as the Linux declarations provide them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

// The kernel layer's opaque objects (driver/kplat.h); a kernel event and an MDL are handed over
// by the port class library in the kernel's own types and converted by kplat.
namespace lumaduct::kplat {
struct Event;
struct Pages;
struct Process;
}  // namespace lumaduct::kplat
