// The control's start on this build's own platform without the virtual microphone (on Linux a
// fresh simulated machine, on Windows the system under test, which has no driver): the requested
// state is in force and the endpoint's requests say it is missing.
#include <gtest/gtest.h>

#include "base/utf.h"
#include "platform/native_platform.h"
#include "virtual_mic/windows/platform_runtime.h"

namespace ostrelle::virtual_mic {
namespace {

// The engine's observation reaches every copy of the watch, each of which reports a change once.
TEST(DriverPresenceWatch, ReportsWhatTheEngineFindsOncePerCopy) {
    DriverPresenceWatch watch(false);
    DriverPresenceWatch forwarder = watch;
    EXPECT_EQ(forwarder.poll_change(), std::nullopt);
    watch.observed()->store(true);  // installed from outside the program
    EXPECT_TRUE(forwarder.current_presence());
    EXPECT_EQ(forwarder.poll_change(), true);
    EXPECT_EQ(forwarder.poll_change(), std::nullopt);
    EXPECT_EQ(watch.poll_change(), true);
    watch.observed()->store(false);  // and removed again
    EXPECT_EQ(forwarder.poll_change(), false);
}

TEST(StartVirtualMicControl, WithoutTheEndpoint) {
    for (const bool requested : {true, false}) {
        auto started = start_virtual_mic_control(testing::native_platform(), requested, 80.0F,
                                                 std::filesystem::path("resources"));
        ASSERT_TRUE(started) << started.error().chain();
        PlatformRuntime& runtime = *started;
        EXPECT_EQ(runtime.muted, requested);
        EXPECT_EQ(runtime.endpoint_control->set_endpoint_mute(!requested),
                  tl::unexpected(VirtualMicControlError::endpoint_unavailable()));
        EXPECT_EQ(VirtualMicControlError::endpoint_unavailable().display_text(),
                  "virtual microphone endpoint is unavailable");
        const auto level = runtime.endpoint_control->read_output_level();
        ASSERT_FALSE(level);
        EXPECT_EQ(level.error(), VirtualMicControlError::failed("virtual microphone endpoint is unavailable"));

        EXPECT_FALSE(runtime.driver_presence.current_presence());
        EXPECT_EQ(runtime.driver_presence.poll_change(), std::nullopt);
        EXPECT_EQ(runtime.microphone_access->current_access(), MicrophoneAccess::Granted);
        EXPECT_EQ(runtime.microphone_access->request_access(), MicrophoneAccess::Granted);
        EXPECT_EQ(runtime.microphone_access->privacy_settings_uri(), "ms-settings:privacy-microphone");
        ASSERT_EQ(runtime.installer->candidates().size(), 1u);
        EXPECT_EQ(base::path_text(runtime.installer->candidates()[0]), "resources/drivers/tools/corvane.exe");
        EXPECT_EQ(runtime.installer->pending_driver_update(), std::nullopt);
        EXPECT_NE(runtime.session_factory, nullptr);
        EXPECT_NE(runtime.deployment_policy, nullptr);
        ASSERT_NE(runtime.hotkey_backend, nullptr);
        // Not started: its operations have no runtime to reach.
        EXPECT_FALSE(runtime.hotkey_backend->suspend());
        EXPECT_EQ(runtime.capabilities.hotkeys.policy, &hotkey::windows_hotkey_policy());

        const auto& mic = runtime.capabilities.virtual_microphone;
        EXPECT_EQ(mic.display_name, "Microphone (Ostrelle)");
        EXPECT_EQ(mic.output_level, OutputLevelControl::SystemEndpoint);
        EXPECT_EQ(mic.mute_sync, VirtualMicControlKind::ExternalEndpoint);
        EXPECT_EQ(mic.installation, VirtualMicInstallation::InApp);
        EXPECT_EQ(runtime.capabilities.hotkeys.suggested_binding,
                  (hotkey::HotkeyBinding{hotkey::KeyboardTrigger{"F9"}, {true, true, false, false}}));
    }
}

}  // namespace
}  // namespace ostrelle::virtual_mic
