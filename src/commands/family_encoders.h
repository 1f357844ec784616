// Reply encoders of the driver, hotkey, window, widget, guide and update commands.
#pragma once

#include "autostart/start_at_login.h"
#include "commands/dispatch.h"
#include "commands/window_commands.h"
#include "driver_install/windows/install_result.h"
#include "guide/processing.h"
#include "guide/recording.h"
#include "hotkey/binding.h"
#include "hotkey/policy/availability.h"
#include "update/offer.h"
#include "update/status.h"
#include "virtual_mic/windows/platform_runtime.h"

namespace ostrelle::commands {

// {"initial": ...}: the reply of get_guide_presentation and the payload of "guide-opened".
struct GuideLaunchInfo {
    // Stays false unless the maker of the value sets it, so a default-built value encodes as
    // {"initial": false}.
    bool initial = false;
};
// {"locked": ...}
struct WidgetUiConfig {
    bool locked = false;
};

// The type being replied picks its specialization at compile time, so a specialization must be
// declared before the first code that encodes that type.
template <>
struct Encoder<GuidePresentation> {
    // The name is copied into a std::string first, so the JSON owns its text and does not depend
    // on where the name is stored.
    static Json encode(GuidePresentation value) { return Json(std::string(guide_presentation_name(value))); }
};
template <>
struct Encoder<GuideLaunchInfo> {
    // One key and value pair inside the outer braces makes an object, not an array: initial = true
    // gives {"initial": true}.
    static Json encode(const GuideLaunchInfo& value) { return Json{{"initial", value.initial}}; }
};
template <>
struct Encoder<WidgetUiConfig> {
    static Json encode(const WidgetUiConfig& value) { return Json{{"locked", value.locked}}; }
};
template <>
struct Encoder<virtual_mic::MicrophoneAccess> {
    static Json encode(virtual_mic::MicrophoneAccess value);
};
template <>
struct Encoder<driver_install::DriverInstallResult> {
    // Can throw std::runtime_error, with the error chain as its text, when the result cannot be
    // written as text or that text cannot be parsed back; the other encoders here have no throw of
    // their own.
    static Json encode(const driver_install::DriverInstallResult& value);
};
template <>
struct Encoder<hotkey::HotkeySettings> {
    // The key names come from the hotkey code's own to_json, so a change of the reply's shape
    // belongs there.
    static Json encode(const hotkey::HotkeySettings& value) { return hotkey::to_json(value); }
};
template <>
struct Encoder<hotkey::HotkeyConflict> {
    static Json encode(const hotkey::HotkeyConflict& value) { return hotkey::to_json(value); }
};
// The OnboardingState form of the `onboarding` table.
template <>
struct Encoder<config::OnboardingConfig> {
    static Json encode(const config::OnboardingConfig& value) { return onboarding_state_json(value); }
};
template <>
struct Encoder<autostart::StartOnBootStatus> {
    static Json encode(autostart::StartOnBootStatus value) {
        // The reply is the bare status text as a JSON string, with no object around it.
        return Json(std::string(autostart::start_on_boot_status_text(value)));
    }
};
template <>
struct Encoder<config::ThemePreference> {
    static Json encode(config::ThemePreference value) { return Json(std::string(config::name(value))); }
};
template <>
struct Encoder<guide::GuideRecording> {
    static Json encode(const guide::GuideRecording& value) { return value.to_json(); }
};
template <>
struct Encoder<guide::GuideSampleResult> {
    // The result builds its own JSON; this specialization just makes it reachable through the
    // common encode call.
    static Json encode(const guide::GuideSampleResult& value) { return value.to_json(); }
};
template <>
struct Encoder<update::UpdateStatus> {
    static Json encode(const update::UpdateStatus& value) { return update::update_status_json(value); }
};
template <>
struct Encoder<update::UpdateOffer> {
    static Json encode(const update::UpdateOffer& value) { return update::update_offer_json(value); }
};

}  // namespace ostrelle::commands
