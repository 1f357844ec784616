// Input devices, device-change notifications and the virtual microphone's discovery on the
// simulated machine's endpoints.
#include <gtest/gtest.h>

#include <thread>

#include "devices/device_notifications.h"
#include "devices/input_devices.h"
#include "devices/virtual_mic_discovery.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::devices {
namespace {

using platform::AudioFlow;
using platform::AudioRole;
using platform::SampleFormat;

// The machine is created with its default configuration, in which the driver is not installed. The
// audio reference points into the machine, so it has to be declared after it.
class DevicesTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    platform::sim::SimAudio& audio = machine->audio();
    logging::LogCapture log;

    // Returns the endpoint id, which set_default, set_state and remove_device take. The functions
    // under test identify a device by its name instead.
    std::string add(std::string name, AudioFlow flow = AudioFlow::Capture,
                    std::uint32_t state = platform::endpoint_state::active) {
        platform::sim::SimAudioDevice device;
        device.name = std::move(name);
        device.flow = flow;
        device.state = state;
        device.config = {48000, 1, SampleFormat::I16, std::nullopt};
        return audio.add_device(std::move(device));
    }
};

// The own microphone is made the default first, the hardest case: it must drop out of the list,
// and no other device may be marked as default in its place.
TEST_F(DevicesTest, TheOwnMicrophoneIsNeverOffered) {
    const std::string own = add("Microphone (OSTRELLE)");
    add("USB Mic");
    audio.set_default(AudioFlow::Capture, own);
    const auto list = get_devices(audio);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (InputDeviceInfo{"USB Mic", "USB Mic", false})) << "the default is the own microphone";
    EXPECT_EQ(base::dump_json(list[0].to_json()), R"({"id":"USB Mic","name":"USB Mic","is_default":false})");
    EXPECT_FALSE(device_is_selectable(audio, "Microphone (OSTRELLE)"));

    struct Case {
        std::string id;
        std::string result;
    };
    // The result column holds either the accepted id or the error message, as the loop folds both
    // into one string. An empty id becomes the no-input id, "default" is refused while it leads to
    // the own microphone, and names are case-sensitive, so "usb mic" is not found.
    const Case validations[] = {
        {"", "__ostrelle_no_input__"},
        {"__ostrelle_no_input__", "__ostrelle_no_input__"},
        {"default", "System default input is Ostrelle. Select a physical microphone."},
        {"Microphone (OSTRELLE)", "Ostrelle cannot use its own virtual microphone as input."},
        {"USB Mic", "USB Mic"},
        {"usb mic", "Input device 'usb mic' not found"},
    };
    for (const Case& c : validations) {
        auto v = validate_device_selection(audio, c.id);
        EXPECT_EQ(v ? *v : v.error().message(), c.result) << c.id;
    }
    // At start-up: the communications default when it is a physical microphone, else no input.
    EXPECT_EQ(resolve_startup_device(audio, "default"), "__ostrelle_no_input__");
    // Moving only the communications role to the physical microphone is enough for "default" to
    // resolve to it.
    audio.set_default(AudioFlow::Capture, AudioRole::Communications, audio.id_of("USB Mic"));
    EXPECT_EQ(resolve_startup_device(audio, "default"), "USB Mic");
    // A named device that is gone gives no input, although a usable communications default exists
    // at this point.
    EXPECT_EQ(resolve_startup_device(audio, "Gone Mic"), "__ostrelle_no_input__");
    EXPECT_EQ(resolve_startup_device(audio, ""), "__ostrelle_no_input__");
    audio.set_default(AudioFlow::Capture, audio.id_of("USB Mic"));
    EXPECT_TRUE(get_devices(audio)[0].is_default);
    EXPECT_EQ(device_selection_id(config::DeviceSelection::specific("X")), "X");
    EXPECT_EQ(device_selection_id(config::DeviceSelection::none()), "__ostrelle_no_input__");
}

// The steps share one channel, so it has to be emptied before a step that counts messages.
TEST_F(DevicesTest, NotificationsForwardedAndFiltered) {
    auto [sender, receiver] = base::unbounded<DeviceChange>();
    // The result must be kept: destroying it ends the registration, as the last step of this test
    // shows.
    auto registration = register_device_notifications(audio, std::move(sender));
    ASSERT_TRUE(registration);
    const std::string mic = add("USB Mic");
    const std::string speakers = add("Speakers", AudioFlow::Render);
    // try_recv does not wait, so pending notifications have to be flushed into the channel before
    // it is read.
    audio.flush_notifications();
    std::vector<std::string> seen;
    while (auto change = receiver.try_recv()) seen.push_back(change->debug());
    // Only a lower bound, one message for each added device; whatever else an addition may raise
    // is left open.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().rfind("Added", 0), 0u);

    audio.set_default(AudioFlow::Capture, AudioRole::Multimedia, mic);
    audio.set_default(AudioFlow::Render, AudioRole::Console, speakers);
    audio.flush_notifications();
    const std::string headset = add("Headset");
    audio.flush_notifications();
    // Discards the set-up messages, so that the count below covers only the three changes that
    // follow.
    while (receiver.try_recv()) {
    }
    // Of these three changes the multimedia default is filtered out. The communications default
    // and the state change arrive, in that order.
    audio.set_default(AudioFlow::Capture, AudioRole::Multimedia, headset);
    audio.set_default(AudioFlow::Capture, AudioRole::Communications, headset);
    audio.set_state(speakers, platform::endpoint_state::disabled);
    audio.flush_notifications();
    seen.clear();
    while (auto change = receiver.try_recv()) seen.push_back(change->debug());
    ASSERT_EQ(seen.size(), 2u) << "multimedia defaults are not forwarded";
    EXPECT_NE(seen[0].find("role: Communications"), std::string::npos);
    EXPECT_EQ(seen[1].rfind("StateChanged", 0), 0u) << "render endpoints' states are forwarded";
    EXPECT_NE(seen[1].find("state: 2"), std::string::npos);

    // A receiver that is gone: the notification is dropped without harm.
    receiver = {};
    audio.remove_device(headset);
    audio.flush_notifications();
    // Assigning a failure destroys the registration held so far, which unregisters the callback
    // and logs the line checked next.
    registration = base::fail("dropped");
    EXPECT_EQ(log.count(logging::Level::Debug, kLogTarget, "Unregistered endpoint notification callback"), 1u);
}

// A COM apartment belongs to its thread, so a thread of its own keeps this choice away from the
// other tests. The join also keeps the captured references valid.
TEST_F(DevicesTest, RegistrationOnASingleThreadedApartment) {
    std::thread([&] {
        audio.enter_single_threaded_apartment();
        auto [sender, receiver] = base::unbounded<DeviceChange>();
        EXPECT_TRUE(register_device_notifications(audio, std::move(sender)));
        // Must count as success although the thread's apartment was already chosen and is
        // single-threaded.
        EXPECT_TRUE(ensure_com_initialized(audio));
    }).join();
}

TEST_F(DevicesTest, FindingTheVirtualMicrophone) {
    // The search below uses Core Audio on this thread, so COM is initialised first.
    ASSERT_TRUE(ensure_com_initialized(audio));
    add("Line In");
    add("ostrelle microphone (disabled)", AudioFlow::Capture, platform::endpoint_state::disabled);
    // Finding nothing is a success holding a null pointer; an error is kept for a failed
    // enumeration. That is why callers check both the result and the pointer.
    EXPECT_EQ(*find_virtual_microphone_endpoint(audio), nullptr);
    // Matches despite its capitals and the text around the name, and wins over the next device
    // because it was added earlier.
    add("Studio MICROPHONE (Ostrelle) 2");
    add("Microphone (Ostrelle)");
    auto found = find_virtual_microphone_endpoint(audio);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(*endpoint_friendly_name(**found), "Studio MICROPHONE (Ostrelle) 2") << "the first active match";

    // Applies to the next enumeration only. The error that comes back shows the failed step, not
    // this code.
    machine->faults().fail_next(platform::sim::SimAudio::kEnumerate, 0x80004005u);
    auto failed = find_virtual_microphone_endpoint(audio);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to enumerate active capture endpoints");
    // The driver absent: not installed, without touching Core Audio.
    machine->faults().fail_next(platform::sim::SimAudio::kEnumerate, 0x80004005u);
    // The armed fault would turn an enumeration into an error, so a plain "not installed" shows
    // that none took place.
    EXPECT_EQ(*inspect_virtual_microphone(machine->platform()), (VirtualMicInspection{false, std::nullopt}));
    EXPECT_EQ(base::dump_json(VirtualMicInspection{false, std::nullopt}.to_json()),
              R"({"installed":false,"endpoint_name":null})");
}

// Does not use the fixture, because the driver has to be set in the configuration before the
// machine is created.
TEST(DiscoveryWithDriverTest, AWhiteSpaceNameIsNoName) {
    base::ManualClock clock;
    platform::sim::SimConfig config;
    config.driver_installed = true;
    auto machine = platform::sim::SimMachine::create(clock, config).value();
    // Without a client on the driver's channel its microphone is unplugged: installed, no endpoint.
    EXPECT_EQ(*inspect_virtual_microphone(machine->platform()), (VirtualMicInspection{true, std::nullopt}));
    platform::sim::SimAudioDevice device;
    device.name = "ostrelle";
    // The blank name is what the endpoint stores, while the simulated device itself is called
    // "ostrelle".
    device.stored_name = u"   ";
    device.config = {48000, 1, SampleFormat::I16, std::nullopt};
    machine->audio().add_device(device);
    platform::sim::SimAudioDevice named;
    named.name = "Microphone (Ostrelle test)";
    named.config = device.config;
    machine->audio().add_device(named);
    // The blank endpoint was added first, yet the named one is reported: a blank name is passed
    // over and does not end the search.
    EXPECT_EQ(*inspect_virtual_microphone(machine->platform()),
              (VirtualMicInspection{true, std::string("Microphone (Ostrelle test)")}));
}

}  // namespace
}  // namespace ostrelle::devices
