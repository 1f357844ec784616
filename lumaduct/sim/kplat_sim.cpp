// kplat over the simulated kernel.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/channel_access.h"
#include "platform/os.h"
#include "driver/kplat.h"
#include "sim/sim_irp.h"
#include "sim/sim_kernel.h"

namespace lumaduct::kplat {

using sim::SimKernel;

namespace {

SimKernel& kernel() {
    return SimKernel::current();
}

// Only the address matters: every live thread has its own copy, so &t_thread_identity tells
// threads apart. The char itself is never read.
thread_local char t_thread_identity;
thread_local LONG t_priority = 8;

// Rounds up to whole 4096-byte pages: 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and 0 stays
// 0.
std::size_t page_rounded(std::size_t bytes) {
    const std::size_t page = 4096;
    return (bytes + page - 1) / page * page;
}

// Maps the list from offset 0 of its memory file, so a partial list shows the start of its source.
// MAP_SHARED makes the views of one file see each other's writes, which is how a kernel view and a
// user view share a buffer. Returns null when mmap fails, which includes a list of zero bytes.
void* map_pages(Pages* pages, bool low_4gb) {
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    if (low_4gb) {
        flags |= MAP_32BIT;
    }
#endif
    void* view = mmap(nullptr, page_rounded(pages->bytes), PROT_READ | PROT_WRITE, flags, pages->fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

// A u16string must not be built from a null pointer, so a null value name becomes the empty name.
std::u16string text_of(const char16_t* text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// `call` is the name of the kernel routine whose IRQL limit is enforced, not that of the kplat
// function making the check.
void passive_only(const char* call) {
    SimKernel::require_irql_at_most(PASSIVE_LEVEL, call);
}
void apc_at_most(const char* call) {
    SimKernel::require_irql_at_most(APC_LEVEL, call);
}

// Counts a view of `pages` (and of the pages it is a partial list of).
void count_view(Pages* pages, int delta) {
    pages->views += delta;
    if (pages->source != nullptr) {
        pages->source->partial_views += delta;
    }
}

}  // namespace

ULONG query_system_version() {
    return kernel().query_system_version();
}

// Derives the counter from the simulated clock, so it moves only as that clock does. `frequency`
// may be null.
LONGLONG performance_counter(LONGLONG* frequency) {
    SimKernel& k = kernel();
    if (frequency != nullptr) {
        *frequency = k.performance_frequency();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(k.clock().now().time_since_epoch()).count();
    // Multiplying in 64-bit integers would overflow: at 10,000,000 ticks per second, after about
    // 922 seconds of nanoseconds. In long double, 1.5 s at that rate gives 15,000,000 ticks.
    return static_cast<LONGLONG>(static_cast<long double>(ns) * k.performance_frequency() / 1e9L);
}

// The C++ runtime of the Linux build has run them.
void run_static_constructors() {}

void* pool_allocate(SIZE_T bytes, core::PoolType type) {
    return kernel().pool_allocate(bytes, type);
}

void pool_free(void* memory) {
    kernel().pool_free(memory);
}

const void* current_thread() {
    return &t_thread_identity;
}

KIRQL current_irql() {
    return SimKernel::irql();
}

// ---- mutexes and spin locks ----------------------------------------------------------------------

struct Mutex {
    std::mutex mutex;
};

struct SpinLock {
    std::mutex mutex;
    // The current_thread() value of the holder, or null while the lock is free. It is atomic
    // because spin_lock_acquire reads it before it holds the mutex.
    std::atomic<const void*> owner{nullptr};
};

// The object is constructed in pool memory, so `delete` must not be used on it; mutex_destroy runs
// the destructor and returns the memory. Null means that the pool refused.
Mutex* mutex_create(core::PoolType pool) {
    void* memory = kernel().pool_allocate(sizeof(Mutex), pool);
    return memory != nullptr ? new (memory) Mutex() : nullptr;
}

void mutex_destroy(Mutex* mutex) {
    // The pool may hand the same address out again for another lock, so the kernel drops its
    // record before the memory goes back. The mutex must not be held here.
    kernel().forget_lock(mutex);
    mutex->~Mutex();
    kernel().pool_free(mutex);
}

void mutex_acquire(Mutex* mutex) {
    if (SimKernel::irql() > APC_LEVEL) {
        SimKernel::bug_check("waiting for a mutex above APC_LEVEL");
    }
    // Noted before lock() may block, so the kernel hears of the attempt even if the thread then
    // never gets the mutex.
    kernel().note_acquire(mutex);
    mutex->mutex.lock();
}

void mutex_release(Mutex* mutex) {
    // Noted while the mutex is still held; after unlock() another thread could record its own
    // acquisition first.
    kernel().note_release(mutex);
    mutex->mutex.unlock();
}

SpinLock* spin_lock_create(core::PoolType pool) {
    void* memory = kernel().pool_allocate(sizeof(SpinLock), pool);
    return memory != nullptr ? new (memory) SpinLock() : nullptr;
}

void spin_lock_destroy(SpinLock* lock) {
    kernel().forget_lock(lock);
    lock->~SpinLock();
    kernel().pool_free(lock);
}

// Raises to DISPATCH_LEVEL and returns the level to restore. Nested locks therefore unwind in
// reverse order: from PASSIVE_LEVEL the outer call returns PASSIVE_LEVEL and the inner one
// DISPATCH_LEVEL, so releasing the inner lock leaves the thread at DISPATCH_LEVEL.
KIRQL spin_lock_acquire(SpinLock* lock) {
    // Reading the owner without the mutex is enough for this test: only this thread stores its own
    // identity, and it clears it on release, so a match means that it holds the lock now.
    if (lock->owner.load() == current_thread()) {
        SimKernel::bug_check("a spin lock acquired again by its owner deadlocks");
    }
    const KIRQL previous = SimKernel::irql();
    if (previous > DISPATCH_LEVEL) {
        SimKernel::bug_check("spin lock acquired above DISPATCH_LEVEL");
    }
    SimKernel::set_irql(DISPATCH_LEVEL);
    kernel().note_acquire(lock);
    lock->mutex.lock();
    lock->owner.store(current_thread());
    return previous;
}

void spin_lock_release(SpinLock* lock, KIRQL previous) {
    // Cleared before the unlock. Done afterwards, it could wipe out the identity that the next
    // holder has just stored.
    lock->owner.store(nullptr);
    kernel().note_release(lock);
    lock->mutex.unlock();
    SimKernel::set_irql(previous);
}

// ---- events --------------------------------------------------------------------------------------

// The event object is shared with user handles and lives outside the pool; the driver's events
// are charged to the pool so that a leaked one shows.
Event* event_create(EventKind kind, core::PoolType pool) {
    // The charge is taken first, so a refused allocation leaves no event to undo. The memory is
    // never used as an event; it only stands in the pool's accounts.
    void* charge = kernel().pool_allocate(sizeof(Event), pool);
    if (charge == nullptr) {
        return nullptr;
    }
    Event* event = kernel().create_event(kind, false);
    event->pool_charge = charge;
    return event;
}

// For events from event_create only. It returns the charge and drops the creator's reference; the
// object may live on while others hold references, hence the cleared pool_charge. References from
// event_reference_by_handle go back through event_dereference.
void event_destroy(Event* event) {
    kernel().pool_free(event->pool_charge);
    event->pool_charge = nullptr;
    event->dereference();
}

void event_set(Event* event, int) {
    kernel().set_event(event);
}

void event_clear(Event* event) {
    kernel().clear_event(event);
}

// A null timeout waits without limit, and zero only polls, which is the one form allowed at
// DISPATCH_LEVEL. Anything but a signalled event reads as STATUS_UNSUCCESSFUL without a time-out
// and as STATUS_TIMEOUT with one.
NTSTATUS event_wait(Event* event, const LONGLONG* timeout_100ns) {
    const bool polls = timeout_100ns != nullptr && *timeout_100ns == 0;
    if (SimKernel::irql() >= DISPATCH_LEVEL && !polls) {
        SimKernel::bug_check("waiting with a time-out at DISPATCH_LEVEL");
    }
    Event* events[] = {event};
    if (timeout_100ns == nullptr) {
        return kernel().wait_any(events, 1, nullptr) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    // Converts units of 100 ns to nanoseconds: 10,000 units become 1,000,000 ns, which is 1 ms.
    const ostrelle::base::Duration timeout(*timeout_100ns * 100);
    return kernel().wait_any(events, 1, &timeout) == 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

// On success the caller owns one reference and gives it back with event_dereference. On failure
// *event is null and no reference is kept.
NTSTATUS event_reference_by_handle(HANDLE handle, KPROCESSOR_MODE, Event** event) {
    apc_at_most("ObReferenceObjectByHandle");
    *event = nullptr;
    sim::KernelObject* object = kernel().current_process().reference_handle(handle);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->type != sim::KernelObject::Type::Event) {
        // The lookup has already taken a reference, so an object of the wrong type must be
        // released before it is refused.
        object->dereference();
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *event = static_cast<Event*>(object);
    return STATUS_SUCCESS;
}

void event_dereference(Event* event) {
    event->dereference();
}

Event* event_from_kernel(PKEVENT event) {
    return event;
}

// ---- threads -------------------------------------------------------------------------------------

struct Thread {
    std::thread thread;
};

// Runs `body` on a real thread. `context` is passed as a bare pointer and must stay valid until
// the body is done with it. On success the caller owns *thread and must pass it to thread_join; on
// failure *thread is null.
NTSTATUS thread_start(void (*body)(void*), void* context, core::PoolType pool, Thread** thread) {
    passive_only("PsCreateSystemThread");
    *thread = nullptr;
    SimKernel& k = kernel();
    if (k.should_fail(sim::Fault::ThreadStart)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* memory = k.pool_allocate(sizeof(Thread), pool);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* t = new (memory) Thread();
    // Counted before the thread exists, so a body that finishes at once cannot report its end
    // ahead of its start.
    k.thread_started();
    // The lambda holds the kernel that was current at the start, so thread_ended reaches the same
    // kernel that counted the thread.
    t->thread = std::thread([&k, body, context] {
        ostrelle::platform::os::set_current_thread_name("sim-kernel");
        SimKernel::set_irql(PASSIVE_LEVEL);
        body(context);
        k.thread_ended();
    });
    *thread = t;
    return STATUS_SUCCESS;
}

void thread_join(Thread* thread) {
    // The join must come first: destroying a std::thread that is still joinable terminates the
    // program. It blocks until the body returns, so the body has to be told to finish beforehand.
    thread->thread.join();
    thread->~Thread();
    kernel().pool_free(thread);
}

void thread_set_current_priority(LONG priority) {
    t_priority = priority;
}

// ---- pages ---------------------------------------------------------------------------------------

NTSTATUS pages_allocate(SIZE_T bytes, Pages** pages, SIZE_T* got) {
    apc_at_most("MmAllocatePagesForMdlEx");
    *pages = nullptr;
    *got = 0;
    SimKernel& k = kernel();
    if (k.should_fail(sim::Fault::PagesAllocate)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const bool short_allocation = k.should_fail(sim::Fault::PagesShort);
    const int fd = memfd_create("lumaduct-pages", MFD_CLOEXEC);
    if (fd < 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T size = page_rounded(bytes);
    // A short allocation loses one page: 10,000 bytes round to 12,288 and yield 8192. A single
    // page yields 0, still with STATUS_SUCCESS and a list that must be freed.
    if (short_allocation) {
        size = size > 4096 ? size - 4096 : 0;
    }
    if (ftruncate(fd, static_cast<off_t>(size == 0 ? 4096 : size)) != 0) {
        close(fd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* p = new Pages();
    p->fd = fd;
    p->bytes = size;
    k.pages_created();
    *pages = p;
    *got = size;
    return STATUS_SUCCESS;
}

void pages_free(Pages* pages) {
    apc_at_most("MmFreePagesFromMdl");
    // Closing the descriptor would not remove existing mappings, so leftover views are caught here
    // by count. partial_views covers those made through partial lists.
    if (pages->views != 0 || pages->partial_views != 0) {
        SimKernel::bug_check("freeing pages that are still mapped");
    }
    close(pages->fd);
    delete pages;
    kernel().pages_destroyed();
}

// Describes the first `bytes` bytes of `source` without copying. It borrows the descriptor, so the
// source must outlive the partial list. Null is returned for a null source, a length beyond the
// source, or an injected pool failure.
Pages* partial_pages_create(Pages* source, SIZE_T bytes) {
    if (source == nullptr || bytes > source->bytes || kernel().should_fail(sim::Fault::PoolAllocate)) {
        return nullptr;
    }
    auto* p = new Pages();
    p->fd = source->fd;
    p->bytes = bytes;
    p->source = source;
    kernel().pages_created();
    return p;
}

// Leaves the descriptor open, because it belongs to the source. The list was counted with
// pages_created like a full one, so it is also counted out.
void partial_pages_free(Pages* pages) {
    if (pages->views != 0) {
        SimKernel::bug_check("freeing a partial page list that is still mapped");
    }
    delete pages;
    kernel().pages_destroyed();
}

void* pages_map_kernel(Pages* pages, bool) {
    SimKernel& k = kernel();
    if (k.should_fail(sim::Fault::MapKernel)) {
        return nullptr;
    }
    void* view = map_pages(pages, false);
    if (view != nullptr) {
        k.note_kernel_view(view, page_rounded(pages->bytes), true);
        count_view(pages, 1);
    }
    return view;
}

void pages_unmap_kernel(Pages* pages, void* view) {
    // The record goes before the mapping does: once munmap returns, another mmap may receive the
    // same addresses.
    kernel().note_kernel_view(view, page_rounded(pages->bytes), false);
    munmap(view, page_rounded(pages->bytes));
    count_view(pages, -1);
}

// Maps into the process that is current at the call, so the caller must be running in the intended
// one. The view is recorded there under its address, which pages_unmap_user later looks up. *view
// is null on failure.
NTSTATUS pages_map_user(Pages* pages, bool, void** view) {
    apc_at_most("MmMapLockedPagesSpecifyCache for user mode");
    *view = nullptr;
    SimKernel& k = kernel();
    if (k.should_fail(sim::Fault::MapUser)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    sim::SimProcess& process = k.current_process();
    // A 32-bit process needs an address that fits its pointers, hence the low mapping where the
    // platform offers one.
    void* mapped = map_pages(pages, process.is_32bit());
    if (mapped == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    process.add_view(mapped, page_rounded(pages->bytes), pages);
    count_view(pages, 1);
    *view = mapped;
    return STATUS_SUCCESS;
}

// Works on `owner`, not on the current process, so it can be called from another context as long
// as the owner's address space still exists.
void pages_unmap_user(Pages* pages, void* view, Process* owner) {
    apc_at_most("MmUnmapLockedPages of a user view");
    auto* process = reinterpret_cast<sim::SimProcess*>(owner);
    if (process == nullptr || !process->address_space_alive()) {
        SimKernel::bug_check("unmapping a user view of a process whose address space is gone");
    }
    if (!process->unmap_view(view)) {
        SimKernel::bug_check("unmapping a user view that is not mapped");
    }
    count_view(pages, -1);
}

// Pages and the MDL are the same object here, so the conversion creates nothing to free and the
// result lives exactly as long as the list.
PMDL pages_to_mdl(Pages* pages) {
    return pages;
}

Pages* pages_from_mdl(PMDL mdl) {
    return mdl;
}

// ---- requests and processes ------------------------------------------------------------------------

PIO_STACK_LOCATION current_stack(PIRP irp) {
    return irp->CurrentStackLocation;
}

// Ends a request exactly once with a final status. The result is stored in the IRP and in the
// SimIrp around it; the stack location is overwritten last, so callers must read what they need
// from it before completing.
void complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information, int boost) {
    sim::SimIrp& request = sim::SimIrp::of(irp);
    if (status == STATUS_PENDING) {
        SimKernel::bug_check("a request completed with STATUS_PENDING");
    }
    if (++request.completions != 1) {
        SimKernel::bug_check("a request completed twice");
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    request.status = status;
    request.information = information;
    request.boost = boost;
    // A completed request belongs to the I/O manager again: whoever reads it now reads garbage.
    std::memset(&request.stack, 0xDD, sizeof request.stack);
}

bool request_from_32bit_process(PIRP irp) {
    return sim::SimIrp::of(irp).from_32bit;
}

// Hands out the simulated process behind an opaque pointer and takes no count, so
// process_dereference has nothing to undo. The other process functions cast the pointer back.
Process* process_reference_current() {
    return reinterpret_cast<Process*>(&kernel().current_process());
}

void process_dereference(Process*) {}

bool process_is_current(const Process* process) {
    return reinterpret_cast<const sim::SimProcess*>(process) == &kernel().current_process();
}

bool process_address_space_exists(const Process* process) {
    return reinterpret_cast<const sim::SimProcess*>(process)->address_space_alive();
}

bool requester_may_own_channel(PIRP irp) {
    passive_only("SeQueryInformationToken");
    const sim::SimProcess* requester = sim::SimIrp::of(irp).requester;
    if (requester == nullptr) {
        return true;  // a kernel-mode create
    }
    const sim::TokenSids& token = sim::token_sids(requester->token());
    // Groups are handed over one at a time by index, as views into the token's own storage, so
    // nothing is copied.
    return core::may_own_channel(
        token.user.data(), static_cast<std::uint32_t>(token.user.size()),
        static_cast<std::uint32_t>(token.groups.size()), [&](std::uint32_t i) {
            const sim::TokenSids::Group& g = token.groups[i];
            return core::TokenGroup{g.sid.data(), static_cast<std::uint32_t>(g.sid.size()), g.attributes};
        });
}

// Simulated user and kernel memory share one Linux address space, so the kernel is asked whether
// the range is its own. Addresses below 0x10000, null among them, are refused even for a length of
// zero.
NTSTATUS copy_from_user(void* kernel_destination, const void* user_source, SIZE_T bytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(user_source);
    if (address < 0x10000 || kernel().is_kernel_address(user_source, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(kernel_destination, user_source, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS copy_to_user(void* user_destination, const void* kernel_source, SIZE_T bytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(user_destination);
    if (address < 0x10000 || kernel().is_kernel_address(user_destination, bytes)) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(user_destination, kernel_source, bytes);
    return STATUS_SUCCESS;
}

// ---- device interfaces and registry --------------------------------------------------------------

NTSTATUS register_device_interface(PDEVICE_OBJECT physical_device, const core::Guid& interface_class,
                                   UNICODE_STRING* link) {
    passive_only("IoRegisterDeviceInterface");
    SimKernel& k = kernel();
    if (k.should_fail(sim::Fault::RegisterInterface)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const std::u16string text = k.register_interface(physical_device, interface_class);
    // The kernel's own allocation, not the driver's; freed with free_unicode_string.
    auto* buffer = static_cast<WCHAR*>(k.pool_allocate((text.size() + 1) * sizeof(WCHAR), core::PoolType::Paged));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    // `link` is written only on success. Length leaves out the terminator and MaximumLength
    // includes it: 10 characters give 20 and 22.
    link->Buffer = buffer;
    link->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    link->MaximumLength = static_cast<USHORT>(link->Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS set_device_interface_state(const UNICODE_STRING* link, bool enable) {
    passive_only("IoSetDeviceInterfaceState");
    // Length counts bytes, so 20 gives 10 characters. The text is taken by length and needs no
    // terminator.
    const std::u16string text(link->Buffer, link->Length / sizeof(WCHAR));
    return kernel().set_interface_state(text, enable) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

void free_unicode_string(UNICODE_STRING* text) {
    kernel().pool_free(text->Buffer);
    text->Buffer = nullptr;
    text->Length = text->MaximumLength = 0;
}

NTSTATUS registry_open_key(HANDLE* key, HANDLE parent, const char16_t* path, ULONG path_chars, ACCESS_MASK access,
                           ULONG) {
    passive_only("ZwOpenKey");
    // The path is counted too: exactly path_chars characters are read.
    return kernel().registry().open(key, parent, std::u16string(path, path_chars), access);
}

void registry_close_key(HANDLE key) {
    passive_only("ZwClose");
    kernel().registry().close(key);
}

NTSTATUS registry_enumerate_subkey(HANDLE key, ULONG index, char16_t* name, ULONG capacity) {
    passive_only("ZwEnumerateKey");
    std::u16string text;
    const NTSTATUS status = kernel().registry().enumerate(key, index, text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // `capacity` counts characters with the terminator, so a name of 4 characters needs 5. A name
    // that does not fit is not written at all, not even in part.
    if (text.size() + 1 > capacity) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Writes a 12-byte header of three ULONGs (zero, type, data length) followed by the data, as in
// KEY_VALUE_PARTIAL_INFORMATION. A 4-byte value needs 16 bytes.
NTSTATUS registry_query_value(HANDLE key, const char16_t* name, void* buffer, ULONG buffer_bytes, ULONG* result_bytes) {
    passive_only("ZwQueryValueKey");
    sim::SimRegistry::Value value;
    const NTSTATUS status = kernel().registry().query(key, text_of(name), value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG needed = 12 + static_cast<ULONG>(value.data.size());
    *result_bytes = needed;
    // The needed size is already in *result_bytes, so the caller can retry with a larger buffer.
    // When the lookup itself fails, *result_bytes is left alone.
    if (needed > buffer_bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    const ULONG header[3] = {0, value.type, static_cast<ULONG>(value.data.size())};
    std::memcpy(bytes, header, sizeof header);
    std::memcpy(bytes + 12, value.data.data(), value.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS registry_set_value(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG bytes) {
    passive_only("ZwSetValueKey");
    return kernel().registry().write(key, text_of(name), type, data, bytes);
}

}  // namespace lumaduct::kplat
