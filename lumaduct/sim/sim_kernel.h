// The simulated Windows kernel the driver runs on in the Linux build: pool with leak accounting,
// IRQL tracking, mutexes, spin locks and events (one dispatcher lock, as the real kernel has,
// so several objects can be waited on at once), system threads, processes with handle tables
// and address spaces, pages mapped twice so kernel and user addresses differ, a case-insensitive
// registry, device interfaces, and injectable failures. kplat_sim.cpp puts kplat on top of it.
//
// Misuse the real kernel punishes with a bug check (a wait at DISPATCH_LEVEL, a call documented
// for PASSIVE_LEVEL made above it, a lock-order inversion, pages freed while still mapped,
// unmapping a view of a process whose address space is gone) aborts the process with a message,
// so death tests can show it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "driver/kplat.h"
#include "sim/sim_registry.h"

namespace lumaduct::sim {

// Who a process runs as. Only the first three may own a client channel.
enum class Token { System, Administrator, InteractiveUser, Service, Network };

// The security identifiers a token of each kind carries, in the layout the kernel keeps them
// (revision, sub-authority count, authority, sub-authorities), with each group's attributes.
struct TokenSids {
    struct Group {
        std::vector<std::uint8_t> sid;
        std::uint32_t attributes;
    };
    std::vector<std::uint8_t> user;
    std::vector<Group> groups;
};
const TokenSids& token_sids(Token token);

// Places where the kernel can be told to fail.
enum class Fault {
    PoolAllocate,
    PagesAllocate,
    PagesShort,  // pages_allocate succeeds with fewer bytes than asked
    MapKernel,
    MapUser,
    ThreadStart,
    RegisterInterface,
    Count
};

class SimKernel;

// A kernel object reachable from handles: events and file objects.
struct KernelObject {
    enum class Type { Event, File };
    explicit KernelObject(Type t) : type(t) {}
    virtual ~KernelObject() = default;
    Type type;
    std::atomic<int> references{1};
    void reference() { references.fetch_add(1, std::memory_order_relaxed); }
    void dereference() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
};

// User views a process handed over instead of unmapping them (SimProcess::keep_views): the
// memory stays readable for whoever still holds the addresses and is unmapped when this goes.
class KeptViews {
public:
    KeptViews() = default;
    ~KeptViews();
    KeptViews(const KeptViews&) = delete;
    KeptViews& operator=(const KeptViews&) = delete;

    void add(void* view, std::size_t bytes);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<void*, std::size_t>> views_;
};

class SimProcess {
public:
    SimProcess(std::uint32_t id, std::string name, bool is_32bit, Token token);
    ~SimProcess();

    std::uint32_t id() const { return id_; }
    const std::string& name() const { return name_; }
    bool is_32bit() const { return is_32bit_; }
    Token token() const { return token_; }
    bool address_space_alive() const { return alive_.load(); }

    // Handle table. A handle keeps a reference on its object.
    HANDLE insert_handle(KernelObject* object);
    // A new reference, or null for an unknown handle.
    KernelObject* reference_handle(HANDLE handle);
    // The object the handle held (its reference passes to the caller), or null.
    KernelObject* remove_handle(HANDLE handle);
    std::vector<HANDLE> handles() const;

    // User views of pages mapped into this process.
    void add_view(void* view, std::size_t bytes, kplat::Pages* pages);
    // Removes the view and unmaps it, or hands it to the kept views; false when it is not mapped.
    bool unmap_view(void* view);
    // From now on views this process loses (unmapped by a driver, or left when the address space
    // ends) go to `into` instead of being unmapped: a program whose device was removed under it
    // keeps reading what it mapped. The pages are counted as unmapped either way.
    void keep_views(std::shared_ptr<KeptViews> into);
    std::size_t view_count() const;
    // Ends the address space: views left over are unmapped and counted as leaked.
    std::size_t tear_down_address_space();

private:
    std::uint32_t id_;
    std::string name_;
    bool is_32bit_;
    Token token_;
    std::atomic<bool> alive_{true};
    mutable std::mutex mutex_;
    std::map<std::uintptr_t, KernelObject*> handles_;
    std::uintptr_t next_handle_ = 4;
    struct View {
        std::size_t bytes;
        kplat::Pages* pages;
    };
    std::map<void*, View> views_;
    std::shared_ptr<KeptViews> kept_;
};

class SimKernel {
public:
    explicit SimKernel(ostrelle::base::Clock& clock);
    ~SimKernel();
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    // The kernel kplat reaches; exactly one at a time.
    static SimKernel& current();
    static SimKernel* installed();

    ostrelle::base::Clock& clock() { return clock_; }

    void set_system_version(ULONG version) { version_ = version; }
    // What RtlGetVersion reports; each call counts.
    ULONG query_system_version();
    std::size_t version_queries() const { return version_queries_.load(); }
    void set_performance_frequency(LONGLONG frequency) { frequency_ = frequency; }
    LONGLONG performance_frequency() const { return frequency_; }

    // ---- failures ----
    // The `nth` next use of `fault` (1 = the very next) fails, once.
    void fail_at(Fault fault, int nth = 1);
    void fail_always(Fault fault, bool on);
    bool should_fail(Fault fault);

    // ---- pool ----
    void* pool_allocate(std::size_t bytes, core::PoolType type);
    void pool_free(void* memory);
    std::size_t pool_outstanding() const;
    std::size_t pool_peak() const;
    // Allocations made from each pool since the kernel started.
    std::size_t pool_allocations(core::PoolType type) const;
    bool is_kernel_address(const void* address, std::size_t bytes) const;

    // ---- processes and thread context ----
    SimProcess& system_process() { return *system_process_; }
    SimProcess& create_process(std::string name, bool is_32bit = false, Token token = Token::InteractiveUser);
    // Runs the calling thread as `process` until the returned scope ends.
    class ProcessScope {
    public:
        ProcessScope(SimProcess& process);
        ~ProcessScope();
        ProcessScope(const ProcessScope&) = delete;
        ProcessScope& operator=(const ProcessScope&) = delete;

    private:
        SimProcess* previous_;
    };
    SimProcess& current_process();
    static KIRQL irql();
    static void set_irql(KIRQL irql);
    // Bug-checks a call documented for `highest` or below that runs above it.
    static void require_irql_at_most(KIRQL highest, const char* call);

    // ---- dispatcher objects ----
    std::mutex& dispatcher_mutex() { return dispatcher_mutex_; }
    std::condition_variable& dispatcher_cv() { return dispatcher_cv_; }
    kplat::Event* create_event(kplat::EventKind kind, bool signalled);
    // Waits until one of `events` is signalled (the lowest index wins and an auto-reset event is
    // consumed) or the time-out passes. Returns the index, or -1 on time-out.
    int wait_any(kplat::Event* const* events, std::size_t count, const ostrelle::base::Duration* timeout);
    void set_event(kplat::Event* event);
    void clear_event(kplat::Event* event);
    bool event_is_set(kplat::Event* event);
    // Runs `hook` once, on the waiting thread, when a wait is next satisfied by `event`: after
    // the wait is decided and before the waiter goes on, the point a test chooses to act at.
    void after_wait(kplat::Event* event, std::function<void()> hook);

    // ---- lock order ----
    void note_acquire(const void* lock);
    void note_release(const void* lock);
    void forget_lock(const void* lock);

    // ---- threads ----
    std::size_t live_system_threads() const { return live_threads_.load(); }
    void thread_started() { live_threads_.fetch_add(1); }
    void thread_ended() { live_threads_.fetch_sub(1); }

    // ---- pages ----
    std::size_t pages_outstanding() const { return pages_outstanding_.load(); }
    void pages_created() { pages_outstanding_.fetch_add(1); }
    void pages_destroyed() { pages_outstanding_.fetch_sub(1); }
    void note_kernel_view(void* view, std::size_t bytes, bool add);
    std::size_t kernel_views() const;

    // ---- registry and device interfaces ----
    SimRegistry& registry() { return registry_; }
    struct DeviceInterface {
        GUID interface_class;
        PDEVICE_OBJECT physical_device;
        std::u16string link;
        bool enabled;
    };
    std::u16string register_interface(PDEVICE_OBJECT physical_device, const GUID& interface_class);
    bool set_interface_state(const std::u16string& link, bool enabled);
    std::vector<DeviceInterface> interfaces() const;
    // The instance path the simulated root device gets.
    static constexpr const char16_t* kDeviceInstance = u"ROOT#MEDIA#0000";

    [[noreturn]] static void bug_check(const std::string& message);

private:
    ostrelle::base::Clock& clock_;
    ULONG version_ = 0x0A00;
    std::atomic<std::size_t> version_queries_{0};
    LONGLONG frequency_ = 10'000'000;

    std::mutex fault_mutex_;
    int fail_countdown_[static_cast<int>(Fault::Count)] = {};
    bool fail_always_[static_cast<int>(Fault::Count)] = {};

    mutable std::mutex pool_mutex_;
    std::map<std::uintptr_t, std::size_t> pool_;
    std::size_t pool_peak_ = 0;
    std::size_t pool_allocations_[3] = {};

    std::unique_ptr<SimProcess> system_process_;
    std::mutex process_mutex_;
    std::vector<std::unique_ptr<SimProcess>> processes_;
    std::uint32_t next_process_id_ = 100;

    std::mutex dispatcher_mutex_;
    std::condition_variable dispatcher_cv_;
    std::map<kplat::Event*, std::function<void()>> wait_hooks_;  // under dispatcher_mutex_

    std::mutex order_mutex_;
    std::map<const void*, std::set<const void*>> acquired_before_;

    std::atomic<std::size_t> live_threads_{0};
    std::atomic<std::size_t> pages_outstanding_{0};
    mutable std::mutex views_mutex_;
    std::map<std::uintptr_t, std::size_t> kernel_views_;

    SimRegistry registry_;
    mutable std::mutex interface_mutex_;
    std::vector<DeviceInterface> interfaces_;
};

}  // namespace lumaduct::sim

// The simulation's definitions of kplat's opaque objects.
namespace lumaduct::kplat {

struct Event : sim::KernelObject {
    Event(EventKind k, bool s) : sim::KernelObject(Type::Event), kind(k), signalled(s) {}
    EventKind kind;
    bool signalled;  // under the dispatcher mutex
    void* pool_charge = nullptr;
    // Also told when the event is set: a user-mode event of the platform layer the process waits on.
    std::function<void()> on_set;
};

struct Pages {
    int fd = -1;
    std::size_t bytes = 0;
    // A partial page list describes the first bytes of its source's pages.
    Pages* source = nullptr;
    // Views of these pages, kernel and user, and views made through partial lists of them.
    std::atomic<int> views{0};
    std::atomic<int> partial_views{0};
};

}  // namespace lumaduct::kplat
