// The kernel layer over the real kernel: ntoskrnl.exe and HAL.dll. The layer's opaque objects are
// the kernel's own (KMUTEX, KSPIN_LOCK, KEVENT, MDL, EPROCESS) behind the layer's names.
#include "nt/kernel.h"

// The inline reads of the current thread and process go through the GS segment at a fixed
// offset, which GCC takes for a read past a zero-length object.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include "core/channel_access.h"
#include "driver/kplat.h"
#include "nt/seh_probe.h"

namespace lumaduct::kplat {
namespace {

// The memory is raw: no constructor runs, so each caller tests for null and then fills the object
// or hands it to the kernel's own initialiser.
template <typename T>
T* allocate_object(core::PoolType pool) {
    return static_cast<T*>(pool_allocate(sizeof(T), pool));
}

// One value serves the kernel and the user mapping. With no_execute set the result is 16 |
// 0x40000000 = 0x40000010.
ULONG mapping_priority(bool no_execute) {
    ULONG priority = NormalPagePriority;
    if (no_execute) priority |= MdlMappingNoExecute;
    return priority;
}

// char16_t and wchar_t are distinct types in C++ but both 16 bits wide here, so the pointer is
// recast and no text is copied.
const wchar_t* wide(const char16_t* text) {
    return reinterpret_cast<const wchar_t*>(text);
}

// A handle of this layer is the address of the kernel object itself, with no wrapper around it, so
// these conversions change the type and nothing else.
PKMUTEX as_kernel(Mutex* m) {
    return reinterpret_cast<PKMUTEX>(m);
}
PKSPIN_LOCK as_kernel(SpinLock* l) {
    return reinterpret_cast<PKSPIN_LOCK>(l);
}
PKEVENT as_kernel(Event* e) {
    return reinterpret_cast<PKEVENT>(e);
}
PMDL as_kernel(Pages* p) {
    return reinterpret_cast<PMDL>(p);
}
PEPROCESS as_kernel(Process* p) {
    return reinterpret_cast<PEPROCESS>(p);
}

}  // namespace

// ---- system ------------------------------------------------------------------------------------

ULONG query_system_version() {
    // RtlGetVersion needs the structure size filled in before the call. A failure is reported as
    // version 0, which is lower than any real version.
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!NT_SUCCESS(RtlGetVersion(&info))) return 0;
    // The major version sits above the low byte, so results compare in order: 6.1 gives 0x0601 and
    // 10.0 gives 0x0A00.
    return (info.dwMajorVersion << 8) | (info.dwMinorVersion & 0xFF);
}

LONGLONG performance_counter(LONGLONG* frequency) {
    LARGE_INTEGER f;
    // f is written only when a frequency was asked for, and the next line reads it under the same
    // condition.
    const LARGE_INTEGER now = KeQueryPerformanceCounter(frequency != nullptr ? &f : nullptr);
    if (frequency != nullptr) *frequency = f.QuadPart;
    return now.QuadPart;
}

// ---- pool --------------------------------------------------------------------------------------

void* pool_allocate(SIZE_T bytes, core::PoolType type) {
    // Paged memory may be touched only below DISPATCH_LEVEL, so anything used under a spin lock
    // has to come from one of the other two pools.
    switch (type) {
        case core::PoolType::Paged:
            return ExAllocatePool(PagedPool, bytes);
        case core::PoolType::NonPagedNx:
            return ExAllocatePool(NonPagedPoolNx, bytes);
        case core::PoolType::NonPaged:
            break;
    }
    // NonPaged leaves the switch to arrive here, and so would a value outside the enumerators: the
    // fallback is memory usable at any IRQL.
    return ExAllocatePool(NonPagedPool, bytes);
}

void pool_free(void* memory) {
    // ExFreePool does not take null, so the test here lets the destroy functions pass on whatever
    // they were given.
    if (memory != nullptr) ExFreePool(memory);
}

// ---- threads and synchronisation ---------------------------------------------------------------

const void* current_thread() {
    return KeGetCurrentThread();
}
KIRQL current_irql() {
    return KeGetCurrentIrql();
}

// The kernel needs its mutexes and events resident while they are in use, so the pool chosen here
// and in event_create has to be a nonpaged one. The mutex starts out free.
Mutex* mutex_create(core::PoolType pool) {
    PKMUTEX m = allocate_object<KMUTEX>(pool);
    if (m == nullptr) return nullptr;
    KeInitializeMutex(m, 0);
    return reinterpret_cast<Mutex*>(m);
}
void mutex_destroy(Mutex* mutex) {
    pool_free(mutex);
}
void mutex_acquire(Mutex* mutex) {
    // With no timeout and a non-alertable kernel-mode wait, this returns only once the mutex is
    // owned, so the status is dropped. A KMUTEX is recursive: a thread that acquires it twice must
    // release it twice.
    KeWaitForSingleObject(as_kernel(mutex), Executive, KernelMode, FALSE, nullptr);
}
void mutex_release(Mutex* mutex) {
    KeReleaseMutex(as_kernel(mutex), FALSE);
}

SpinLock* spin_lock_create(core::PoolType pool) {
    PKSPIN_LOCK l = allocate_object<KSPIN_LOCK>(pool);
    if (l == nullptr) return nullptr;
    KeInitializeSpinLock(l);
    return reinterpret_cast<SpinLock*>(l);
}
void spin_lock_destroy(SpinLock* lock) {
    pool_free(lock);
}
// Raises the processor to DISPATCH_LEVEL and hands the old IRQL to the caller, who must give the
// same value to spin_lock_release. Until then the caller may neither wait nor touch paged memory.
KIRQL spin_lock_acquire(SpinLock* lock) {
    KIRQL previous;
    KeAcquireSpinLock(as_kernel(lock), &previous);
    return previous;
}
void spin_lock_release(SpinLock* lock, KIRQL previous) {
    KeReleaseSpinLock(as_kernel(lock), previous);
}

Event* event_create(EventKind kind, core::PoolType pool) {
    PKEVENT e = allocate_object<KEVENT>(pool);
    if (e == nullptr) return nullptr;
    // The event starts unsignalled. A notification event stays set until event_clear and releases
    // all waiters; a synchronization event releases one waiter and resets itself.
    KeInitializeEvent(e, kind == EventKind::Notification ? NotificationEvent : SynchronizationEvent, FALSE);
    return reinterpret_cast<Event*>(e);
}
void event_destroy(Event* event) {
    pool_free(event);
}
void event_set(Event* event, int boost) {
    KeSetEvent(as_kernel(event), static_cast<KPRIORITY>(boost), FALSE);
}
void event_clear(Event* event) {
    KeClearEvent(as_kernel(event));
}

NTSTATUS event_wait(Event* event, const LONGLONG* timeout_100ns) {
    LARGE_INTEGER relative;
    // The kernel reads a negative time as relative and a positive one as absolute. A caller's
    // 100000 (10 ms) becomes -100000; 0 polls, and a null pointer waits without limit.
    if (timeout_100ns != nullptr) relative.QuadPart = -*timeout_100ns;
    // STATUS_TIMEOUT counts as success for NT_SUCCESS, so a caller that needs to know whether the
    // event was set must compare the status itself.
    return KeWaitForSingleObject(as_kernel(event), Executive, KernelMode, FALSE,
                                 timeout_100ns != nullptr ? &relative : nullptr);
}

// With mode UserMode the handle is checked for the right to set the event, and the object type
// keeps out handles to other objects. The reference gained here is returned with
// event_dereference, not event_destroy, because this event was not allocated by event_create.
NTSTATUS event_reference_by_handle(HANDLE handle, KPROCESSOR_MODE mode, Event** event) {
    PVOID object = nullptr;
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &object, nullptr);
    *event = NT_SUCCESS(status) ? static_cast<Event*>(object) : nullptr;
    return status;
}
void event_dereference(Event* event) {
    ObDereferenceObject(event);
}

// Allocated by thread_start, read by the new thread in thread_main and freed by thread_join, which
// first waits for the thread to end.
struct Thread {
    HANDLE handle;
    PVOID object;
    void (*body)(void*);
    void* context;
};

namespace {
void LUMADUCT_STDCALL thread_main(PVOID context) {
    auto* thread = static_cast<Thread*>(context);
    thread->body(thread->context);
    // Ends the thread and does not return, which is what signals the thread object that
    // thread_join waits on.
    PsTerminateSystemThread(STATUS_SUCCESS);
}
}  // namespace

NTSTATUS thread_start(void (*body)(void*), void* context, core::PoolType pool, Thread** thread) {
    *thread = nullptr;
    auto* t = allocate_object<Thread>(pool);
    if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    t->handle = nullptr;
    t->object = nullptr;
    // The body and context must be in place before PsCreateSystemThread, as the new thread can run
    // and read them before that call returns.
    t->body = body;
    t->context = context;
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle belongs to the system rather than to the process that happens to be current,
    // so user code cannot close it and thread_join can close it from any process.
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status =
        PsCreateSystemThread(&t->handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, thread_main, t);
    if (!NT_SUCCESS(status)) {
        // No thread was created, so nothing else refers to the block and it can be freed here.
        pool_free(t);
        return status;
    }
    // KeWaitForSingleObject takes an object, not a handle, so the thread object is referenced now
    // for the later join.
    status = ObReferenceObjectByHandle(t->handle, SYNCHRONIZE, *PsThreadType, KernelMode, &t->object, nullptr);
    if (!NT_SUCCESS(status)) {
        // The thread runs and owns `t`; without its object it cannot be joined, so it is left to
        // end on its own.
        ZwClose(t->handle);
        return status;
    }
    *thread = t;
    return STATUS_SUCCESS;
}

void thread_join(Thread* thread) {
    if (thread == nullptr) return;
    // The block and the object reference must last until the thread has ended, so the wait comes
    // first. A thread that joined itself would wait for ever.
    KeWaitForSingleObject(thread->object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread->object);
    ZwClose(thread->handle);
    pool_free(thread);
}

void thread_set_current_priority(LONG priority) {
    KeSetPriorityThread(KeGetCurrentThread(), priority);
}

// ---- memory pages ------------------------------------------------------------------------------

NTSTATUS pages_allocate(SIZE_T bytes, Pages** pages, SIZE_T* got) {
    PHYSICAL_ADDRESS low;
    PHYSICAL_ADDRESS high;
    PHYSICAL_ADDRESS skip;
    low.QuadPart = 0;
    // All bits set means no upper limit; with low and skip at 0, the pages may come from anywhere
    // in physical memory.
    high.QuadPart = -1;
    skip.QuadPart = 0;
    // The kernel may supply fewer pages than asked for and still return an MDL, so STATUS_SUCCESS
    // does not promise the full size. A request for 65536 bytes may yield 61440, and the caller
    // has to compare *got with its request.
    PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, bytes, MmCached, 0);
    *pages = reinterpret_cast<Pages*>(mdl);
    *got = mdl != nullptr ? MmGetMdlByteCount(mdl) : 0;
    return mdl != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void pages_free(Pages* pages) {
    if (pages == nullptr) return;
    // MmFreePagesFromMdl gives back the pages but not the MDL that describes them, hence the
    // second free. Mappings of the pages must be gone before this.
    MmFreePagesFromMdl(as_kernel(pages));
    ExFreePool(pages);
}

// Describes the leading bytes of source without owning its pages, so source must outlive the
// result, which goes to partial_pages_free and not pages_free. The size must be at least 1 and at
// most the source's, since IoBuildPartialMdl takes 0 to mean all that remains.
Pages* partial_pages_create(Pages* source, SIZE_T bytes) {
    PMDL whole = as_kernel(source);
    PVOID start = MmGetMdlVirtualAddress(whole);
    PMDL partial = IoAllocateMdl(start, static_cast<ULONG>(bytes), FALSE, FALSE, nullptr);
    if (partial == nullptr) return nullptr;
    IoBuildPartialMdl(whole, partial, start, static_cast<ULONG>(bytes));
    return reinterpret_cast<Pages*>(partial);
}

void partial_pages_free(Pages* pages) {
    if (pages != nullptr) IoFreeMdl(as_kernel(pages));
}

void* pages_map_kernel(Pages* pages, bool no_execute) {
    // FALSE asks for a null result instead of a bug check when no mapping can be made. MmCached
    // matches the caching type used in pages_allocate.
    return MmMapLockedPagesSpecifyCache(as_kernel(pages), KernelMode, MmCached, nullptr, FALSE,
                                        static_cast<MM_PAGE_PRIORITY>(mapping_priority(no_execute)));
}

void pages_unmap_kernel(Pages* pages, void* view) {
    if (view != nullptr) MmUnmapLockedPages(view, as_kernel(pages));
}

// The view lands in the process that is current at the call. The kernel raises an exception when a
// user mapping fails, unlike the null of a kernel mapping, hence the separate helper.
NTSTATUS pages_map_user(Pages* pages, bool no_execute, void** view) {
    return lumaduct_seh_map_user(as_kernel(pages), mapping_priority(no_execute), view);
}

void pages_unmap_user(Pages* pages, void* view, Process* owner) {
    if (view == nullptr) return;
    // A user view has meaning only in its owner's address space. A null owner says the caller is
    // already in the right process.
    if (owner == nullptr || process_is_current(owner)) {
        MmUnmapLockedPages(view, as_kernel(pages));
        return;
    }
    KAPC_STATE state;
    // Borrows the owner's address space for the unmapping; the thread must detach with the same
    // state before it returns. The owner's object must still be referenced here.
    KeStackAttachProcess(reinterpret_cast<PKPROCESS>(as_kernel(owner)), &state);
    MmUnmapLockedPages(view, as_kernel(pages));
    KeUnstackDetachProcess(&state);
}

// ---- requests ----------------------------------------------------------------------------------

PIO_STACK_LOCATION current_stack(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp);
}

void complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information, int boost) {
    // Both fields must be set before IoCompleteRequest, after which the request may already be
    // freed and must not be touched.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, static_cast<CCHAR>(boost));
}

bool request_from_32bit_process(PIRP irp) {
#if defined(_WIN64)
    // Such a process lays out pointers and handles as 4 bytes, so structures that contain them
    // differ from the kernel's own.
    return IoIs32bitProcess(irp) != FALSE;
#else
    // A 32-bit kernel serves only 32-bit processes.
    (void)irp;
    return true;
#endif
}

// The reference keeps the process object from being freed and its address reused, which the
// comparison in process_is_current relies on. It does not keep the address space alive. Pair it
// with process_dereference.
Process* process_reference_current() {
    PEPROCESS process = PsGetCurrentProcess();
    ObReferenceObject(process);
    return reinterpret_cast<Process*>(process);
}
void process_dereference(Process* process) {
    if (process != nullptr) ObDereferenceObject(as_kernel(process));
}
bool process_is_current(const Process* process) {
    return reinterpret_cast<const void*>(PsGetCurrentProcess()) == static_cast<const void*>(process);
}

// A process object is signalled once its last thread has ended; its address space goes with it.
bool process_address_space_exists(const Process* process) {
    if (process == nullptr) return false;
    LARGE_INTEGER poll;
    // A zero timeout makes the wait a poll: STATUS_TIMEOUT means the process has not ended. The
    // answer holds for that moment only.
    poll.QuadPart = 0;
    return KeWaitForSingleObject(const_cast<Process*>(process), Executive, KernelMode, FALSE, &poll) == STATUS_TIMEOUT;
}

bool requester_may_own_channel(PIRP irp) {
    if (irp->RequestorMode == KernelMode) return true;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only a create request carries the opener's security context, so any other user-mode request
    // is refused.
    if (stack->MajorFunction != IRP_MJ_CREATE || stack->Parameters.Create.SecurityContext == nullptr ||
        stack->Parameters.Create.SecurityContext->AccessState == nullptr) {
        return false;
    }
    PSECURITY_SUBJECT_CONTEXT subject = &stack->Parameters.Create.SecurityContext->AccessState->SubjectSecurityContext;
    // This is the impersonation token when the thread acts for a client, otherwise the process's
    // primary token. The query adds no reference, so there is nothing to release.
    PACCESS_TOKEN token = SeQuerySubjectContextToken(subject);
    if (token == nullptr) return false;

    PVOID user = nullptr;
    // SeQueryInformationToken allocates the buffer it returns, and the caller frees it.
    if (!NT_SUCCESS(SeQueryInformationToken(token, TokenUser, &user)) || user == nullptr) return false;
    PSID user_sid = static_cast<PTOKEN_USER>(user)->User.Sid;
    PVOID groups = nullptr;
    // Missing groups do not end the check: the count passed below is then 0 and the user SID alone
    // decides.
    if (!NT_SUCCESS(SeQueryInformationToken(token, TokenGroups, &groups))) groups = nullptr;
    auto* list = static_cast<PTOKEN_GROUPS>(groups);
    const bool allowed = core::may_own_channel(
        user_sid, RtlLengthSid(user_sid), list != nullptr ? list->GroupCount : 0, [&](std::uint32_t i) {
            return core::TokenGroup{list->Groups[i].Sid, RtlLengthSid(list->Groups[i].Sid),
                                    static_cast<std::uint32_t>(list->Groups[i].Attributes)};
        });
    // The SIDs given to may_own_channel point into these two buffers, so they are freed only after
    // the decision.
    if (groups != nullptr) ExFreePool(groups);
    ExFreePool(user);
    return allowed;
}

NTSTATUS copy_from_user(void* kernel_destination, const void* user_source, SIZE_T bytes) {
    // A user address can become invalid at any moment, and the resulting exception would stop the
    // system if nothing caught it. Both copies therefore go through the seh_probe.h helpers and
    // report a status.
    return lumaduct_seh_copy_from_user(kernel_destination, user_source, bytes);
}

NTSTATUS copy_to_user(void* user_destination, const void* kernel_source, SIZE_T bytes) {
    return lumaduct_seh_copy_to_user(user_destination, kernel_source, bytes);
}

// ---- device interfaces -------------------------------------------------------------------------

NTSTATUS register_device_interface(PDEVICE_OBJECT physical_device, const core::Guid& interface_class,
                                   UNICODE_STRING* link) {
    static_assert(sizeof(GUID) == sizeof(core::Guid));
    // The kernel allocates the buffer of link, to be released with free_unicode_string. The
    // interface stays disabled until set_device_interface_state enables it.
    return IoRegisterDeviceInterface(physical_device, reinterpret_cast<const GUID*>(&interface_class), nullptr, link);
}

NTSTATUS set_device_interface_state(const UNICODE_STRING* link, bool enable) {
    return IoSetDeviceInterfaceState(const_cast<PUNICODE_STRING>(link), enable ? TRUE : FALSE);
}

void free_unicode_string(UNICODE_STRING* text) {
    if (text != nullptr && text->Buffer != nullptr) RtlFreeUnicodeString(text);
}

// ---- registry ----------------------------------------------------------------------------------

NTSTATUS registry_open_key(HANDLE* key, HANDLE parent, const char16_t* path, ULONG path_chars, ACCESS_MASK access,
                           ULONG attributes) {
    // Length is a 16-bit byte count: 0x7FFF characters make 65534 bytes, while 0x8000 would make
    // 65536 and wrap to 0.
    if (path_chars > 0x7FFF) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(wide(path));
    // The name is counted, so path needs no terminator and may be a slice of a longer string.
    name.Length = static_cast<USHORT>(path_chars * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &name, attributes, parent, nullptr);
    return ZwOpenKey(key, access, &object);
}

void registry_close_key(HANDLE key) {
    if (key != nullptr) ZwClose(key);
}

NTSTATUS registry_enumerate_subkey(HANDLE key, ULONG index, char16_t* name, ULONG capacity) {
    // Room for the fixed part and a name of 256 characters, aligned for the 64-bit time at the
    // structure's start.
    alignas(8) UCHAR buffer[sizeof(KEY_BASIC_INFORMATION) + 256 * sizeof(WCHAR)];
    ULONG length = 0;
    const NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &length);
    // The status that marks the end of the subkeys is passed on here too, so a caller can raise
    // index from 0 until the call fails.
    if (!NT_SUCCESS(status)) return status;
    const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer);
    const ULONG chars = info->NameLength / sizeof(WCHAR);
    // NameLength is in bytes and excludes a terminator: 20 bytes are 10 characters and need a
    // capacity of 11. On overflow name is left untouched.
    if (capacity == 0 || chars >= capacity) return STATUS_BUFFER_OVERFLOW;
    RtlCopyMemory(name, info->Name, chars * sizeof(WCHAR));
    name[chars] = 0;
    return STATUS_SUCCESS;
}

// The result begins with a KEY_VALUE_PARTIAL_INFORMATION header, so buffer_bytes must cover that
// as well as the data.
NTSTATUS registry_query_value(HANDLE key, const char16_t* name, void* buffer, ULONG buffer_bytes, ULONG* result_bytes) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, wide(name));
    return ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, buffer_bytes, result_bytes);
}

NTSTATUS registry_set_value(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG bytes) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, wide(name));
    return ZwSetValueKey(key, &value_name, 0, type, const_cast<void*>(data), bytes);
}

// ---- kernel objects handed over by the port class library -------------------------------------

Event* event_from_kernel(PKEVENT event) {
    // The three conversions here neither copy nor take a reference, so ownership stays where it
    // was.
    return reinterpret_cast<Event*>(event);
}
PMDL pages_to_mdl(Pages* pages) {
    return as_kernel(pages);
}
Pages* pages_from_mdl(PMDL mdl) {
    return reinterpret_cast<Pages*>(mdl);
}

}  // namespace lumaduct::kplat
