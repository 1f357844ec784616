// kplat: every kernel service the driver uses, and nothing else. The driver never calls the
// kernel directly: nt/ implements this layer over ntoskrnl and HAL, sim/ over the simulated
// kernel. Port class functions (Pc*) are called by their own names, not through here.
//
// Objects are opaque and allocated by the layer, so the driver's records have one layout in both
// builds. Every function may be called at PASSIVE_LEVEL; the ones marked "any IRQL" also at
// DISPATCH_LEVEL.
#pragma once

#include "driver/ktypes.h"

namespace lumaduct::kplat {

struct Process;

// ---- system ----------------------------------------------------------------------------------

// Major x 256 + minor of the running system (RtlGetVersion).
ULONG system_version();
// The performance counter now, and its frequency when `frequency` is given. Any IRQL.
LONGLONG performance_counter(LONGLONG* frequency);

// ---- pool ------------------------------------------------------------------------------------

enum class PoolKind { NonPaged, NonPagedExecute, Paged };
// Untagged, uninitialised memory, or null.
void* pool_allocate(SIZE_T bytes, PoolKind kind);
void pool_free(void* memory);

// ---- threads and synchronisation ---------------------------------------------------------------

// An opaque id of the calling thread, never null. Any IRQL.
const void* current_thread();
KIRQL current_irql();

struct Mutex;  // KMUTEX
Mutex* mutex_create();
void mutex_destroy(Mutex* mutex);
void mutex_acquire(Mutex* mutex);  // executive wait, kernel mode, not alertable, no time-out
void mutex_release(Mutex* mutex);

struct SpinLock;  // KSPIN_LOCK
SpinLock* spin_lock_create();
void spin_lock_destroy(SpinLock* lock);
KIRQL spin_lock_acquire(SpinLock* lock);  // raises to DISPATCH_LEVEL; returns the previous IRQL
void spin_lock_release(SpinLock* lock, KIRQL previous);

enum class EventKind { Notification, Synchronization };
struct Event;  // KEVENT
Event* event_create(EventKind kind);
void event_destroy(Event* event);         // only events made by event_create
void event_set(Event* event, int boost);  // any IRQL
void event_clear(Event* event);
// Waits for the event; `timeout_100ns` relative (positive) or none for no time-out; 0 polls and
// is the only wait allowed at DISPATCH_LEVEL. STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS event_wait(Event* event, const LONGLONG* timeout_100ns);
// References a user's event handle with EVENT_MODIFY_STATE, checked in `mode`
// (ObReferenceObjectByHandle); the reference is given back with event_dereference.
NTSTATUS event_reference_by_handle(HANDLE handle, KPROCESSOR_MODE mode, Event** event);
void event_dereference(Event* event);

struct Thread;  // a system thread: the kernel handle and the referenced thread object
NTSTATUS thread_start(void (*body)(void*), void* context, Thread** thread);
// Waits without time-out for the thread's end, then releases the object and closes the handle.
void thread_join(Thread* thread);
void thread_set_current_priority(LONG priority);

// ---- memory pages ----------------------------------------------------------------------------

struct Pages;  // an MDL over physical pages
// MmAllocatePagesForMdlEx: `bytes` of pages from anywhere, not zero-filled by contract. `got`
// receives the bytes actually described (possibly fewer).
NTSTATUS pages_allocate(SIZE_T bytes, Pages** pages, SIZE_T* got);
void pages_free(Pages* pages);  // MmFreePagesFromMdl and the MDL itself
// IoBuildPartialMdl over the first `bytes` of `source`; freed with partial_pages_free.
Pages* partial_pages_create(Pages* source, SIZE_T bytes);
void partial_pages_free(Pages* pages);
// Cached, normal priority, no-execute where the system supports it.
void* pages_map_kernel(Pages* pages);
void pages_unmap_kernel(Pages* pages, void* view);
// Maps into the calling process's user address space. The status of a raised exception is
// returned as it is.
NTSTATUS pages_map_user(Pages* pages, void** view);
// Unmaps a user view in `owner`'s address space, attaching to it when the caller runs elsewhere.
void pages_unmap_user(Pages* pages, void* view, Process* owner);

// ---- requests --------------------------------------------------------------------------------

PIO_STACK_LOCATION current_stack(PIRP irp);
// Sets the status block and completes the request (IoCompleteRequest).
void complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information, int boost);
// The request comes from a 32-bit process (IoIs32bitProcess).
bool request_from_32bit_process(PIRP irp);
// The process the calling thread runs in, referenced so that it outlives the driver's use.
Process* process_reference_current();
void process_dereference(Process* process);
bool process_is_current(const Process* process);
// False once the process has exited and its address space is gone.
bool process_address_space_exists(const Process* process);
// The requester of a create may own a client channel: it runs as SYSTEM, as an administrator or
// as the interactive user (the same rule as the device's security in the package's INF).
bool requester_may_own_channel(PIRP irp);

// User buffers of METHOD_NEITHER requests: probe and copy under exception handling. A fault
// gives its status, nothing is left half-done on the kernel side.
NTSTATUS copy_from_user(void* kernel_destination, const void* user_source, SIZE_T bytes);
NTSTATUS copy_to_user(void* user_destination, const void* kernel_source, SIZE_T bytes);

// ---- device interfaces -----------------------------------------------------------------------

// IoRegisterDeviceInterface without a reference string; `link` is allocated by the layer.
NTSTATUS register_device_interface(PDEVICE_OBJECT physical_device, const GUID& interface_class, UNICODE_STRING* link);
NTSTATUS set_device_interface_state(const UNICODE_STRING* link, bool enable);
void free_unicode_string(UNICODE_STRING* text);

// ---- registry --------------------------------------------------------------------------------

// ZwOpenKey relative to `parent` (or absolute), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE.
NTSTATUS registry_open_key(HANDLE* key, HANDLE parent, PCWSTR path, ACCESS_MASK access);
void registry_close_key(HANDLE key);
// The name of subkey `index` (ZwEnumerateKey, basic information), NUL-terminated within
// `capacity` characters. STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS registry_enumerate_subkey(HANDLE key, ULONG index, WCHAR* name, ULONG capacity);
// ZwQueryValueKey with KeyValuePartialInformation into `buffer` (header of 12 bytes first).
NTSTATUS registry_query_value(HANDLE key, PCWSTR name, void* buffer, ULONG buffer_bytes, ULONG* result_bytes);
NTSTATUS registry_set_value(HANDLE key, PCWSTR name, ULONG type, const void* data, ULONG bytes);

}  // namespace lumaduct::kplat

namespace lumaduct::kplat {

// The port class library hands events and buffer descriptors over in the kernel's own types.
Event* event_from_kernel(PKEVENT event);
PMDL pages_to_mdl(Pages* pages);
Pages* pages_from_mdl(PMDL mdl);

}  // namespace lumaduct::kplat
