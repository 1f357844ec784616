/* The kernel types and routines seh_probe.c uses, as ntoskrnl.exe exports them (stdcall on 32-bit
 * x86, where their import names carry the argument bytes). */
#pragma once

typedef long NTSTATUS;
typedef unsigned long ULONG;
typedef void* PVOID;
typedef __SIZE_TYPE__ SIZE_T;
typedef struct _MDL* PMDL;

#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define EXCEPTION_EXECUTE_HANDLER 1
#define GetExceptionCode() ((NTSTATUS)_exception_code())
#define NULL ((void*)0)
#define FALSE 0

/* KPROCESSOR_MODE and MEMORY_CACHING_TYPE values. */
#define UserMode 1
#define MmCached 1

#if defined(__i386__)
#define LUMADUCT_KERNEL_API __declspec(dllimport) __stdcall
#else
#define LUMADUCT_KERNEL_API __declspec(dllimport)
#endif

unsigned long _exception_code(void);
void* memcpy(void* destination, const void* source, SIZE_T bytes);
void LUMADUCT_KERNEL_API ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
void LUMADUCT_KERNEL_API ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);
PVOID LUMADUCT_KERNEL_API MmMapLockedPagesSpecifyCache(PMDL mdl, char access_mode, int cache_type,
                                                       PVOID requested_address, ULONG bug_check_on_failure,
                                                       ULONG priority);
