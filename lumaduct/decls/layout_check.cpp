// The documented x64 and 32-bit x86 layouts of the port class structures the port class library
// reads, as each build sees them (after the mingw-w64 kernel headers in the images, after
// decls/ddk_linux.h on Linux). The kernel-streaming structures inside them are the core's, whose layouts
// core/layout_check.cpp pins and nt/layout_check_nt.cpp compares with the toolchain's headers.
// No code.
#include <cstddef>

#include "driver/ktypes.h"

// The 64-bit figure first, the 32-bit x86 one second.
#define BY_WIDTH(x64, x86) (sizeof(void*) == 8 ? (x64) : (x86))

static_assert(sizeof(PCPROPERTY_REQUEST) == BY_WIDTH(72, 40) &&
                  offsetof(PCPROPERTY_REQUEST, Value) == BY_WIDTH(56, 32) &&
                  offsetof(PCPROPERTY_REQUEST, Irp) == BY_WIDTH(64, 36),
              "PCPROPERTY_REQUEST layout");
static_assert(sizeof(PCEVENT_REQUEST) == BY_WIDTH(56, 28) && offsetof(PCEVENT_REQUEST, Verb) == BY_WIDTH(40, 20),
              "PCEVENT_REQUEST layout");
static_assert(sizeof(PCPROPERTY_ITEM) == BY_WIDTH(24, 16) && sizeof(PCEVENT_ITEM) == BY_WIDTH(24, 16),
              "PCPROPERTY_ITEM and PCEVENT_ITEM layout");
static_assert(sizeof(PCAUTOMATION_TABLE) == BY_WIDTH(56, 40), "PCAUTOMATION_TABLE layout");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == BY_WIDTH(80, 48) &&
                  offsetof(PCFILTER_DESCRIPTOR, Categories) == BY_WIDTH(72, 44),
              "PCFILTER_DESCRIPTOR layout");
static_assert(sizeof(PCPIN_DESCRIPTOR) == BY_WIDTH(112, 64) &&
                  offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == BY_WIDTH(24, 16),
              "PCPIN_DESCRIPTOR layout");
static_assert(sizeof(PCNODE_DESCRIPTOR) == BY_WIDTH(32, 16) && sizeof(PCCONNECTION_DESCRIPTOR) == 16,
              "PCNODE_DESCRIPTOR layout");

#undef BY_WIDTH
