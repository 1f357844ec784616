// Linux only: a process killed while saving leaves the old or the new file, never a cut one.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "child_process.h"
#include "config/app_config_toml.h"
#include "config/store.h"
#include "config/temp_dir.h"
#include "platform/sim/sim_files.h"
#include "save_loop_records.h"

namespace ostrelle::config {
namespace {

TEST(SaveKill, KilledSaveLeavesAWholeFile) {
    const auto records = testing::save_loop_records();
    const std::string texts[] = {*write_app_config(records[0]), *write_app_config(records[1])};
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        testing::TempDir dir;
        const auto path = dir / "config.toml";
        {
            ostrelle::testing::ChildProcess child(OSTRELLE_SAVE_LOOP_PROGRAM, {dir.path().string()});
            // Let it finish a few saves first, then kill it at some moment inside the loop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // While it saves, every look at the file finds one whole record.
            for (int look = 0; look < 40; ++look) {
                const auto text = testing::read_bytes(path);
                ASSERT_TRUE(text == texts[0] || text == texts[1]) << "found " << text.size() << " bytes";
            }
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
            child.kill();
            const int status = child.wait();
            // The shell reports an end by signal 9 as 128 + 9.
            ASSERT_EQ(status, 128 + 9) << "the save loop ended by itself";
        }
        ASSERT_TRUE(std::filesystem::exists(path));
        platform::sim::SimFiles files;
        const auto config = ConfigStore(files).load(dir.path());
        ASSERT_TRUE(config.has_value()) << config.error().chain();
        EXPECT_TRUE(*config == records[0] || *config == records[1]);
        EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.bak"));
        // Whatever temporary file the killed save left is gone after the load.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename(), "config.toml");
        }
    }
}

}  // namespace
}  // namespace ostrelle::config
