// host() on Linux: the process's machine comes from the file OSTRELLE_SIM names.
#include "platform/host.h"
#include "platform/sim/host_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace ostrelle::platform {
namespace {

TEST(Host, BuildsTheMachineTheDescriptionFileNamesOnce) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ostrelle-host-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "machine.json";
    // The root is a relative path, and the executable path expected below shows that it is
    // resolved against the folder of this file, not the working directory.
    std::ofstream(file) << R"({"root": "machine", "mmcss": {"available": false},
                               "environment": {"inherit": false, "variables": {"ORT_DYLIB_PATH": "/opt/ort.so"}}})";
    // Must come before the first call of host(), because the machine is built once and later calls
    // return the same one.
    ASSERT_EQ(setenv("OSTRELLE_SIM", file.c_str(), 1), 0);

    auto platform = host();
    ASSERT_TRUE(platform) << platform.error().chain();
    EXPECT_EQ(*platform.value()->paths.executable_path(), dir / "machine/Program Files/Ostrelle/ostrelle.exe");
    EXPECT_EQ(platform.value()->environment.get("ORT_DYLIB_PATH"), "/opt/ort.so");
    // The variable is set in the real process, yet the machine does not show it, because the
    // description turns inheritance off.
    EXPECT_EQ(platform.value()->environment.get("OSTRELLE_SIM"), std::nullopt);
    std::uint32_t index = 0;
    EXPECT_FALSE(platform.value()->mmcss.set_thread_characteristics(u"Pro Audio", index)) << "the service is stopped";
    EXPECT_EQ(&platform.value()->clock, &base::steady_clock());
    EXPECT_EQ(host().value(), platform.value()) << "one machine per process";
    // Reaches the same machine from the simulation side; comparing addresses rules out a second,
    // equal one.
    auto machine = sim::host_machine();
    ASSERT_TRUE(machine);
    EXPECT_EQ(&machine.value()->platform(), platform.value()) << "the machine behind host()";

    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrelle::platform
