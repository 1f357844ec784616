// MMCSS priority on the real system (under Wine in CI): whatever the system answers, the thread
// either holds a registration that is reverted with one DEBUG line, or logs one warning and no
// revert.
#include <gtest/gtest.h>

#include <thread>

#include "audio/thread_priority.h"
#include "logging/log.h"
#include "platform/native_platform.h"

namespace ostrelle::audio {
namespace {

TEST(ThreadPrioritySystem, ScopeOnARealThreadRegistersAndRevertsOrWarns) {
    logging::LogCapture capture;
    bool registered = false;
    std::thread body([&] {
        ProAudioScope scope(testing::native_platform().mmcss);
        registered = scope.registered();
    });
    body.join();
    const auto reverted =
        capture.count(logging::Level::Debug, kThreadPriorityLogTarget, "MMCSS thread priority reverted");
    const auto records = capture.records();
    if (registered) {
        EXPECT_EQ(reverted, 1u);
        EXPECT_EQ(records.size(), 1u);
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, logging::Level::Warn);
        EXPECT_EQ(records[0].message.rfind("Failed to set MMCSS priority (non-fatal): ", 0), 0u);
    }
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
    if (!registration) GTEST_SKIP() << "this system refuses MMCSS";
    revert_capture_mmcss(mmcss, registration);
    EXPECT_FALSE(registration);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace ostrelle::audio
