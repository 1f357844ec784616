/* The structured-exception helpers of seh_probe.c, callable from C and C++. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

NTSTATUS lumaduct_seh_copy_from_user(void* kernel_destination, const void* user_source, SIZE_T bytes);
NTSTATUS lumaduct_seh_copy_to_user(void* user_destination, const void* kernel_source, SIZE_T bytes);
/* MmMapLockedPagesSpecifyCache into the calling process; a raised exception gives its status. */
NTSTATUS lumaduct_seh_map_user(PMDL mdl, ULONG priority, PVOID* view);

#ifdef __cplusplus
}
#endif
