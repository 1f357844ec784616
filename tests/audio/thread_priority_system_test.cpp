// MMCSS priority on the real system (under Wine in CI): "Pro Audio" registers on Windows and under
// Wine alike, so the registration holds and is reverted on its own thread. Refusals are tested on
// the simulated machine, where they can be made.
#include <gtest/gtest.h>

#include <thread>

#include "audio/thread_priority.h"
#include "logging/log.h"
#include "platform/native_platform.h"

namespace ostrelle::audio {
namespace {

TEST(ThreadPrioritySystem, ScopeOnARealThreadRegistersAndReverts) {
    logging::LogCapture capture;
    bool registered = false;
    std::thread body([&] {
        ProAudioScope scope(testing::native_platform().mmcss);
        registered = scope.registered();
    });
    body.join();
    EXPECT_TRUE(registered);
    EXPECT_EQ(capture.count(logging::Level::Debug, kThreadPriorityLogTarget, "MMCSS thread priority reverted"), 1u);
    EXPECT_EQ(capture.records().size(), 1u) << "no warning";
}

TEST(ThreadPrioritySystem, CaptureRegistrationDroppedOnAnotherThreadIsNotReverted) {
    platform::Mmcss& mmcss = testing::native_platform().mmcss;
    logging::LogCapture capture;
    std::optional<MmcssRegistration> registration;
    std::thread stream([&] {
        if (auto handle = set_mmcss_pro_audio(mmcss))
            registration = MmcssRegistration{*handle, mmcss.current_thread_id()};
    });
    stream.join();
    ASSERT_TRUE(registration);
    revert_capture_mmcss(mmcss, registration);
    EXPECT_FALSE(registration);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace ostrelle::audio
