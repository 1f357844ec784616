// Several threads changing different keys at once: no change may undo another.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/store.h"
#include "platform/native_platform.h"
#include "temp_dir.h"

namespace ostrelle::config {
namespace {

// Each update reads the whole record, changes one key and saves the whole record. If two of them
// overlapped, the later save would put back the old value of the other's key, and that counter
// would end below its start plus 25.
TEST(StoreConcurrency, ConcurrentUpdatesOfDifferentKeysAreAllKept) {
    testing::TempDir dir;
    const ConfigStore store(ostrelle::testing::native_platform().files);
    AppConfig start;
    // The position and the seen version are optional, and the changes below dereference them, so
    // both need a value in the file before the threads start.
    start.widget.position = WidgetPosition{0, 0};
    start.onboarding.version_seen = 0;
    ASSERT_TRUE(store.save(start, dir.path()).has_value());

    using Change = void (*)(AppConfig&);
    const Change changes[] = {
        [](AppConfig& c) { ++c.vad_gate_release_ms; },
        [](AppConfig& c) { ++c.driver_buffer_target_frames; },
        [](AppConfig& c) { ++c.widget.position->x; },
        [](AppConfig& c) { ++c.widget.position->y; },
        [](AppConfig& c) { ++c.hotkey.release_delay_ms; },
        [](AppConfig& c) { ++*c.onboarding.version_seen; },
        [](AppConfig& c) { c.software_output_level_percent += 1.0f; },
        [](AppConfig& c) { c.vad_gate_threshold += 1.0f; },
    };
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const Change change : changes) {
        // The change is captured by value because the loop variable is gone before the thread
        // ends. The rest is captured by reference and outlives the threads through the join below.
        threads.emplace_back([&, change] {
            for (int i = 0; i < kRounds; ++i) {
                if (!store.update(dir.path(), change)) ++failures;
                // Plain loads interleave with the updates, as readers do in the program.
                if (!store.load(dir.path())) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Checked before the totals, so that a low total can only mean a lost change and not an update
    // that reported failure.
    ASSERT_EQ(failures.load(), 0);

    const auto end = store.load(dir.path());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->vad_gate_release_ms, start.vad_gate_release_ms + kRounds);
    EXPECT_EQ(end->driver_buffer_target_frames, start.driver_buffer_target_frames + kRounds);
    EXPECT_EQ(end->widget.position, (WidgetPosition{kRounds, kRounds}));
    EXPECT_EQ(end->hotkey.release_delay_ms, start.hotkey.release_delay_ms + kRounds);
    EXPECT_EQ(end->onboarding.version_seen, static_cast<std::uint32_t>(kRounds));
    EXPECT_EQ(end->software_output_level_percent, start.software_output_level_percent + kRounds);
    EXPECT_EQ(end->vad_gate_threshold, start.vad_gate_threshold + kRounds);
}

}  // namespace
}  // namespace ostrelle::config
