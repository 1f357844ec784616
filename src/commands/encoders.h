// The reply records of the processing, query and output commands and their one encoder each.
// Keys are written in the listed order; 32-bit floats in their shortest form, non-finite as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/engine_status.h"
#include "audio/monitor.h"
#include "commands/dispatch.h"
#include "devices/input_devices.h"
#include "virtual_mic/windows/platform_runtime.h"
#include "virtual_mic/windows/system_mute_runtime.h"

namespace ostrelle::commands {

struct StateSnapshot {
    bool muted = false;
    bool nc_enabled = false;
    bool vad_enabled = false;
    bool vad_gate_enabled = false;
    float vad_gate_threshold = 0.0F;
    std::uint32_t vad_gate_release_ms = 0;
    std::string selected_device;
    bool driver_installed = false;
    audio::AudioEngineStatus audio_engine_status;
    virtual_mic::MicrophoneAccess microphone_access = virtual_mic::MicrophoneAccess::Granted;
};

struct VirtualMicInfo {
    bool installed = false;
    std::optional<std::string> endpoint_name;
};

struct VirtualMicDriverVersions {
    std::string installed_version;
    std::string bundled_version;
};

// "granted", "not_determined", "denied", "restricted"; anything else (the unknown state) reads as
// "restricted".
std::string_view microphone_access_name(virtual_mic::MicrophoneAccess access);

template <>
struct Encoder<StateSnapshot> {
    static Json encode(const StateSnapshot& snapshot);
};
template <>
struct Encoder<audio::AudioEngineStatus> {
    static Json encode(const audio::AudioEngineStatus& status) { return status.to_json(); }
};
template <>
struct Encoder<virtual_mic::RuntimeCapabilities> {
    static Json encode(const virtual_mic::RuntimeCapabilities& capabilities);
};
template <>
struct Encoder<VirtualMicInfo> {
    static Json encode(const VirtualMicInfo& info);
};
template <>
struct Encoder<VirtualMicDriverVersions> {
    static Json encode(const VirtualMicDriverVersions& versions);
};
template <>
struct Encoder<devices::InputDeviceInfo> {
    static Json encode(const devices::InputDeviceInfo& device) { return device.to_json(); }
};
template <>
struct Encoder<virtual_mic::VirtualMicOutputLevel> {
    static Json encode(const virtual_mic::VirtualMicOutputLevel& level) { return level.to_json(); }
};
template <>
struct Encoder<audio::MonitorState> {
    static Json encode(const audio::MonitorState& state) { return state.to_json(); }
};

}  // namespace ostrelle::commands
