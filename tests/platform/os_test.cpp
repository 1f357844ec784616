// The OS services under the runtime kit, checked against what the system itself reports.
#include "platform/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>


namespace ostrelle::platform::os {
namespace {

using namespace std::chrono_literals;

#if !defined(_WIN32)
// The limit counts bytes, not characters: the 19 bytes of "audio-visualization" become the 15 of
// "audio-visualiza". A character that would straddle the limit is dropped whole.
TEST(OsThreadName, LinuxKeepsFifteenBytesCutAtACharacterBoundary) {
    struct Case {
        std::string given;
        std::string kept;
    };
    const Case cases[] = {
        {"audio-dsp", "audio-dsp"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"audio-visualization", "audio-visualiza"},
        {"capture-device-\xC3\xA9", "capture-device-"},
        // "é" takes bytes 15 and 16: keeping only its first byte would leave broken UTF-8.
        {"capture-devic-\xC3\xA9x", "capture-devic-"},
    };
    for (const Case& c : cases) {
        std::string seen;
        // A thread of its own keeps the test runner's name unchanged, and the name is read back
        // before that thread ends.
        std::thread t([&] {
            set_current_thread_name(c.given);
            seen = current_thread_system_name();
        });
        t.join();
        EXPECT_EQ(seen, c.kept) << c.given;
    }
}

#endif

// Code 2 is "file not found" on both systems (ENOENT, ERROR_FILE_NOT_FOUND).
TEST(OsSystemError, CarriesTheSystemTextAndTheCode) {
    const SystemError error = system_error(2);
    EXPECT_EQ(error.code, 2u);
    EXPECT_FALSE(error.message.empty());
    // System message texts can end in a line break, as those of Windows do, which would split a
    // log line.
    EXPECT_EQ(error.message.find('\n'), std::string::npos);
#if !defined(_WIN32)
    EXPECT_EQ(error.text(), "No such file or directory (os error 2)");
#endif
}

TEST(OsSystemError, UnknownCodesStillNameTheirNumber) {
    // 0x7ffffff0 is 2147483632 in decimal, the form in which the text must show it.
    const std::string text = system_error(0x7ffffff0u).text();
    EXPECT_NE(text.find("(os error 2147483632)"), std::string::npos) << text;
}

TEST(OsThreadId, DiffersBetweenThreadsAndStaysStableWithinOne) {
    const std::uint32_t here = current_thread_id();
    EXPECT_EQ(current_thread_id(), here);
    // Starts equal to this thread's id, so the test fails if the other thread never stores its
    // own.
    std::uint32_t there = here;
    std::thread t([&] { there = current_thread_id(); });
    t.join();
    EXPECT_NE(there, here);
}

TEST(OsAddressWait, TimesOutWhileTheWordHoldsTheExpectedValue) {
    std::atomic<std::uint32_t> word{5};
    // False means the time ran out with the word still at 5. The third call expects 4, finds 5 and
    // returns true at once instead of sleeping for its second.
    EXPECT_FALSE(wait_on_address_for(word, 5, 1ms));
    EXPECT_FALSE(wait_on_address_for(word, 5, 0ns));
    EXPECT_TRUE(wait_on_address_for(word, 4, 1s)) << "a changed word must not be waited on";
}

TEST(OsAddressWait, WakeReleasesAWaiter) {
    for (bool wake_all : {false, true}) {
        std::atomic<std::uint32_t> word{0};
        std::thread waiter([&] {
            while (word.load() == 0) wait_on_address(word, 0);
        });
        // The store has to precede the wake. A waiter that has not slept yet then finds 1 instead
        // of 0 and does not sleep, and one already asleep is woken and leaves its loop. In the
        // other order the wake could pass before the waiter sleeps.
        word.store(1);
        if (wake_all) {
            wake_all_on_address(word);
        } else {
            wake_one_on_address(word);
        }
        waiter.join();
        EXPECT_EQ(word.load(), 1u);
    }
}

TEST(OsStartThread, RunsAndJoins) {
    std::atomic<int> ran{0};
    // The second argument is the stack size in bytes, here 256 KiB. The function refers to a local
    // of this test, so the join must come before the test ends.
    auto thread = start_thread([&] { ran = 1; }, 256 * 1024);
    ASSERT_TRUE(thread) << thread.error().text();
    EXPECT_TRUE((*thread)->joinable());
    (*thread)->join();
    EXPECT_FALSE((*thread)->joinable());
    EXPECT_EQ(ran, 1);
}

TEST(OsStartThread, AnImpossibleStackIsRefusedWithTheSystemText) {
    // 1 << 46 bytes is 64 TiB. The refusal must come back as an error value with the system's
    // code, not as an exception.
    auto thread = start_thread([] {}, std::size_t{1} << 46);
    ASSERT_FALSE(thread);
    EXPECT_NE(thread.error().code, 0u);
    EXPECT_FALSE(thread.error().message.empty()) << thread.error().text();
}

}  // namespace
}  // namespace ostrelle::platform::os
