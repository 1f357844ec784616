/* Structured exception handling the C++ image cannot express: user buffers of METHOD_NEITHER
 * requests are probed and copied, and MDLs are mapped into user space, inside __try so that a bad
 * address comes back as its exception status instead of a bug check. Compiled with clang
 * (-fms-extensions; --target=x86_64-w64-windows-gnu for x64, i686-pc-windows-msvc for 32-bit x86,
 * where only the MSVC target has __try), the only file that needs it.
 *
 * clang's SEH covers only the calls inside a __try, so every access to user memory happens in a
 * called routine: ProbeForRead/ProbeForWrite, and memcpy, which -ffreestanding keeps a call to
 * ntoskrnl's own instead of inlining it.
 *
 * The few kernel declarations are written here from the public documentation: the mingw-w64 DDK
 * headers do not compile for the MSVC target. */
#include "nt/seh_kernel.h"
// clang-format off
#include "nt/seh_probe.h"
// clang-format on

NTSTATUS lumaduct_seh_copy_from_user(void* kernel_destination, const void* user_source, SIZE_T bytes) {
    NTSTATUS status = STATUS_SUCCESS;
    if (bytes == 0) return STATUS_SUCCESS;
    __try {
        ProbeForRead((PVOID)user_source, bytes, 1);
        memcpy(kernel_destination, user_source, bytes);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

NTSTATUS lumaduct_seh_copy_to_user(void* user_destination, const void* kernel_source, SIZE_T bytes) {
    NTSTATUS status = STATUS_SUCCESS;
    if (bytes == 0) return STATUS_SUCCESS;
    __try {
        ProbeForWrite(user_destination, bytes, 1);
        memcpy(user_destination, kernel_source, bytes);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

NTSTATUS lumaduct_seh_map_user(PMDL mdl, ULONG priority, PVOID* view) {
    NTSTATUS status = STATUS_SUCCESS;
    *view = NULL;
    __try {
        *view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, NULL, FALSE, priority);
        if (*view == NULL) status = STATUS_INSUFFICIENT_RESOURCES;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
        *view = NULL;
    }
    return status;
}
