// Core Audio on Windows (under Wine in CI): a thread that already has a single-threaded
// apartment proceeds, as RPC_E_CHANGED_MODE counts as initialised.
// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/system_platform.h"

namespace ostrelle::platform {
namespace {

TEST(Win32Audio, AThreadWithASingleThreadedApartmentUsesCoreAudio) {
    std::thread([] {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        AudioDevices& devices = win32::system_platform().audio_devices;
        ASSERT_TRUE(devices.ensure_com_initialized().has_value());
        ASSERT_TRUE(devices.ensure_com_initialized().has_value()) << "once per thread";
        const auto listed = list_endpoints(devices, AudioFlow::Capture, endpoint_state::active);
        ASSERT_TRUE(listed.has_value()) << listed.error().hresult_text();
        EXPECT_FALSE(listed->empty());
        CoUninitialize();
    }).join();
}

}  // namespace
}  // namespace ostrelle::platform
