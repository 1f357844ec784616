// Saving "update-config.json" replaces the file whole: a failed save leaves the old content.
#include <gtest/gtest.h>

#include "config/temp_dir.h"
#include "platform/sim/sim_files.h"
#include "platform/sim/win_errors.h"
#include "update/update_config.h"

namespace ostrelle::update {
namespace {

namespace errors = platform::sim::errors;
using platform::sim::SimFiles;

TEST(UpdateConfigFaults, SaveReplacesTheWholeFileOrNothing) {
    config::testing::TempDir dir;
    SimFiles files;
    const auto path = dir / kUpdateConfigFileName;
    ASSERT_TRUE(save_update_config(files, dir.path(), {1, "3.4.0", std::nullopt}));
    // One replacement for one save: the new content gets into place by replacing the file, which
    // is the step the last fault below breaks.
    EXPECT_EQ(files.replacements(path), 1u);
    const std::string before = config::testing::read_bytes(path);

    // Each round breaks one step of the same save, from the write up to the replacement itself.
    // The bytes are compared after each round, so damage done by one step can't hide behind a
    // later one.
    for (auto step : {SimFiles::kWrite, SimFiles::kFlush, SimFiles::kReplace}) {
        files.faults().fail_next(step.on(path.string()), errors::kDiskFull);
        auto saved = save_update_config(files, dir.path(), {1, "3.5.0", std::nullopt});
        ASSERT_FALSE(saved) << step;
        EXPECT_EQ(saved.error(), "Failed to write update config: " + platform::describe_system_error(errors::kDiskFull).text()) << step;
        EXPECT_EQ(config::testing::read_bytes(path), before) << step;
    }
    EXPECT_EQ(load_update_config(files, dir.path()).skipped_version, "3.4.0");
}

}  // namespace
}  // namespace ostrelle::update
