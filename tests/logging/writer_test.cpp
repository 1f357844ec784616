/*
 * Drives NonBlockingWriter with a recording LineWriter whose state the test shares. Lines pass
 * from submit() through a bounded queue to the writer thread, which calls write() and appends them
 * to that state. One test holds the thread inside write() so that the queue fills to an exact
 * count; the other logs from several threads through a FileSink and balances written against
 * dropped lines. Both call stop() before reading the recorded lines, which is why they read them
 * without the mutex.
 */
#include "logging/writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace ostrelle::logging {
namespace {

// Records lines; can be made to hold the writer thread inside a write until released.
class RecordingWriter final : public LineWriter {
public:
    // Kept apart from the writer because the writer itself is handed over to NonBlockingWriter;
    // the shared pointer lets the test still reach the lines. The test sets `hold`, the writer
    // thread sets `holding`, and `changed` announces both.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
        std::vector<std::string> thread_names;
        bool hold = false;
        bool holding = false;
    };

    explicit RecordingWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

    base::Result<std::size_t> write(std::string_view line) override {
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Recorded before the wait, so a line being held already counts as written.
        state_->lines.emplace_back(line);
        state_->thread_names.emplace_back(platform::current_thread_name());
        state_->holding = true;
        state_->changed.notify_all();
        // The wait gives up the mutex while blocked; otherwise the test could never lock it to
        // clear `hold`.
        base::Clock::wait(lock, state_->changed, [&] { return !state_->hold; });
        state_->holding = false;
        return line.size();
    }

private:
    std::shared_ptr<State> state_;
};

TEST(NonBlockingWriter, DropsAndCountsWhenTheWriterCannotKeepUp) {
    auto state = std::make_shared<RecordingWriter::State>();
    // Set before start(), while no writer thread exists, so it needs no lock and the first write
    // is sure to block.
    state->hold = true;
    auto writer = NonBlockingWriter::start(std::make_unique<RecordingWriter>(state));
    ASSERT_TRUE(writer);

    ASSERT_TRUE((*writer)->submit("line 0\n"));
    {
        // The writer thread has taken line 0 and is stuck writing it: the queue is empty.
        std::unique_lock<std::mutex> lock(state->mutex);
        base::Clock::wait(lock, state->changed, [&] { return state->holding; });
    }
    for (std::size_t i = 1; i <= kLogQueueLimit; ++i) {
        ASSERT_TRUE((*writer)->submit(fmt::format("line {}\n", i))) << i;
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE((*writer)->submit("overflow\n"));
    EXPECT_EQ((*writer)->dropped(), 5u);

    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->hold = false;
        state->changed.notify_all();
    }
    (*writer)->stop();  // writes everything queued before ending
    // The held line plus a full queue. Sampling at intervals checks the order without comparing
    // each line, and the check of back() covers the last one.
    ASSERT_EQ(state->lines.size(), kLogQueueLimit + 1);
    for (std::size_t i = 0; i < state->lines.size(); i += 997) EXPECT_EQ(state->lines[i], fmt::format("line {}\n", i));
    EXPECT_EQ(state->lines.back(), fmt::format("line {}\n", kLogQueueLimit));
    EXPECT_EQ(state->thread_names.front(), kWriterThreadName);
    EXPECT_FALSE((*writer)->submit("after stop\n"));
}

// Many threads log through the installed sink at once; every line is either written, whole and in
// its thread's order, or counted as dropped.
TEST(NonBlockingWriter, ManyThreadsLogAtOnce) {
    auto state = std::make_shared<RecordingWriter::State>();
    auto writer = NonBlockingWriter::start(std::make_unique<RecordingWriter>(state));
    ASSERT_TRUE(writer);
    // The filter lets info through but switches one target off, and the clock is fixed because the
    // time plays no part in the checks.
    auto sink = std::make_shared<FileSink>(
        *LevelFilter::parse("info,ostrelle::noisy=off"), [] { return WallTime{}; }, *writer);
    constexpr int kThreads = 4;
    constexpr int kLines = 20'000;
    {
        // The threads are joined inside this scope, so the sink stays registered for as long as
        // any of them logs.
        SinkRegistration registration(sink);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    LOG_INFO("ostrelle::test", "line", field("thread", t), field("seq", i));
                    LOG_INFO("ostrelle::noisy", "filtered out");
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    (*writer)->stop();

    // next[t] is the lowest sequence number still acceptable from thread t. Dropped lines leave
    // gaps, so the check is "at least" rather than "equal": after 4, a 7 passes, but a second 4 or
    // a 3 fails.
    std::vector<int> next(kThreads, 0);
    std::size_t written = 0;
    for (const std::string& line : state->lines) {
        // Skips whatever the sink puts before the message. A line from the filtered target lacks
        // this text and would fail here.
        const auto at = line.find(": line thread=");
        ASSERT_NE(at, std::string::npos) << line;
        int thread = -1;
        int seq = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, ": line thread=%d seq=%d", &thread, &seq), 2) << line;
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_GE(seq, next[thread]) << "thread " << thread << " out of order";
        next[thread] = seq + 1;
        EXPECT_TRUE(line.ends_with("\n"));
        ++written;
    }
    // 4 threads of 20,000 lines make 80,000. The filtered lines must appear in neither count.
    EXPECT_EQ(written + (*writer)->dropped(), static_cast<std::uint64_t>(kThreads) * kLines);
}

}  // namespace
}  // namespace ostrelle::logging
