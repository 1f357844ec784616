// Device I/O as both machines behave without the driver (the Linux machine of native_platform()
// has none; Windows under Wine has no such interface): nothing found, and the event handed to a
// driver waits among the program's other handles, the lowest signalled index first.
#include <gtest/gtest.h>

#include "platform/native_platform.h"
#include "platform/sync.h"

namespace ostrelle::platform {
namespace {

// The lookup test only means something while no installed driver registers this identifier.
const InterfaceClass kAbsentInterface{0x353E0825u, 0xC25Eu, 0x4B27u, {0x9E, 0x46, 0x58, 0xFA, 0xBC, 0x10, 0x9A, 0xFE}};

TEST(DeviceIo, AnAbsentInterfaceIsReportedAsNoInterfaceNotAsAFailedCall) {
    // The error has two parts, and both are checked: the step says the search found no interface,
    // and the code is the one for an enumeration that ran to its end.
    const auto found = testing::native_platform().device_io.find_interface(kAbsentInterface);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().step, InterfaceLookupError::Step::NoInterface);
    EXPECT_EQ(found.error().error.code, win_error::no_more_items);
}

TEST(DeviceIo, TheDeviceEventWaitsWithSyncObjectsAndOnlyTheReportedOneIsConsumed) {
    Platform& platform = testing::native_platform();
    auto device_event = platform.device_io.create_event();
    ASSERT_TRUE(device_event.has_value()) << device_event.error().text();
    auto pipeline = platform.sync.create_event(false, false);
    auto timer = platform.sync.create_waitable_timer(false);
    ASSERT_TRUE(pipeline && timer);
    // Position decides priority: device event 0, pipeline event 1, timer 2. The array holds plain
    // pointers, so the owners above must outlive every wait. The timer is never armed, so it
    // cannot end a wait.
    Waitable* handles[] = {device_event->event.get(), pipeline->get(), timer->get()};

    // The pipeline event is set first and the device event second, so getting index 0 below shows
    // that array order decides, not the order of signalling.
    ASSERT_TRUE((*pipeline)->set().has_value());
    ASSERT_TRUE(device_event->event->set().has_value());
    WaitOutcome outcome = platform.sync.wait_any(handles, base::Duration(0));
    ASSERT_EQ(outcome.kind, WaitOutcome::Kind::Signalled);
    EXPECT_EQ(outcome.index, 0u);
    outcome = platform.sync.wait_any(handles, base::Duration(0));
    ASSERT_EQ(outcome.kind, WaitOutcome::Kind::Signalled);
    EXPECT_EQ(outcome.index, 1u) << "the pipeline event stayed signalled";
    // A time-out here needs both events to have been consumed, each by the wait that reported it.
    EXPECT_EQ(platform.sync.wait_any(handles, base::Duration(0)).kind, WaitOutcome::Kind::TimedOut)
        << "the device event is auto-reset";
}

TEST(DeviceIo, AWaitableTheSystemDoesNotKnowIsRefusedAsAnInvalidHandle) {
    // Implements the interface with no system object behind it, so there is nothing for the system
    // to wait on.
    class Foreign final : public Event {
    public:
        SystemStatus set() override { return {}; }
        SystemStatus reset() override { return {}; }
    };
    Platform& platform = testing::native_platform();
    auto device_event = platform.device_io.create_event();
    ASSERT_TRUE(device_event.has_value());
    Foreign foreign;
    Waitable* handles[] = {device_event->event.get(), &foreign};
    // The device event is unset, so a wait that merely skipped the foreign entry would time out;
    // the test demands Failed instead.
    const WaitOutcome outcome = platform.sync.wait_any(handles, base::Duration(0));
    ASSERT_EQ(outcome.kind, WaitOutcome::Kind::Failed);
    EXPECT_NE(outcome.error.text().find("(os error 6)"), std::string::npos) << outcome.error.text();
}

}  // namespace
}  // namespace ostrelle::platform
