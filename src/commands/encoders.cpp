/*
 * Turns the reply records of the commands into the JSON objects that the page reads. Each encoder
 * fills its object key by key, and small helpers translate enum values into fixed words, with a
 * fallback for values they do not list. Key spelling differs by record: the state snapshot and the
 * microphone info use snake_case, the capabilities and driver versions camelCase, so a key has to
 * be changed together with its reader.
 */
#include "commands/encoders.h"

#include "hotkey/binding.h"

namespace ostrelle::commands {

std::string_view microphone_access_name(virtual_mic::MicrophoneAccess access) {
    using virtual_mic::MicrophoneAccess;
    // The default also catches enumerators added later: they would read as "restricted" without a
    // compiler warning.
    switch (access) {
        case MicrophoneAccess::Granted: return "granted";
        case MicrophoneAccess::NotDetermined: return "not_determined";
        case MicrophoneAccess::Denied: return "denied";
        default: return "restricted";
    }
}

Json Encoder<StateSnapshot>::encode(const StateSnapshot& s) {
    Json json = Json::object();
    json["muted"] = s.muted;
    json["nc_enabled"] = s.nc_enabled;
    json["vad_enabled"] = s.vad_enabled;
    json["vad_gate_enabled"] = s.vad_gate_enabled;
    json["vad_gate_threshold"] = s.vad_gate_threshold;  // dump_json writes non-finite as null
    json["vad_gate_release_ms"] = s.vad_gate_release_ms;
    json["selected_device"] = s.selected_device;
    json["driver_installed"] = s.driver_installed;
    json["audio_engine_status"] = s.audio_engine_status.to_json();
    json["microphone_access"] = microphone_access_name(s.microphone_access);
    return json;
}

namespace {

// There is no default case, so a compiler can warn about an enumerator left out. The return after
// the switch covers a value outside the enumerators, which a C++ enum can hold.
std::string_view platform_name(virtual_mic::RuntimePlatform platform) {
    switch (platform) {
        case virtual_mic::RuntimePlatform::Windows: return "windows";
        case virtual_mic::RuntimePlatform::MacOs: return "macos";
        case virtual_mic::RuntimePlatform::Other: return "other";
    }
    return "other";
}

// Installation and update delivery share their three names.
template <class E>
std::string_view delivery_name(E value) {
    // Works on the numeric value because two different enums pass through here. Both must keep 0
    // and 1 for the first two names; reordering either enum changes the words sent without a
    // compile error. A value of 2 or more gives "unsupported".
    switch (static_cast<std::uint8_t>(value)) {
        case 0: return "in_app";
        case 1: return "system_package";
        default: return "unsupported";
    }
}

std::string_view suppression_name(virtual_mic::InputSuppressionSupport support) {
    switch (support) {
        case virtual_mic::InputSuppressionSupport::Optional: return "optional";
        case virtual_mic::InputSuppressionSupport::Always: return "always";
        case virtual_mic::InputSuppressionSupport::Unavailable: return "unavailable";
    }
    // A value outside the enumerators is reported as no support at all.
    return "unavailable";
}

}  // namespace

// Builds the three nested objects first and then moves them into the outer one, so `mic`,
// `hotkeys` and `updates` must not be used after that.
Json Encoder<virtual_mic::RuntimeCapabilities>::encode(const virtual_mic::RuntimeCapabilities& c) {
    Json mic = Json::object();
    mic["displayName"] = c.virtual_microphone.display_name;
    mic["installation"] = delivery_name(c.virtual_microphone.installation);
    mic["outputLevel"] = virtual_mic::wire_name(c.virtual_microphone.output_level);
    mic["muteSync"] = virtual_mic::wire_name(c.virtual_microphone.mute_sync);
    mic["localMonitor"] = c.virtual_microphone.local_monitor;

    Json hotkeys = Json::object();
    hotkeys["globalHotkeys"] = c.hotkeys.global_hotkeys;
    hotkeys["inputSuppression"] = suppression_name(c.hotkeys.input_suppression);
    hotkeys["mouseTriggers"] = c.hotkeys.mouse_triggers;
    hotkeys["metaModifier"] = c.hotkeys.meta_modifier;
    hotkeys["suggestedBinding"] = hotkey::to_json(c.hotkeys.suggested_binding);

    Json updates = Json::object();
    updates["delivery"] = delivery_name(c.update_delivery);

    Json json = Json::object();
    json["platform"] = platform_name(c.platform);
    json["virtualMicrophone"] = std::move(mic);
    json["hotkeys"] = std::move(hotkeys);
    json["updates"] = std::move(updates);
    json["widgetSupported"] = c.widget_supported;
    return json;
}

Json Encoder<VirtualMicInfo>::encode(const VirtualMicInfo& info) {
    Json json = Json::object();
    json["installed"] = info.installed;
    // The key is written even without an endpoint: no name gives null, not a missing key. Both
    // branches are spelled as Json because the two sides of the conditional need a common type.
    json["endpoint_name"] = info.endpoint_name ? Json(*info.endpoint_name) : Json(nullptr);
    return json;
}

Json Encoder<VirtualMicDriverVersions>::encode(const VirtualMicDriverVersions& versions) {
    Json json = Json::object();
    json["installedVersion"] = versions.installed_version;
    json["bundledVersion"] = versions.bundled_version;
    return json;
}

}  // namespace ostrelle::commands
