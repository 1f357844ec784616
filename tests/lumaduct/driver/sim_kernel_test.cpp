// The simulated kernel's own guarantees, which the driver tests rely on.
#include "sim/sim_kernel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "driver/kplat.h"
#include "sim/sim_registry.h"

namespace lumaduct::sim {
namespace {

using namespace std::chrono_literals;

// Checks the simulated kernel through the same kplat calls the driver makes, then asks the
// SimKernel object what those calls left behind. The kplat calls take no kernel argument, yet act
// on the fixture's kernel, so that must exist first. Time passes through the manual clock, which
// lets a test place a time-out to the millisecond. The outstanding counts must return to zero once
// a test has released what it took, and the death tests cover misuse that stops the process.
class SimKernelTest : public ::testing::Test {
protected:
    ostrelle::base::ManualClock clock;
    SimKernel kernel{clock};
};

TEST_F(SimKernelTest, PoolAccountsForEveryAllocationAndInjectedFailures) {
    void* a = kplat::pool_allocate(16, core::PoolType::NonPagedNx);
    void* b = kplat::pool_allocate(32, core::PoolType::NonPagedNx);
    EXPECT_EQ(kernel.pool_outstanding(), 2u);
    EXPECT_TRUE(kernel.is_kernel_address(static_cast<char*>(b) + 8, 4));
    // Counting starts here: the next allocation succeeds and the one after it fails. The failed
    // one is not counted as outstanding, since freeing three blocks brings the count to zero.
    kernel.fail_at(Fault::PoolAllocate, 2);
    void* c = kplat::pool_allocate(8, core::PoolType::NonPagedNx);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(kplat::pool_allocate(8, core::PoolType::NonPagedNx), nullptr);
    for (void* p : {a, b, c}) {
        kplat::pool_free(p);
    }
    EXPECT_EQ(kernel.pool_outstanding(), 0u);
}

TEST_F(SimKernelTest, PagesAreMappedTwiceAtDifferentAddresses) {
    kplat::Pages* pages = nullptr;
    SIZE_T got = 0;
    ASSERT_EQ(kplat::pages_allocate(8192, &pages, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 8192u);
    auto* kernel_view = static_cast<unsigned char*>(kplat::pages_map_kernel(pages, true));
    SimProcess& process = kernel.create_process("client");
    void* user_view = nullptr;
    kplat::Process* owner = nullptr;
    {
        // pages_map_user takes no process argument and maps into the current one, so the client
        // has to be current. The owner is referenced here too, for the unmapping after the scope
        // has ended.
        SimKernel::ProcessScope scope(process);
        ASSERT_EQ(kplat::pages_map_user(pages, true, &user_view), STATUS_SUCCESS);
        owner = kplat::process_reference_current();
    }
    ASSERT_NE(user_view, static_cast<void*>(kernel_view));
    // Seven bytes include the terminator, and offset 4096 puts them in the second page, so the
    // views must agree beyond the first.
    std::memcpy(kernel_view + 4096, "shared", 7);
    EXPECT_STREQ(static_cast<const char*>(user_view) + 4096, "shared");
    EXPECT_FALSE(kernel.is_kernel_address(user_view, 8)) << "a user view must not pass for kernel memory";
    kplat::pages_unmap_user(pages, user_view, owner);  // from the system's context
    // Both views go before the pages do, because freeing mapped pages ends the process.
    kplat::pages_unmap_kernel(pages, kernel_view);
    kplat::pages_free(pages);
    EXPECT_EQ(kernel.pages_outstanding(), 0u);
}

TEST_F(SimKernelTest, TimedEventWaitsFollowTheClock) {
    kplat::Event* event = kplat::event_create(kplat::EventKind::Synchronization, core::PoolType::NonPagedNx);
    auto waited = std::async(std::launch::async, [&] {
        // Counted in units of 100 ns, so this is one second: 999 ms must leave the wait pending
        // and one more must end it.
        const LONGLONG timeout = 10'000'000;
        return kplat::event_wait(event, &timeout);
    });
    // Without this the clock could advance before the wait has begun, and the wait would then last
    // beyond the second advance.
    clock.await_waiters(1);
    clock.advance(999ms);
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_EQ(waited.get(), STATUS_TIMEOUT);

    kplat::event_set(event, 0);
    // A zero time-out returns at once, so these waits need no clock advance.
    const LONGLONG poll = 0;
    EXPECT_EQ(kplat::event_wait(event, &poll), STATUS_SUCCESS);
    EXPECT_EQ(kplat::event_wait(event, &poll), STATUS_TIMEOUT) << "a synchronization event is consumed";
    kplat::event_destroy(event);
}

TEST_F(SimKernelTest, RegistryNamesIgnoreLetterCaseAndHandlesCarryTheirAccess) {
    SimRegistry& registry = kernel.registry();
    const std::u16string kPath = u"\\REGISTRY\\machine\\SOFTWARE\\test";
    registry.set_string(u"\\Registry\\Machine\\Software\\Test", u"Name", u"value");
    HANDLE key = nullptr;
    ASSERT_EQ(kplat::registry_open_key(&key, nullptr, kPath.data(), static_cast<ULONG>(kPath.size()), KEY_READ, 0x240),
              STATUS_SUCCESS);
    unsigned char buffer[64];
    ULONG bytes = 0;
    EXPECT_EQ(kplat::registry_query_value(key, u"NAME", buffer, sizeof buffer, &bytes), STATUS_SUCCESS);
    // The data follows a 12-byte header: "value" and its terminator are six UTF-16 units, another
    // 12 bytes.
    EXPECT_EQ(bytes, 12u + 12u);
    EXPECT_EQ(kplat::registry_set_value(key, u"Other", REG_SZ, "x", 1), STATUS_ACCESS_DENIED);
    // 20 bytes have room for the header but for just 8 of the 12 data bytes.
    EXPECT_EQ(kplat::registry_query_value(key, u"Name", buffer, 20, &bytes), STATUS_BUFFER_OVERFLOW);
    kplat::registry_close_key(key);
    EXPECT_EQ(registry.open_handles(), 0u);
}

using SimKernelDeathTest = SimKernelTest;

// Each statement runs in a child process, so locks it leaves held and objects it never destroys do
// not reach the next one.
TEST_F(SimKernelDeathTest, MisuseTheKernelPunishesEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kplat::SpinLock* lock = kplat::spin_lock_create(core::PoolType::NonPagedNx);
            kplat::Event* event = kplat::event_create(kplat::EventKind::Notification, core::PoolType::NonPagedNx);
            kplat::spin_lock_acquire(lock);
            const LONGLONG timeout = 100;
            kplat::event_wait(event, &timeout);
        },
        "waiting with a time-out at DISPATCH_LEVEL");
    EXPECT_DEATH(
        {
            kplat::SpinLock* lock = kplat::spin_lock_create(core::PoolType::NonPagedNx);
            kplat::spin_lock_acquire(lock);
            kplat::spin_lock_acquire(lock);
        },
        "acquired again by its owner");
    // One thread cannot deadlock here. The kernel remembers that a was held when b was taken, and
    // stops at the last line, where a is taken under b.
    EXPECT_DEATH(
        {
            kplat::Mutex* a = kplat::mutex_create(core::PoolType::NonPagedNx);
            kplat::Mutex* b = kplat::mutex_create(core::PoolType::NonPagedNx);
            kplat::mutex_acquire(a);
            kplat::mutex_acquire(b);
            kplat::mutex_release(b);
            kplat::mutex_release(a);
            kplat::mutex_acquire(b);
            kplat::mutex_acquire(a);
        },
        "lock order inversion");
    // Holding the spin lock is what raises the IRQL to 2.
    EXPECT_DEATH(
        {
            kplat::SpinLock* lock = kplat::spin_lock_create(core::PoolType::NonPagedNx);
            kplat::spin_lock_acquire(lock);
            kplat::query_system_version();
        },
        "RtlGetVersion called at IRQL 2, above PASSIVE_LEVEL");
    EXPECT_DEATH(
        {
            kplat::Pages* pages = nullptr;
            SIZE_T got = 0;
            kplat::pages_allocate(4096, &pages, &got);
            kplat::pages_map_kernel(pages, true);
            kplat::pages_free(pages);
        },
        "freeing pages that are still mapped");
}

}  // namespace
}  // namespace lumaduct::sim
