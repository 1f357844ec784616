// The basic kernel declarations of the Linux build, written from the public documentation where
// the Windows build takes them from the mingw-w64 DDK headers (driver/ktypes.h chooses); the
// kernel-streaming and port class declarations on top of them are the ones both builds share
// (decls/ks.h, decls/port_class.h). Structures that cross to user mode or to the system's audio
// engine keep the x64 sizes and offsets of the real ones; the I/O objects hold only what the
// driver and the simulated kernel use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "decls/calling_convention.h"

// ---- basic types ---------------------------------------------------------------------------

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = std::uint8_t;
using BOOL = int;
using PVOID = void*;
using HANDLE = void*;
using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using KPROCESSOR_MODE = char;
using ACCESS_MASK = ULONG;
using PULONG = ULONG*;

constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)

// The driver's identifiers are the core's GUID type in both builds; on Linux it is the GUID.
using GUID = lumaduct::core::Guid;

struct UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

// ---- I/O objects -----------------------------------------------------------------------------

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr int IO_NO_INCREMENT = 0;
constexpr int IO_SOUND_INCREMENT = 8;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PFILE_OBJECT = FILE_OBJECT*;

using PDRIVER_DISPATCH = NTSTATUS(LUMADUCT_STDCALL*)(PDEVICE_OBJECT, PIRP);
using PDRIVER_UNLOAD = void(LUMADUCT_STDCALL*)(PDRIVER_OBJECT);
using PDRIVER_ADD_DEVICE = NTSTATUS(LUMADUCT_STDCALL*)(PDRIVER_OBJECT, PDEVICE_OBJECT);

struct DRIVER_OBJECT {
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PVOID DriverExtension;  // the port class library's state in the simulation
};

struct DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceExtension;
};

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    FILE_OBJECT* RelatedFileObject;
    UNICODE_STRING FileName;
    PVOID FsContext;  // owned by the port class library
    PVOID FsContext2;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PVOID UserBuffer;
    IO_STACK_LOCATION* CurrentStackLocation;  // reached through kplat::current_stack
};

// ---- kernel objects the port class library hands over ------------------------------------------

namespace lumaduct::kplat {
struct Event;
struct Pages;
}  // namespace lumaduct::kplat
// In the simulation a kernel event and an MDL are the layer's own objects.
using KEVENT = lumaduct::kplat::Event;
using PKEVENT = KEVENT*;
using MDL = lumaduct::kplat::Pages;
using PMDL = MDL*;

enum MEMORY_CACHING_TYPE : int { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// ---- power and DMA descriptions the port class interfaces take --------------------------------

enum DEVICE_POWER_STATE : int { PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3 };
enum SYSTEM_POWER_STATE : int { PowerSystemUnspecified, PowerSystemWorking };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    int InterfaceType;
    int DmaWidth;
    int DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

// ---- kernel-streaming and port class declarations, shared with the Windows image --------------

// clang-format off
#include "decls/ks.h"
#include "decls/port_class.h"
// clang-format on

// ---- status values ---------------------------------------------------------------------------

#define LUMADUCT_STATUS(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value##u)
LUMADUCT_STATUS(STATUS_SUCCESS, 0x00000000);
LUMADUCT_STATUS(STATUS_TIMEOUT, 0x00000102);
LUMADUCT_STATUS(STATUS_PENDING, 0x00000103);
LUMADUCT_STATUS(STATUS_MORE_ENTRIES, 0x00000105);
LUMADUCT_STATUS(STATUS_BUFFER_OVERFLOW, 0x80000005);
LUMADUCT_STATUS(STATUS_DEVICE_BUSY, 0x80000011);
LUMADUCT_STATUS(STATUS_UNSUCCESSFUL, 0xC0000001);
LUMADUCT_STATUS(STATUS_NOT_IMPLEMENTED, 0xC0000002);
LUMADUCT_STATUS(STATUS_INVALID_HANDLE, 0xC0000008);
LUMADUCT_STATUS(STATUS_INVALID_PARAMETER, 0xC000000D);
LUMADUCT_STATUS(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010);
LUMADUCT_STATUS(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016);
LUMADUCT_STATUS(STATUS_ACCESS_DENIED, 0xC0000022);
LUMADUCT_STATUS(STATUS_BUFFER_TOO_SMALL, 0xC0000023);
LUMADUCT_STATUS(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024);
LUMADUCT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034);
LUMADUCT_STATUS(STATUS_DEVICE_ALREADY_ATTACHED, 0xC0000038);
LUMADUCT_STATUS(STATUS_DATA_OVERRUN, 0xC000003C);
LUMADUCT_STATUS(STATUS_DATA_LATE_ERROR, 0xC000003D);
LUMADUCT_STATUS(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A);
LUMADUCT_STATUS(STATUS_DEVICE_NOT_READY, 0xC00000A3);
LUMADUCT_STATUS(STATUS_NOT_SUPPORTED, 0xC00000BB);
LUMADUCT_STATUS(STATUS_CANCELLED, 0xC0000120);
LUMADUCT_STATUS(STATUS_INVALID_DEVICE_STATE, 0xC0000184);
LUMADUCT_STATUS(STATUS_NOT_FOUND, 0xC0000225);
LUMADUCT_STATUS(STATUS_NO_MATCH, 0xC0000272);
LUMADUCT_STATUS(STATUS_ALREADY_REGISTERED, 0xC0000718);
#undef LUMADUCT_STATUS

constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005u);
