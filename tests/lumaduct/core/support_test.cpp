/*
 * Runs the support code in an ordinary process by giving it a pool backend over malloc and a lock
 * primitive over std::mutex. The library tests start it with a system version, a clock frequency
 * and a pool, use it, and then stop it. Stopping matters, because the pool's destructor fails the
 * test if an allocation is still live, and the pool is declared before the library so that it
 * outlives it. The list, lock and reference-count tests need no library and check links, recursion
 * and counts directly.
 */
#include "core/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaduct::core {
namespace {

// Records every allocation by type and can be told to fail a number of times.
class RecordingPool final : public PoolBackend {
public:
    ~RecordingPool() { EXPECT_TRUE(live.empty()) << live.size() << " allocations left behind"; }
    // The type is recorded even for an attempt that is made to fail. failures counts down once per
    // call, so a value of 3 refuses three attempts and grants the fourth.
    void* allocate(std::size_t size, PoolType type) override {
        types.push_back(type);
        if (failures > 0) {
            --failures;
            return nullptr;
        }
        void* p = std::malloc(size);
        // The fill makes missing zeroing visible, since fresh malloc memory may happen to be zero.
        std::memset(p, 0xCD, size);
        live[p] = size;
        return p;
    }
    void release(void* memory) override {
        // A pointer that is unknown or already released erases nothing, and the assertion returns
        // before free is reached.
        ASSERT_EQ(live.erase(memory), 1u);
        std::free(memory);
    }
    std::vector<PoolType> types;
    std::map<void*, std::size_t> live;
    int failures = 0;
};

TEST(PoolType, FromFlagsAndVersion) {
    struct Case {
        std::uint32_t flags, version;
        PoolType want;
    };
    // Paged wins over both the version and the executable flag. Otherwise memory is non-executable
    // from version 0x0602 on, unless the executable flag asks for the plain non-paged type.
    const Case cases[] = {
        {0, 0x0601, PoolType::NonPaged},       {0, 0x0602, PoolType::NonPagedNx},
        {0, 0x0A00, PoolType::NonPagedNx},     {kPoolExecutable, 0x0A00, PoolType::NonPaged},
        {kPoolPaged, 0x0A00, PoolType::Paged}, {kPoolPaged | kPoolExecutable, 0x0601, PoolType::Paged},
    };
    for (const auto& c : cases) EXPECT_EQ(pool_type_for(c.flags, c.version), c.want) << c.flags << " " << c.version;
}

// start needs at least version 0x0501, a non-zero clock frequency and memory for its exit list.
// The last case makes that one allocation fail.
TEST(SupportLibrary, StartRefusesOldSystemsAndNoClock) {
    struct Case {
        const char* name;
        std::uint32_t version;
        std::uint64_t frequency;
        int pool_failures;
        bool want;
    };
    const Case cases[] = {
        {"Windows 2000", 0x0500, 10'000'000, 0, false},
        {"XP", 0x0501, 10'000'000, 0, true},
        {"no performance counter", 0x0A00, 0, 0, false},
        {"no memory for the exit list", 0x0A00, 10'000'000, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPool pool;
        pool.failures = c.pool_failures;
        SupportLibrary library;
        EXPECT_EQ(library.start(c.version, c.frequency, pool), c.want);
        EXPECT_EQ(library.initialised(), c.want);
        // stop is called after a refused start too, and the pool must be empty afterwards either
        // way.
        library.stop();
    }
}

// The first result holds until stop: a later start with an acceptable version still fails, and
// after a successful start one with 0x0500 still succeeds without changing the recorded version.
TEST(SupportLibrary, SecondStartReturnsTheFirstResult) {
    RecordingPool pool;
    SupportLibrary library;
    EXPECT_FALSE(library.start(0x0500, 1, pool));
    EXPECT_FALSE(library.start(0x0A00, 1, pool));
    library.stop();
    EXPECT_TRUE(library.start(0x0A00, 1, pool));
    EXPECT_TRUE(library.start(0x0500, 1, pool));
    EXPECT_EQ(library.system_version(), 0x0A00u);
    library.stop();
}

TEST(SupportLibrary, PoolFollowsTheSystemVersionAndZeroes) {
    // These two versions lie on either side of the point where the non-paged type changes.
    for (std::uint32_t version : {0x0601u, 0x0602u}) {
        RecordingPool pool;
        SupportLibrary library;
        ASSERT_TRUE(library.start(version, 1, pool));
        pool.types.clear();
        auto* p = static_cast<std::uint8_t*>(library.pool_allocate(32, kPoolZero));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 32; ++i) ASSERT_EQ(p[i], 0);
        EXPECT_EQ(pool.types.back(), version < 0x0602 ? PoolType::NonPaged : PoolType::NonPagedNx);
        library.pool_free(p);
        // Freeing null must not reach the pool, whose release would report an unknown pointer.
        library.pool_free(nullptr);
        library.stop();
    }
}

// Each failed attempt asks the callback whether to try again, and the allocation returns null once
// the callback refuses.
TEST(SupportLibrary, LowMemoryCallbackRetriesWhileItAsks) {
    RecordingPool pool;
    SupportLibrary library;
    ASSERT_TRUE(library.start(0x0A00, 1, pool));
    struct State {
        int calls = 0;
        int allow = 0;
    } state;
    library.set_low_memory_callback(
        [](std::size_t size, void* context) {
            auto* s = static_cast<State*>(context);
            EXPECT_EQ(size, 64u);
            return ++s->calls <= s->allow;
        },
        &state);

    // Three attempts fail and the callback allows each retry, so the fourth attempt succeeds after
    // three calls.
    pool.failures = 3;
    state.allow = 5;
    void* p = library.pool_allocate(64, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(state.calls, 3);
    library.pool_free(p);

    pool.failures = 10;
    // calls still holds 3 from the first part, so it has to go back to 0 before the new allowance
    // of 2 means anything.
    state = {0, 2};
    EXPECT_EQ(library.pool_allocate(64, 0), nullptr);
    EXPECT_EQ(state.calls, 3);  // two retries granted, the third refused
    library.stop();
}

// The callbacks get their state through the context pointer, so ran must live until stop has
// returned. The pool is checked right after stop, which has to free the callback records itself.
TEST(SupportLibrary, StopRunsExitCallbacksInOrderAndFreesThem) {
    RecordingPool pool;
    SupportLibrary library;
    ASSERT_TRUE(library.start(0x0A00, 1, pool));
    std::vector<int> ran;
    auto record = [](void* context) { static_cast<std::vector<int>*>(context)->push_back(1); };
    auto record2 = [](void* context) { static_cast<std::vector<int>*>(context)->push_back(2); };
    ASSERT_TRUE(library.add_exit_callback(record, &ran));
    ASSERT_TRUE(library.add_exit_callback(record2, &ran));
    library.stop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_TRUE(pool.live.empty());
}

// The links live in the base class, so the list refers to the items without owning them, and the
// tests keep them on the stack.
struct Item : ListNode {
    explicit Item(int v) : value(v) {}
    int value;
};

// Walks the list in both directions and checks count. The backward walk inserts at the front, so
// intact links give two equal vectors.
std::vector<int> values(const List& list) {
    std::vector<int> out;
    for (ListNode* n = list.first; n != nullptr; n = n->next) out.push_back(static_cast<Item*>(n)->value);
    std::vector<int> backwards;
    for (ListNode* n = list.last; n != nullptr; n = n->prev)
        backwards.insert(backwards.begin(), static_cast<Item*>(n)->value);
    EXPECT_EQ(out, backwards) << "forward and backward links disagree";
    EXPECT_EQ(out.size(), list.count);
    return out;
}

// Removes a middle node, then the last, then the only one left, since each changes different
// links. A removed node has its own links cleared.
TEST(List, AppendRemoveAndRemoveFirst) {
    List list;
    Item a(1), b(2), c(3);
    list_append(list, a);
    list_append(list, b);
    list_append(list, c);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3}));
    list_remove(list, b);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(b.prev, nullptr);
    EXPECT_EQ(b.next, nullptr);
    list_remove(list, c);
    EXPECT_EQ(values(list), (std::vector<int>{1}));
    EXPECT_EQ(list_remove_first(list), &a);
    EXPECT_EQ(values(list), (std::vector<int>{}));
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list_remove_first(list), nullptr);
}

// A test primitive over std::mutex that counts how often the primitive itself is taken.
struct MutexPrimitive {
    void acquire() {
        mutex.lock();
        // Counted after locking, so the mutex also protects the counter.
        ++acquisitions;
    }
    void release() { mutex.unlock(); }
    // Each live thread has its own marker, so its address identifies the thread.
    static const void* current_thread() {
        thread_local char marker;
        return &marker;
    }
    std::mutex mutex;
    int acquisitions = 0;
};

TEST(ReentrantLock, OwnerMayTakeItAgain) {
    ReentrantLock<MutexPrimitive> lock;
    lock.acquire();
    lock.acquire();
    EXPECT_EQ(lock.recursion(), 2u);
    EXPECT_EQ(lock.primitive().acquisitions, 1);
    lock.release();
    EXPECT_TRUE(lock.held_by_caller());
    // Still held after the first release: another thread cannot enter.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.acquire();
        entered = true;
        lock.release();
    });
    // Yielding gives the other thread a chance to enter wrongly. A correct lock cannot fail here,
    // however the threads are scheduled.
    for (int i = 0; i < 50 && !entered; ++i) std::this_thread::yield();
    EXPECT_FALSE(entered);
    lock.release();
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_FALSE(lock.held_by_caller());
}

// counter is a plain long, so broken exclusion would tend to lose increments from the expected 4
// times 2000. The inner guard would block for good if the owner could not enter again.
TEST(ReentrantLock, ExcludesOtherThreads) {
    ReentrantLock<MutexPrimitive> lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                LockGuard<ReentrantLock<MutexPrimitive>> outer(lock);
                LockGuard<ReentrantLock<MutexPrimitive>> inner(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

constexpr Guid kOtherIid = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class Thing final : public UnknownBase {
public:
    explicit Thing(int* destroyed) : destroyed_(destroyed) {}
    void destroy(bool free_memory) override {
        // Counts first, because the object and its pointer are gone after the delete.
        ++*destroyed_;
        if (free_memory) delete this;
    }

private:
    int* destroyed_;
};

// A new object starts at 0 references, so its creator has to add the first. A successful query
// adds another, which is why two releases are needed and only the second destroys the object.
TEST(UnknownBase, CountsReferencesAndAnswersIUnknown) {
    int destroyed = 0;
    auto* thing = new Thing(&destroyed);
    EXPECT_EQ(thing->outer(), thing);
    EXPECT_EQ(thing->references(), 0);
    EXPECT_EQ(thing->non_delegating_add_ref(), 1);

    // Starts as a non-null value to show that a refused query clears the output.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(thing->non_delegating_query_interface(kOtherIid, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(thing->non_delegating_query_interface(IID_IUnknown, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, thing);
    EXPECT_EQ(thing->references(), 2);

    EXPECT_EQ(thing->non_delegating_release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(thing->non_delegating_release(), 0);
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace lumaduct::core
