// kplat: every kernel service the driver uses, and nothing else. The driver never calls the
// kernel directly: nt/ implements this layer over ntoskrnl and HAL, sim/ over the simulated
// kernel. Port class functions (Pc*) are called by their own names, not through here.
//
// Objects are opaque and allocated by the layer, so the driver's records have one layout in both
// builds. Decisions (which pool, whether mappings may execute) are the driver's support library's
// (driver/support.h); the layer does what it is told. The IRQL each function allows is noted: "any
// IRQL" means up to DISPATCH_LEVEL; the simulated kernel checks the others.
#pragma once

#include "core/support.h"
#include "driver/ktypes.h"

namespace lumaduct::kplat {

struct Process;

// ---- system ----------------------------------------------------------------------------------

// Major x 256 + minor of the running system (RtlGetVersion). PASSIVE_LEVEL only: the support
// library reads it once at driver entry.
ULONG query_system_version();
// The performance counter now, and its frequency when `frequency` is given. Any IRQL.
LONGLONG performance_counter(LONGLONG* frequency);
// Runs the image's static constructors in table order (none on Linux, where the C++ runtime has).
void run_static_constructors();

// ---- pool ------------------------------------------------------------------------------------

// Untagged, uninitialised memory of the given pool, or null. Any IRQL for non-paged pool.
void* pool_allocate(SIZE_T bytes, core::PoolType type);
void pool_free(void* memory);

// ---- threads and synchronisation ---------------------------------------------------------------

// An opaque id of the calling thread, never null. Any IRQL.
const void* current_thread();
KIRQL current_irql();

// Objects of the layer take their memory from the pool the caller names.
struct Mutex;  // KMUTEX
Mutex* mutex_create(core::PoolType pool);
void mutex_destroy(Mutex* mutex);
void mutex_acquire(Mutex* mutex);  // executive wait, kernel mode, not alertable, no time-out
void mutex_release(Mutex* mutex);

struct SpinLock;  // KSPIN_LOCK
SpinLock* spin_lock_create(core::PoolType pool);
void spin_lock_destroy(SpinLock* lock);
KIRQL spin_lock_acquire(SpinLock* lock);  // raises to DISPATCH_LEVEL; returns the previous IRQL
void spin_lock_release(SpinLock* lock, KIRQL previous);

enum class EventKind { Notification, Synchronization };
struct Event;  // KEVENT
Event* event_create(EventKind kind, core::PoolType pool);
void event_destroy(Event* event);         // only events made by event_create
void event_set(Event* event, int boost);  // any IRQL
void event_clear(Event* event);
// Waits for the event; `timeout_100ns` relative (positive) or none for no time-out; 0 polls and
// is the only wait allowed at DISPATCH_LEVEL. STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS event_wait(Event* event, const LONGLONG* timeout_100ns);
// References a user's event handle with EVENT_MODIFY_STATE, checked in `mode`
// (ObReferenceObjectByHandle, up to APC_LEVEL); given back with event_dereference.
NTSTATUS event_reference_by_handle(HANDLE handle, KPROCESSOR_MODE mode, Event** event);
void event_dereference(Event* event);

struct Thread;  // a system thread: the kernel handle and the referenced thread object
// PASSIVE_LEVEL only.
NTSTATUS thread_start(void (*body)(void*), void* context, core::PoolType pool, Thread** thread);
// Waits without time-out for the thread's end, then releases the object and closes the handle.
void thread_join(Thread* thread);
void thread_set_current_priority(LONG priority);

// ---- memory pages ----------------------------------------------------------------------------

struct Pages;  // an MDL over physical pages
// MmAllocatePagesForMdlEx (up to APC_LEVEL): `bytes` of pages from anywhere, not zero-filled by
// contract. `got` receives the bytes actually described (possibly fewer).
NTSTATUS pages_allocate(SIZE_T bytes, Pages** pages, SIZE_T* got);
void pages_free(Pages* pages);  // MmFreePagesFromMdl and the MDL itself; no view may remain
// IoBuildPartialMdl over the first `bytes` of `source`; freed with partial_pages_free.
Pages* partial_pages_create(Pages* source, SIZE_T bytes);
void partial_pages_free(Pages* pages);
// Cached, normal priority; `no_execute` where the system supports it (Windows 8 and later).
void* pages_map_kernel(Pages* pages, bool no_execute);
void pages_unmap_kernel(Pages* pages, void* view);
// Maps into the calling process's user address space (up to APC_LEVEL). The status of a raised
// exception is returned as it is.
NTSTATUS pages_map_user(Pages* pages, bool no_execute, void** view);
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
// The requester of a create may own a client channel (core/channel_access.h decides from its
// token). PASSIVE_LEVEL only.
bool requester_may_own_channel(PIRP irp);

// User buffers of METHOD_NEITHER requests: probe and copy under exception handling. A fault
// gives its status, nothing is left half-done on the kernel side.
NTSTATUS copy_from_user(void* kernel_destination, const void* user_source, SIZE_T bytes);
NTSTATUS copy_to_user(void* user_destination, const void* kernel_source, SIZE_T bytes);

// ---- device interfaces (PASSIVE_LEVEL only) ----------------------------------------------------

// IoRegisterDeviceInterface without a reference string; `link` is allocated by the layer.
NTSTATUS register_device_interface(PDEVICE_OBJECT physical_device, const core::Guid& interface_class,
                                   UNICODE_STRING* link);
NTSTATUS set_device_interface_state(const UNICODE_STRING* link, bool enable);
void free_unicode_string(UNICODE_STRING* text);

// ---- registry (PASSIVE_LEVEL only) --------------------------------------------------------------

// ZwOpenKey of `path` (`path_chars` characters) relative to `parent` (or absolute) with the
// given object attributes.
NTSTATUS registry_open_key(HANDLE* key, HANDLE parent, const char16_t* path, ULONG path_chars, ACCESS_MASK access,
                           ULONG attributes);
void registry_close_key(HANDLE key);
// The name of subkey `index` (ZwEnumerateKey, basic information), NUL-terminated within
// `capacity` characters. STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS registry_enumerate_subkey(HANDLE key, ULONG index, char16_t* name, ULONG capacity);
// ZwQueryValueKey with KeyValuePartialInformation into `buffer` (header of 12 bytes first).
NTSTATUS registry_query_value(HANDLE key, const char16_t* name, void* buffer, ULONG buffer_bytes, ULONG* result_bytes);
NTSTATUS registry_set_value(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG bytes);

// ---- kernel objects handed over by the port class library -------------------------------------

Event* event_from_kernel(PKEVENT event);
PMDL pages_to_mdl(Pages* pages);
Pages* pages_from_mdl(PMDL mdl);

// Texts of the kernel's own structures (a file object's name, an interface link) as the
// driver's 16-bit characters.
inline const char16_t* text_of(const UNICODE_STRING& text) {
    return reinterpret_cast<const char16_t*>(text.Buffer);
}
inline ULONG chars_of(const UNICODE_STRING& text) {
    return text.Buffer != nullptr ? text.Length / 2u : 0;
}

}  // namespace lumaduct::kplat
