/*
 * Simulates the kernel services a driver leans on: handle tables and mapped views of processes,
 * pool memory, events and waits, interrupt levels, lock-order checks, device interfaces and
 * injected faults. One SimKernel is installed at a time and found through a global pointer, while
 * the interrupt level, current process and held locks belong to the thread. Separate mutexes guard
 * the shared tables. A broken kernel rule ends the program in bug_check instead of returning an
 * error.
 */
#include "sim/sim_kernel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumaduct::sim {

namespace {

SimKernel* g_kernel = nullptr;
// A new thread starts at PASSIVE_LEVEL with no locks held, and its null process makes
// current_process fall back on the system process.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local SimProcess* t_process = nullptr;
thread_local std::vector<const void*> t_held_locks;

std::u16string guid_text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return std::u16string(text, text + 36);
}

// S-1-<authority>-<sub-authorities...>
std::vector<std::uint8_t> sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
    // The layout is revision 1, the sub-authority count, a 6-byte authority with its low byte
    // last, then 4 bytes per sub-authority with the low byte first. sid(5, {32, 544}) gives 01 02
    // 00 00 00 00 00 05, then 20 00 00 00, then 20 02 00 00.
    std::vector<std::uint8_t> bytes = {1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
    for (std::uint32_t sub : subs) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
        }
    }
    return bytes;
}

constexpr std::uint32_t kMandatoryEnabled = 0x7;  // mandatory, enabled by default, enabled
constexpr std::uint32_t kOwnerEnabled = 0xE;      // enabled by default, enabled, owner
constexpr std::uint32_t kDenyOnly = 0x10;         // kept by a filtered token: counts only to deny

}  // namespace

const TokenSids& token_sids(Token token) {
    static const std::vector<std::uint8_t> everyone = sid(1, {0});
    static const std::vector<std::uint8_t> administrators = sid(5, {32, 544});
    static const std::vector<std::uint8_t> users = sid(5, {32, 545});
    static const std::vector<std::uint8_t> interactive = sid(5, {4});
    static const std::vector<std::uint8_t> person = sid(5, {21, 1111, 2222, 3333, 1001});
    static const TokenSids system{sid(5, {18}), {{administrators, kOwnerEnabled}, {everyone, kMandatoryEnabled}}};
    static const TokenSids administrator{
        person, {{administrators, kOwnerEnabled}, {interactive, kMandatoryEnabled}, {everyone, kMandatoryEnabled}}};
    static const TokenSids interactive_user{person,
                                            {{administrators, kDenyOnly},
                                             {users, kMandatoryEnabled},
                                             {interactive, kMandatoryEnabled},
                                             {everyone, kMandatoryEnabled}}};
    static const TokenSids service{sid(5, {19}), {{sid(5, {6}), kMandatoryEnabled}, {users, kMandatoryEnabled}}};
    static const TokenSids network{sid(5, {20}), {{sid(5, {2}), kMandatoryEnabled}, {everyone, kMandatoryEnabled}}};
    switch (token) {
        case Token::System:
            return system;
        case Token::Administrator:
            return administrator;
        case Token::InteractiveUser:
            return interactive_user;
        case Token::Service:
            return service;
        case Token::Network:
            break;
    }
    return network;
}

// ---- SimProcess --------------------------------------------------------------------------------

SimProcess::SimProcess(std::uint32_t id, std::string name, bool is_32bit, Token token)
    : id_(id), name_(std::move(name)), is_32bit_(is_32bit), token_(token) {}

SimProcess::~SimProcess() {
    for (auto& [handle, object] : handles_) {
        object->dereference();
    }
    tear_down_address_space();
}

// Takes over the caller's reference, which is dropped by whoever removes the handle or by the
// destructor. Values rise by 4 and a removed one is not reused, so a stale handle finds nothing
// rather than another object.
HANDLE SimProcess::insert_handle(KernelObject* object) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t value = next_handle_;
    next_handle_ += 4;
    handles_[value] = object;
    return reinterpret_cast<HANDLE>(value);
}

KernelObject* SimProcess::reference_handle(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) {
        return nullptr;
    }
    it->second->reference();
    return it->second;
}

KernelObject* SimProcess::remove_handle(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) {
        return nullptr;
    }
    KernelObject* object = it->second;
    handles_.erase(it);
    return object;
}

std::vector<HANDLE> SimProcess::handles() const {
    std::lock_guard lock(mutex_);
    std::vector<HANDLE> out;
    for (const auto& [value, object] : handles_) {
        out.push_back(reinterpret_cast<HANDLE>(value));
    }
    return out;
}

void SimProcess::add_view(void* view, std::size_t bytes, kplat::Pages* pages) {
    std::lock_guard lock(mutex_);
    views_[view] = View{bytes, pages};
}

bool SimProcess::unmap_view(void* view) {
    std::lock_guard lock(mutex_);
    auto it = views_.find(view);
    if (it == views_.end()) {
        return false;
    }
    // With a keeper set, the view is handed over instead of unmapped, so its address stays mapped
    // until the last owner of the KeptViews lets go.
    if (kept_ != nullptr) {
        kept_->add(view, it->second.bytes);
    } else {
        munmap(view, it->second.bytes);
    }
    views_.erase(it);
    return true;
}

void SimProcess::keep_views(std::shared_ptr<KeptViews> into) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(into);
}

KeptViews::~KeptViews() {
    for (const auto& [view, bytes] : views_) {
        munmap(view, bytes);
    }
}

void KeptViews::add(void* view, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    views_.emplace_back(view, bytes);
}

std::size_t KeptViews::size() const {
    std::lock_guard lock(mutex_);
    return views_.size();
}

std::size_t SimProcess::view_count() const {
    std::lock_guard lock(mutex_);
    return views_.size();
}

// Returns how many views were still mapped. A repeated call finds none and returns 0, so the
// destructor can run it again after terminate_process.
std::size_t SimProcess::tear_down_address_space() {
    std::lock_guard lock(mutex_);
    const std::size_t leaked = views_.size();
    for (const auto& [view, mapping] : views_) {
        if (kept_ != nullptr) {
            kept_->add(view, mapping.bytes);
        } else {
            munmap(view, mapping.bytes);
        }
        // A view of part of another Pages object is counted in that source as well, so both counts
        // must fall. The Pages objects must still exist at this point.
        --mapping.pages->views;
        if (mapping.pages->source != nullptr) {
            --mapping.pages->source->partial_views;
        }
    }
    views_.clear();
    alive_ = false;
    return leaked;
}

// ---- SimKernel ---------------------------------------------------------------------------------

SimKernel::SimKernel(ostrelle::base::Clock& clock) : clock_(clock) {
    if (g_kernel != nullptr) {
        bug_check("a second simulated kernel was created while one is installed");
    }
    system_process_ = std::make_unique<SimProcess>(4, "System", false, Token::System);
    g_kernel = this;
}

SimKernel::~SimKernel() {
    // The global pointer stays set while processes go, since releasing their objects can run code
    // that calls current(). The system process goes after the others because current_process falls
    // back on it.
    processes_.clear();
    system_process_.reset();
    g_kernel = nullptr;
}

SimKernel& SimKernel::current() {
    if (g_kernel == nullptr) {
        bug_check("kplat called without a simulated kernel");
    }
    return *g_kernel;
}

SimKernel* SimKernel::installed() {
    return g_kernel;
}

void SimKernel::bug_check(const std::string& message) {
    std::fprintf(stderr, "simulated kernel bug check: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void SimKernel::fail_at(Fault fault, int nth) {
    std::lock_guard lock(fault_mutex_);
    fail_countdown_[static_cast<int>(fault)] = nth;
}

void SimKernel::fail_always(Fault fault, bool on) {
    std::lock_guard lock(fault_mutex_);
    fail_always_[static_cast<int>(fault)] = on;
}

bool SimKernel::should_fail(Fault fault) {
    std::lock_guard lock(fault_mutex_);
    const int i = static_cast<int>(fault);
    if (fail_always_[i]) {
        return true;
    }
    // After fail_at(fault, 3) two calls pass, the third brings the countdown to 0 and fails, and
    // later calls pass again because 0 means off. The countdown stands still while fail_always is
    // on.
    if (fail_countdown_[i] > 0 && --fail_countdown_[i] == 0) {
        return true;
    }
    return false;
}

ULONG SimKernel::query_system_version() {
    require_irql_at_most(PASSIVE_LEVEL, "RtlGetVersion");
    ++version_queries_;
    return version_;
}

void* SimKernel::pool_allocate(std::size_t bytes, core::PoolType type) {
    require_irql_at_most(type == core::PoolType::Paged ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePool");
    if (should_fail(Fault::PoolAllocate)) {
        return nullptr;
    }
    // A zero-byte request still gets an address of its own, since null means failure to the caller
    // and the address is the key in pool_.
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0xCD, bytes);  // the pool does not zero
    std::lock_guard lock(pool_mutex_);
    pool_[reinterpret_cast<std::uintptr_t>(memory)] = bytes;
    // The peak counts live allocations, not bytes.
    pool_peak_ = std::max(pool_peak_, pool_.size());
    ++pool_allocations_[static_cast<int>(type)];
    return memory;
}

std::size_t SimKernel::pool_allocations(core::PoolType type) const {
    std::lock_guard lock(pool_mutex_);
    return pool_allocations_[static_cast<int>(type)];
}

void SimKernel::pool_free(void* memory) {
    if (memory == nullptr) {
        return;
    }
    {
        // The entry must go before the memory does. If the memory were freed first, another thread
        // could be given the same address and record it, and this erase would remove that thread's
        // entry.
        std::lock_guard lock(pool_mutex_);
        if (pool_.erase(reinterpret_cast<std::uintptr_t>(memory)) != 1) {
            bug_check("freeing memory that is not a pool allocation");
        }
    }
    std::free(memory);
}

std::size_t SimKernel::pool_outstanding() const {
    std::lock_guard lock(pool_mutex_);
    return pool_.size();
}

std::size_t SimKernel::pool_peak() const {
    std::lock_guard lock(pool_mutex_);
    return pool_peak_;
}

bool SimKernel::is_kernel_address(const void* address, std::size_t bytes) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const auto end = begin + bytes;
    auto overlaps = [&](const std::map<std::uintptr_t, std::size_t>& ranges) {
        for (const auto& [start, size] : ranges) {
            // Both ranges exclude their end. With an allocation of 0x100 bytes at 0x1000, a
            // 0x20-byte range at 0x10F0 overlaps it and one starting at 0x1100 does not.
            if (begin < start + size && start < end) {
                return true;
            }
        }
        return false;
    };
    {
        std::lock_guard lock(pool_mutex_);
        if (overlaps(pool_)) {
            return true;
        }
    }
    std::lock_guard lock(views_mutex_);
    return overlaps(kernel_views_);
}

SimProcess& SimKernel::create_process(std::string name, bool is_32bit, Token token) {
    std::lock_guard lock(process_mutex_);
    // The vector holds pointers, so the returned reference stays valid when later processes make
    // it grow.
    processes_.push_back(std::make_unique<SimProcess>(next_process_id_++, std::move(name), is_32bit, token));
    return *processes_.back();
}

// Scopes nest on a thread. When the last reference goes inside a caller's scope, the close
// switches to the system process and then returns to that caller's.
SimKernel::ProcessScope::ProcessScope(SimProcess& process) : previous_(t_process) {
    t_process = &process;
}

SimKernel::ProcessScope::~ProcessScope() {
    t_process = previous_;
}

SimProcess& SimKernel::current_process() {
    return t_process != nullptr ? *t_process : *system_process_;
}

KIRQL SimKernel::irql() {
    return t_irql;
}

void SimKernel::set_irql(KIRQL irql) {
    t_irql = irql;
}

void SimKernel::require_irql_at_most(KIRQL highest, const char* call) {
    if (t_irql > highest) {
        bug_check(std::string(call) + " called at IRQL " + std::to_string(t_irql) + ", above " +
                  (highest == PASSIVE_LEVEL ? "PASSIVE_LEVEL"
                   : highest == APC_LEVEL   ? "APC_LEVEL"
                                            : "DISPATCH_LEVEL"));
    }
}

kplat::Event* SimKernel::create_event(kplat::EventKind kind, bool signalled) {
    return new kplat::Event(kind, signalled);
}

// Returns the lowest signalled index, or -1 when the time runs out. A null timeout waits without
// limit, and a timeout of zero or less only polls.
int SimKernel::wait_any(kplat::Event* const* events, std::size_t count, const ostrelle::base::Duration* timeout) {
    std::unique_lock lock(dispatcher_mutex_);
    auto ready = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            if (events[i]->signalled) {
                return true;
            }
        }
        return false;
    };
    if (timeout == nullptr) {
        ostrelle::base::Clock::wait(lock, dispatcher_cv_, ready);
    } else if (timeout->count() > 0 && !ready()) {
        clock_.wait_until(lock, dispatcher_cv_, clock_.deadline_after(*timeout), ready);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (events[i]->signalled) {
            // A synchronization event releases a single waiter, so it is reset under the same lock
            // that saw it set. A notification event stays signalled until clear_event.
            if (events[i]->kind == kplat::EventKind::Synchronization) {
                events[i]->signalled = false;
            }
            auto hook = wait_hooks_.find(events[i]);
            if (hook != wait_hooks_.end()) {
                // A hook runs once, so it is erased before it is called. It runs with the lock
                // released because it may itself set or wait on events, which takes
                // dispatcher_mutex_ again.
                std::function<void()> run = std::move(hook->second);
                wait_hooks_.erase(hook);
                lock.unlock();
                run();
            }
            return static_cast<int>(i);
        }
    }
    return -1;
}

void SimKernel::after_wait(kplat::Event* event, std::function<void()> hook) {
    std::lock_guard lock(dispatcher_mutex_);
    wait_hooks_[event] = std::move(hook);
}

void SimKernel::set_event(kplat::Event* event) {
    {
        std::lock_guard lock(dispatcher_mutex_);
        event->signalled = true;
    }
    // Waiters on different events share this one condition variable, so waking a single thread
    // could pick one whose events are not set.
    dispatcher_cv_.notify_all();
    // The callback runs on the setter's thread without the lock. The event must stay alive until
    // it returns, even if a waiter has already woken.
    if (event->on_set) {
        event->on_set();
    }
}

void SimKernel::clear_event(kplat::Event* event) {
    std::lock_guard lock(dispatcher_mutex_);
    event->signalled = false;
}

bool SimKernel::event_is_set(kplat::Event* event) {
    std::lock_guard lock(dispatcher_mutex_);
    return event->signalled;
}

// Learns the lock order as locks are taken. Taking B while holding A records B under A; taking A
// later while holding B finds that record and stops the program, even if no deadlock occurred in
// this run.
void SimKernel::note_acquire(const void* lock) {
    {
        std::lock_guard guard(order_mutex_);
        for (const void* held : t_held_locks) {
            if (held == lock) {
                continue;
            }
            auto it = acquired_before_.find(lock);
            if (it != acquired_before_.end() && it->second.count(held) != 0) {
                bug_check("lock order inversion: a lock is taken while holding one that is taken after it elsewhere");
            }
            acquired_before_[held].insert(lock);
        }
    }
    t_held_locks.push_back(lock);
}

void SimKernel::note_release(const void* lock) {
    // The search starts at the newest lock, but releases need not come in reverse order. Below,
    // next(it).base() gives the forward iterator to the same element, which erase needs.
    auto it = std::find(t_held_locks.rbegin(), t_held_locks.rend(), lock);
    if (it == t_held_locks.rend()) {
        bug_check("releasing a lock the thread does not hold");
    }
    t_held_locks.erase(std::next(it).base());
}

// Orders are keyed by address, so a destroyed lock must be forgotten both as holder and as
// follower. Otherwise a new lock at the same address would inherit its order and could trip a
// false inversion.
void SimKernel::forget_lock(const void* lock) {
    std::lock_guard guard(order_mutex_);
    acquired_before_.erase(lock);
    for (auto& [held, after] : acquired_before_) {
        after.erase(lock);
    }
}

// Removing a view that is not recorded is fatal, which catches a double unmap.
void SimKernel::note_kernel_view(void* view, std::size_t bytes, bool add) {
    std::lock_guard lock(views_mutex_);
    if (add) {
        kernel_views_[reinterpret_cast<std::uintptr_t>(view)] = bytes;
    } else if (kernel_views_.erase(reinterpret_cast<std::uintptr_t>(view)) != 1) {
        bug_check("unmapping a kernel view that is not mapped");
    }
}

std::size_t SimKernel::kernel_views() const {
    std::lock_guard lock(views_mutex_);
    return kernel_views_.size();
}

// Registering the same class again returns the existing link and leaves its enabled state alone. A
// new interface starts disabled, and create_file passes over it until set_interface_state enables
// it.
std::u16string SimKernel::register_interface(PDEVICE_OBJECT physical_device, const GUID& interface_class) {
    std::lock_guard lock(interface_mutex_);
    const std::u16string link = std::u16string(u"\\??\\") + kDeviceInstance + u"#{" + guid_text(interface_class) + u"}";
    for (const DeviceInterface& existing : interfaces_) {
        if (existing.link == link) {
            return link;
        }
    }
    interfaces_.push_back(DeviceInterface{interface_class, physical_device, link, false});
    return link;
}

bool SimKernel::set_interface_state(const std::u16string& link, bool enabled) {
    std::lock_guard lock(interface_mutex_);
    for (DeviceInterface& i : interfaces_) {
        if (i.link == link) {
            i.enabled = enabled;
            return true;
        }
    }
    return false;
}

// Returning a copy lets create_file loop over the interfaces and call into the driver without
// holding interface_mutex_, which registering or enabling an interface from there would need.
std::vector<SimKernel::DeviceInterface> SimKernel::interfaces() const {
    std::lock_guard lock(interface_mutex_);
    return interfaces_;
}

}  // namespace lumaduct::sim
