// The Windows device I/O's event is a NativeWaitable: the handle value a driver is given is the
// handle Win32Sync::wait_any waits on, so a set through that handle wakes the program's wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/win32/native_waitable.h"
#include "platform/win32/system_platform.h"

namespace ostrelle::platform {
namespace {

HANDLE handle_of(const DeviceEvent& event) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(event.handle_value));
}

TEST(Win32DeviceIo, TheHandleTheDriverIsToldIsTheOneWaitedOn) {
    Platform& platform = win32::system_platform();
    auto device_event = platform.device_io.create_event();
    ASSERT_TRUE(device_event.has_value()) << device_event.error().text();
    EXPECT_EQ(win32::native_handle_of(device_event->event.get()), handle_of(*device_event));
    auto pipeline = platform.sync.create_event(true, false);
    ASSERT_TRUE(pipeline);
    EXPECT_NE(win32::native_handle_of(pipeline->get()), nullptr);
    Waitable* handles[] = {pipeline->get(), device_event->event.get()};

    // Set through the raw handle from another thread, as the driver does.
    std::thread driver([&] { SetEvent(handle_of(*device_event)); });
    const WaitOutcome outcome = platform.sync.wait_any(handles, std::chrono::seconds(30));
    driver.join();
    ASSERT_EQ(outcome.kind, WaitOutcome::Kind::Signalled);
    EXPECT_EQ(outcome.index, 1u);
    EXPECT_EQ(WaitForSingleObject(handle_of(*device_event), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "consumed by the wait";
}

TEST(Win32DeviceIo, ClosedHandlesAndRefusedOpensReportTheSystemsError) {
    DeviceIo& io = win32::system_platform().device_io;
    const auto missing = io.open_exclusive(u"\\\\?\\ostrelle#no#such#device\\Render");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().code, 0u);
    EXPECT_FALSE(missing.error().message.empty()) << "the system's own text";

    HANDLE raw = nullptr;
    {
        auto event = io.create_event();
        ASSERT_TRUE(event.has_value());
        raw = handle_of(*event);
        EXPECT_TRUE(SetEvent(raw));
    }
    // Dropping the event closed the handle: the system no longer knows it.
    EXPECT_FALSE(SetEvent(raw));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace ostrelle::platform
