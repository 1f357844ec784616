// Golden JSON of the reply records: key order, shortest single-precision text, non-finite as null.
#include <gtest/gtest.h>

#include <limits>

#include "commands/encoders.h"

namespace ostrelle::commands {
namespace {

// Compares the complete text, so a changed key order or number format fails even where the values
// are equal.
std::string golden(const Json& value) { return base::dump_json(value); }

TEST(Encoders, StateSnapshot) {
    StateSnapshot s;
    s.muted = true;
    s.nc_enabled = true;
    s.vad_enabled = false;
    s.vad_gate_enabled = true;
    s.vad_gate_threshold = 0.5F;
    s.vad_gate_release_ms = 300;
    s.selected_device = "__ostrelle_no_input__";
    s.driver_installed = false;
    // The conflict status carries a number, written as process_count beside state; the statuses
    // made with of() below write state alone.
    s.audio_engine_status = audio::AudioEngineStatus::legacy_conflict(2);
    s.microphone_access = virtual_mic::MicrophoneAccess::Granted;
    EXPECT_EQ(golden(encode(s)),
              R"({"muted":true,"nc_enabled":true,"vad_enabled":false,"vad_gate_enabled":true,)"
              R"("vad_gate_threshold":0.5,"vad_gate_release_ms":300,"selected_device":"__ostrelle_no_input__",)"
              R"("driver_installed":false,"audio_engine_status":{"state":"legacy_conflict","process_count":2},)"
              R"("microphone_access":"granted"})");

    // Widened to double, 0.1F is about 0.10000000149, and printing that value would put the extra
    // digits into the reply.
    s.vad_gate_threshold = 0.1F;  // the float's shortest text, not the double's
    s.audio_engine_status = audio::AudioEngineStatus::of(audio::AudioEngineStatus::Code::Ready);
    // Unknown has no name of its own in the JSON and is written as restricted, the stricter
    // reading.
    s.microphone_access = virtual_mic::MicrophoneAccess::Unknown;
    EXPECT_EQ(golden(encode(s)),
              R"({"muted":true,"nc_enabled":true,"vad_enabled":false,"vad_gate_enabled":true,)"
              R"("vad_gate_threshold":0.1,"vad_gate_release_ms":300,"selected_device":"__ostrelle_no_input__",)"
              R"("driver_installed":false,"audio_engine_status":{"state":"ready"},"microphone_access":"restricted"})");

    s.vad_gate_threshold = std::numeric_limits<float>::quiet_NaN();
    // JSON has no NaN, so the value becomes null, but the key must stay in the object. The search
    // below includes the following key to show that the order holds as well.
    EXPECT_EQ(encode(s).contains("vad_gate_threshold"), true);
    EXPECT_NE(golden(encode(s)).find(R"("vad_gate_threshold":null,"vad_gate_release_ms":300)"), std::string::npos);
}

TEST(Encoders, EngineStatusAndAccessNames) {
    using Code = audio::AudioEngineStatus::Code;
    // These statuses need no count, so each one encodes to an object with the state key alone; the
    // conflict status is covered by the snapshot test.
    const std::pair<Code, const char*> statuses[] = {
        {Code::Starting, R"({"state":"starting"})"},         {Code::Ready, R"({"state":"ready"})"},
        {Code::DriverMissing, R"({"state":"driver_missing"})"}, {Code::DriverBusy, R"({"state":"driver_busy"})"},
        {Code::Unavailable, R"({"state":"unavailable"})"},
    };
    for (auto [code, text] : statuses) EXPECT_EQ(golden(encode(audio::AudioEngineStatus::of(code))), text);

    using virtual_mic::MicrophoneAccess;
    EXPECT_EQ(microphone_access_name(MicrophoneAccess::NotDetermined), "not_determined");
    EXPECT_EQ(microphone_access_name(MicrophoneAccess::Denied), "denied");
    EXPECT_EQ(microphone_access_name(MicrophoneAccess::Restricted), "restricted");
    // A value cast from a bare number still gets a name: the fallback is restricted, never an
    // empty string or granted.
    EXPECT_EQ(microphone_access_name(static_cast<MicrophoneAccess>(7)), "restricted");
}

TEST(Encoders, RuntimeCapabilitiesOfWindows) {
    // The default record is the Windows one, so a changed default fails here too. The raw strings
    // that hold the display name use the delimiter j, because the )" after Ostrelle would
    // otherwise end the literal early.
    EXPECT_EQ(golden(encode(virtual_mic::RuntimeCapabilities{})),
              R"j({"platform":"windows","virtualMicrophone":{"displayName":"Microphone (Ostrelle)",)j"
              R"("installation":"in_app","outputLevel":"system_endpoint","muteSync":"external_endpoint",)"
              R"("localMonitor":true},"hotkeys":{"globalHotkeys":true,"inputSuppression":"optional",)"
              R"("mouseTriggers":true,"metaModifier":false,"suggestedBinding":{"trigger":{"type":"keyboard",)"
              R"("code":"F9"},"modifiers":{"ctrl":true,"shift":true,"alt":false,"meta":false}}},)"
              R"("updates":{"delivery":"in_app"},"widgetSupported":true})");

    virtual_mic::RuntimeCapabilities other;
    // Starts from the defaults and changes the enum fields to reach their other names. Lookup by
    // key is enough, as the text above already fixes the key order.
    other.platform = virtual_mic::RuntimePlatform::MacOs;
    other.virtual_microphone.installation = virtual_mic::VirtualMicInstallation::SystemPackage;
    other.virtual_microphone.output_level = virtual_mic::OutputLevelControl::Software;
    other.virtual_microphone.mute_sync = virtual_mic::VirtualMicControlKind::ApplicationOnly;
    other.hotkeys.input_suppression = virtual_mic::InputSuppressionSupport::Always;
    other.update_delivery = virtual_mic::UpdateDelivery::Unsupported;
    const Json json = encode(other);
    EXPECT_EQ(json["platform"], "macos");
    EXPECT_EQ(json["virtualMicrophone"]["installation"], "system_package");
    EXPECT_EQ(json["virtualMicrophone"]["outputLevel"], "software");
    EXPECT_EQ(json["virtualMicrophone"]["muteSync"], "application_only");
    EXPECT_EQ(json["hotkeys"]["inputSuppression"], "always");
    EXPECT_EQ(json["updates"]["delivery"], "unsupported");
}

TEST(Encoders, VirtualMicrophoneRecords) {
    // An absent endpoint name is written as null and its key is kept.
    EXPECT_EQ(golden(encode(VirtualMicInfo{false, std::nullopt})), R"({"installed":false,"endpoint_name":null})");
    EXPECT_EQ(golden(encode(VirtualMicInfo{true, "Microphone (Ostrelle)"})),
              R"j({"installed":true,"endpoint_name":"Microphone (Ostrelle)"})j");
    // Here the whole record is optional, so an empty one becomes a bare null and not an object
    // with null fields.
    EXPECT_EQ(golden(encode(std::optional<VirtualMicDriverVersions>{})), "null");
    EXPECT_EQ(golden(encode(std::optional<VirtualMicDriverVersions>{VirtualMicDriverVersions{"1.0.0", "1.1.0"}})),
              R"({"installedVersion":"1.0.0","bundledVersion":"1.1.0"})");
    // Both numbers follow the single-precision rule: 70.8F is about 70.800003 as a double but
    // prints as 70.8, and -3.0F prints as -3 without a fraction.
    EXPECT_EQ(golden(encode(virtual_mic::VirtualMicOutputLevel{70.8F, -3.0F})), R"({"percent":70.8,"decibels":-3})");
    // Infinity is treated like NaN, and only its own field turns into null.
    EXPECT_EQ(golden(encode(virtual_mic::VirtualMicOutputLevel{std::numeric_limits<float>::infinity(), -96.0F})),
              R"({"percent":null,"decibels":-96})");
}

TEST(Encoders, MonitorStateAndDeviceList) {
    // Pins the defaults of the record as well: monitoring off, volume 0.65 and no error, which is
    // written as null.
    EXPECT_EQ(golden(encode(audio::MonitorState{})), R"({"enabled":false,"volume":0.65,"lastError":null})");
    EXPECT_EQ(golden(encode(audio::MonitorState{true, 1.0F, "no output device"})),
              R"({"enabled":true,"volume":1,"lastError":"no output device"})");
    const std::vector<devices::InputDeviceInfo> list = {{"Mic A", "Mic A", true}, {"Mic B", "Mic B", false}};
    EXPECT_EQ(golden(encode(list)),
              R"([{"id":"Mic A","name":"Mic A","is_default":true},{"id":"Mic B","name":"Mic B","is_default":false}])");
    // An empty list stays an array, so a page can loop over the reply without testing for null
    // first.
    EXPECT_EQ(golden(encode(std::vector<devices::InputDeviceInfo>{})), "[]");
}

TEST(Encoders, SimpleKinds) {
    EXPECT_EQ(golden(encode(true)), "true");
    // The explicit std::string matters wherever bool and std::string overloads stand side by side:
    // a bare literal would pick bool, since a pointer converts to bool before it converts to a
    // class.
    EXPECT_EQ(golden(encode(std::string("__ostrelle_no_input__"))), R"("__ostrelle_no_input__")");
    EXPECT_EQ(golden(encode(std::uint64_t{3})), "3");
}

}  // namespace
}  // namespace ostrelle::commands
