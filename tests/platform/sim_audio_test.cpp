// The simulated machine's audio endpoints: COM per thread, lists and defaults, notifications,
// native formats played and recorded, pacing, hot plug, scripted faults and misbehaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;

// The tests script a simulated machine's audio hardware and check what a client sees through the
// platform's audio_devices interface. A typical test builds a machine on the fixture's clock,
// initialises COM on its own thread, finds an endpoint, builds a stream and plays it. It then
// advances the clock and, under manual pacing, pumps the audio before looking at the results.
// Stream callbacks run on a thread other than the test's, so the helpers that collect their output
// guard it with a mutex. Failures are injected by arming a fault key just before the call that
// should hit it.
constexpr std::uint32_t kOutOfMemory = 0x8007000E;

// A failed creation is recorded as a test failure and returned as null, so callers assert the
// pointer before using it. The error text is read only when the expectation fails. The clock is
// passed by reference and has to outlive the machine.
std::unique_ptr<SimMachine> make_machine(base::Clock& clock, SimAudio::Setup setup = {}) {
    SimConfig config;
    config.audio = std::move(setup);
    auto made = SimMachine::create(clock, std::move(config));
    EXPECT_TRUE(made) << made.error().chain();
    return made ? std::move(*made) : nullptr;
}

// Clock pacing, the default, delivers audio as the clock advances; with Manual pacing a test calls
// pump() after advancing, which makes the number of delivered periods exact at the point of the
// check.
SimAudio::Setup setup_of(std::vector<SimAudioDevice> devices, SimAudio::Pacing pacing = SimAudio::Pacing::Clock) {
    SimAudio::Setup setup;
    setup.devices = std::move(devices);
    setup.pacing = pacing;
    return setup;
}

// The id and state keep the defaults of SimAudioDevice. Tests that need the id look it up with
// id_of(name) or set it themselves before adding the device.
SimAudioDevice capture(std::string name, AudioConfig config, SimAudioSource source = {}) {
    SimAudioDevice device;
    device.name = std::move(name);
    device.flow = AudioFlow::Capture;
    device.config = config;
    device.source = std::move(source);
    return device;
}

SimAudioDevice render(std::string name, AudioConfig config) {
    SimAudioDevice device;
    device.name = std::move(name);
    device.flow = AudioFlow::Render;
    device.config = config;
    return device;
}

// Cuts each UTF-16 unit down to one char, which preserves ASCII text only. Names and ids that go
// through here must stay ASCII for the comparisons to mean anything.
std::string narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Everything the notification client heard, as text lines.
class Recorder final : public EndpointNotificationClient {
public:
    // The id is copied into the line while the view is valid. The state is printed as a decimal
    // number, so an unplugged device with id usb reads "state usb 8".
    void on_device_state_changed(std::u16string_view id, std::uint32_t state) override {
        add("state " + narrow(std::u16string(id)) + " " + std::to_string(state));
    }
    void on_device_added(std::u16string_view id) override { add("added " + narrow(std::u16string(id))); }
    void on_device_removed(std::u16string_view id) override { add("removed " + narrow(std::u16string(id))); }
    // Flow and role are printed as their enumerator values: the communications default for capture
    // reads "default 1/2 headset". When no default is left the id is empty and the line ends in a
    // space, which the expected strings must include.
    void on_default_device_changed(AudioFlow flow, AudioRole role, std::u16string_view id) override {
        add("default " + std::to_string(static_cast<int>(flow)) + "/" + std::to_string(static_cast<int>(role)) + " " +
            narrow(std::u16string(id)));
    }
    // Hands over the collected lines and leaves the list empty, so each call returns just what was
    // heard since the one before. Call flush_notifications() first, or a pending notification may
    // turn up in a later batch.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    // The lock lets a notifying thread append while the test thread takes the lines.
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// What an input stream delivered, block by block.
struct Captured {
    // Guards the fields below: the stream's thread fills them and the test thread reads them.
    std::mutex mutex;
    std::vector<std::vector<std::byte>> blocks;
    std::vector<std::size_t> samples;
    std::vector<SystemError> errors;
    // Thread of the latest data callback, kept so that a test can show it is not its own.
    std::thread::id thread;

    // The callback holds a pointer to this object, so the object must stay in place and outlive
    // the stream. Tests declare it before the stream, which makes the stream go first.
    InputCallback data() {
        return [this](const InputBlock& block) {
            std::lock_guard lock(mutex);
            thread = std::this_thread::get_id();
            // The sample count already covers all channels, so it is multiplied by the sample size
            // only. A 10 ms block of 44.1 kHz stereo I16 has 882 samples, hence 1764 bytes.
            const std::size_t bytes = block.samples * sample_format_bytes(block.format);
            // The bytes are copied because the test reads them after the callback has returned.
            blocks.emplace_back(block.data, block.data + bytes);
            samples.push_back(block.samples);
        };
    }
    // Holds this object by pointer too, under the same lifetime rule. Errors are appended and not
    // overwritten, so a test can tell one report from two.
    StreamErrorCallback error() {
        return [this](const SystemError& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
    // Joins the blocks in order of arrival and reads them as T, which must be the stream's own
    // sample type because nothing is converted. Two blocks of 960 bytes read as 16-bit values give
    // 480 + 480 = 960 samples, still interleaved by channel.
    template <class T>
    std::vector<T> all() {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& block : blocks) {
            const std::size_t n = block.size() / sizeof(T);
            const std::size_t at = out.size();
            out.resize(at + n);
            // Copying into typed storage avoids reading the byte buffer through a pointer of
            // another type, with its alignment and aliasing rules.
            std::memcpy(out.data() + at, block.data(), n * sizeof(T));
        }
        return out;
    }
};

class SimAudioTest : public ::testing::Test {
protected:
    // Moves only when a test advances it. As a fixture member it outlives the machines, which are
    // locals of the test bodies.
    base::ManualClock clock;

    // Asks for endpoints in all states, so disabled devices are found too, and returns the first
    // whose name matches. The result is null when listing fails or no name matches. The calling
    // thread needs COM, both for the list and for the names.
    static AudioEndpointRef endpoint_named(AudioDevices& devices, AudioFlow flow, const std::u16string& name) {
        auto list = list_endpoints(devices, flow, endpoint_state::all);
        EXPECT_TRUE(list.has_value());
        if (!list) return nullptr;
        for (const auto& endpoint : *list) {
            if (endpoint->friendly_name() == name) return endpoint;
        }
        return nullptr;
    }

    // Builds the stream request from the device's native format, since a stream in another format
    // is refused. The empty buffer size asks for the default period, 10 ms in these tests.
    static StreamConfig config_of(AudioEndpoint& endpoint) {
        const auto config = endpoint.default_config();
        EXPECT_TRUE(config.has_value());
        return StreamConfig{config->channels, config->sample_rate, config->format, std::nullopt};
    }
};

// ---- COM -----------------------------------------------------------------------------------------

TEST_F(SimAudioTest, CoreAudioCallsNeedComOnTheCallingThreadAsOnWindows) {
    auto machine = make_machine(clock, setup_of({capture("Mic", {48000, 1, SampleFormat::I16, std::nullopt})}));
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;

    // A new thread starts without COM whatever the main thread has done. An ASSERT inside the
    // lambda leaves only the lambda, so join() still runs.
    std::thread([&] {
        const auto listed = devices.endpoints(AudioFlow::Capture, endpoint_state::active);
        ASSERT_FALSE(listed.has_value());
        // The list fails at its first step, before any device is looked at.
        EXPECT_EQ(listed.error().step, EndpointListError::Step::CreateEnumerator);
        EXPECT_EQ(listed.error().error.code, audio_error::com_not_initialized);
        EXPECT_EQ(listed.error().error.hresult_text(), "CoInitialize has not been called. (0x800401F0)");
        EXPECT_FALSE(devices.default_endpoint(AudioFlow::Capture, AudioRole::Console).has_value());
        EXPECT_FALSE(devices.register_notifications(std::make_shared<Recorder>()).has_value());

        // The call that failed above now succeeds on the same thread, so the earlier failure has
        // left nothing behind.
        ASSERT_TRUE(devices.ensure_com_initialized().has_value());
        ASSERT_TRUE(devices.endpoints(AudioFlow::Capture, endpoint_state::active).has_value());
    }).join();

    // An endpoint taken on one thread fails on another thread that has no COM.
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    // The call can succeed and still hold a null endpoint when there is no default device, so both
    // levels are checked.
    const auto mic = devices.default_endpoint(AudioFlow::Capture, AudioRole::Console);
    ASSERT_TRUE(mic.has_value() && *mic);
    // The endpoint was obtained on the main thread, but each of its calls checks the thread that
    // makes it. The name lookup therefore stops at opening the property store.
    std::thread([&] {
        const auto name = (*mic)->friendly_name();
        ASSERT_FALSE(name.has_value());
        EXPECT_EQ(name.error().step, EndpointNameError::Step::OpenStore);
        EXPECT_EQ((*mic)->default_config().error().code, audio_error::com_not_initialized);
    }).join();
}

TEST_F(SimAudioTest, ComInitialisationRetriesAfterAFailureAndAcceptsAnotherApartment) {
    auto machine = make_machine(clock);
    ASSERT_TRUE(machine);
    SimAudio& audio = machine->audio();
    // Each scenario gets its own thread because COM state belongs to a thread and the main
    // thread's must not leak in.
    std::thread([&] {
        // Arms a single failure: the first initialisation uses it up and the second one goes
        // through.
        machine->faults().fail_next(SimAudio::kComInitialize, kOutOfMemory);
        const auto failed = audio.ensure_com_initialized();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().code, kOutOfMemory);
        EXPECT_FALSE(audio.com_initialized_on_this_thread()) << "the next call tries again";
        EXPECT_TRUE(audio.ensure_com_initialized().has_value());
        EXPECT_TRUE(audio.com_initialized_on_this_thread());
    }).join();
    std::thread([&] {
        // Puts the thread in a single-threaded apartment first, so that the following
        // initialisation finds another mode already chosen. The thread has COM either way, which
        // the listing call then confirms.
        audio.enter_single_threaded_apartment();
        EXPECT_TRUE(audio.ensure_com_initialized().has_value()) << "RPC_E_CHANGED_MODE counts as initialised";
        EXPECT_TRUE(audio.endpoints(AudioFlow::All, endpoint_state::all).has_value());
    }).join();
}

// ---- lists, names, defaults, notifications -------------------------------------------------------------------

TEST_F(SimAudioTest, EndpointsAreListedByFlowAndStateInOrderWithTheirNamesAndFormats) {
    SimAudio::Setup setup;
    setup.devices = {capture("Mic A", {44100, 2, SampleFormat::I16, BufferSizeRange{0, 100000}}),
                     render("Speakers", {48000, 2, SampleFormat::F32, std::nullopt}),
                     capture("Mic B", {96000, 1, SampleFormat::F32, std::nullopt})};
    // Only the third device is disabled; capture() has no parameter for it, so it is set on the
    // finished list before the machine is made.
    setup.devices[2].state = endpoint_state::disabled;
    auto machine = make_machine(clock, setup);
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());

    struct Case {
        AudioFlow flow;
        std::uint32_t mask;
        std::vector<std::u16string> names;
    };
    // Flow and state mask both have to match, and the result keeps the order of setup.devices:
    // asking for both flows, active or disabled, gives Mic A, Speakers, Mic B. A mask that matches
    // nothing gives an empty list and not an error.
    const Case cases[] = {
        {AudioFlow::Capture, endpoint_state::active, {u"Mic A"}},
        {AudioFlow::Capture, endpoint_state::all, {u"Mic A", u"Mic B"}},
        {AudioFlow::Render, endpoint_state::active, {u"Speakers"}},
        {AudioFlow::All, endpoint_state::active | endpoint_state::disabled, {u"Mic A", u"Speakers", u"Mic B"}},
        {AudioFlow::Capture, endpoint_state::unplugged, {}},
    };
    for (const Case& c : cases) {
        auto list = list_endpoints(devices, c.flow, c.mask);
        ASSERT_TRUE(list.has_value());
        std::vector<std::u16string> names;
        for (const auto& endpoint : *list) names.push_back(*endpoint->friendly_name());
        EXPECT_EQ(names, c.names);
    }

    const AudioEndpointRef mic = endpoint_named(devices, AudioFlow::Capture, u"Mic A");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->flow(), AudioFlow::Capture);
    EXPECT_EQ(*mic->state(), endpoint_state::active);
    // In AudioConfig the rate comes before the channels. The expected value includes the buffer
    // range, so the range has to survive the trip through the endpoint as well.
    EXPECT_EQ(*mic->default_config(), (AudioConfig{44100, 2, SampleFormat::I16, BufferSizeRange{0, 100000}}));
    EXPECT_EQ(narrow(*mic->id()), machine->audio().id_of("Mic A"));
    const AudioEndpointRef disabled = endpoint_named(devices, AudioFlow::Capture, u"Mic B");
    ASSERT_TRUE(disabled);
    // A disabled device can still be listed and named, but it has no usable format: asking for one
    // fails as if the device were gone.
    EXPECT_EQ(disabled->default_config().error().code, audio_error::device_invalidated);
}

TEST_F(SimAudioTest, EachStepFailsWithTheCodeItWasArmedWith) {
    auto machine = make_machine(clock, setup_of({capture("Mic", {48000, 1, SampleFormat::I16, std::nullopt}),
                                                 capture("Other", {48000, 1, SampleFormat::I16, std::nullopt})}));
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    Faults& faults = machine->faults();
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());

    using ListStep = EndpointListError::Step;
    struct ListCase {
        FaultTarget key;
        ListStep step;
    };
    // Each case uses a fresh one-shot fault, consumed by the single endpoints() call below, so the
    // cases do not affect one another. The enumerate key is narrowed to the capture flow with
    // on("capture").
    for (const ListCase& c : {ListCase{SimAudio::kCreateEnumerator, ListStep::CreateEnumerator},
                              ListCase{SimAudio::kEnumerate.on("capture"), ListStep::Enumerate},
                              ListCase{SimAudio::kCount, ListStep::Count}}) {
        SCOPED_TRACE(c.key.text());
        faults.fail_next(c.key, kOutOfMemory);
        const auto listed = devices.endpoints(AudioFlow::Capture, endpoint_state::active);
        ASSERT_FALSE(listed.has_value());
        EXPECT_EQ(listed.error().step, c.step);
        EXPECT_EQ(listed.error().error.code, kOutOfMemory);
    }

    // The item fault is aimed at index 0. The list itself is still built, and the error appears
    // only when that item is fetched.
    faults.fail_next(SimAudio::kItem.on("0"), kOutOfMemory);
    auto listed = devices.endpoints(AudioFlow::Capture, endpoint_state::active);
    ASSERT_TRUE(listed.has_value());
    EXPECT_FALSE((*listed)->item(0).has_value()) << "one item fails alone";
    EXPECT_TRUE((*listed)->item(1).has_value());

    using NameStep = EndpointNameError::Step;
    struct NameCase {
        FaultKey key;
        NameStep step;
    };
    const AudioEndpointRef mic = endpoint_named(devices, AudioFlow::Capture, u"Mic");
    ASSERT_TRUE(mic);
    // Reading a name goes through three steps, and the error tells which one failed. The plain
    // second read in each round shows that the fault was used up and the endpoint still works.
    for (const NameCase& c :
         {NameCase{SimAudio::kOpenPropertyStore, NameStep::OpenStore}, NameCase{SimAudio::kReadName, NameStep::Read},
          NameCase{SimAudio::kConvertName, NameStep::Convert}}) {
        SCOPED_TRACE(c.key);
        faults.fail_next(c.key.on("Mic"), kOutOfMemory);
        const auto name = mic->friendly_name();
        ASSERT_FALSE(name.has_value());
        EXPECT_EQ(name.error().step, c.step);
        EXPECT_EQ(*mic->friendly_name(), u"Mic");
    }

    // Per device: by name or by id; another device is untouched.
    faults.fail_always(SimAudio::kDefaultConfig.on(machine->audio().id_of("Mic")), audio_error::service_not_running);
    EXPECT_EQ(mic->default_config().error().hresult_text(), "The Windows audio service is not running. (0x88890010)");
    EXPECT_TRUE(endpoint_named(devices, AudioFlow::Capture, u"Other")->default_config().has_value());
    // Drops the standing fault so that the remaining checks see only what they arm themselves.
    faults.clear_all();
    faults.fail_next(SimAudio::kDefaultEndpoint, kOutOfMemory);
    EXPECT_FALSE(devices.default_endpoint(AudioFlow::Capture, AudioRole::Console).has_value());
    faults.fail_next(SimAudio::kRegister, kOutOfMemory);
    EXPECT_FALSE(devices.register_notifications(std::make_shared<Recorder>()).has_value());
}

TEST_F(SimAudioTest, HotPlugStateAndDefaultChangesRaiseTheNotificationsWindowsWould) {
    auto machine = make_machine(clock);
    ASSERT_TRUE(machine);
    SimAudio& audio = machine->audio();
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    auto recorder = std::make_shared<Recorder>();
    // Registered while the machine has no devices, so the very first arrival and the defaults it
    // causes are heard. The handle is kept for unregistering later.
    auto registration = devices.register_notifications(recorder);
    ASSERT_TRUE(registration.has_value());

    const auto default_name = [&](AudioFlow flow, AudioRole role) -> std::u16string {
        const auto endpoint = devices.default_endpoint(flow, role);
        EXPECT_TRUE(endpoint.has_value());
        return endpoint && *endpoint ? *(*endpoint)->friendly_name() : u"<none>";
    };
    EXPECT_EQ(default_name(AudioFlow::Capture, AudioRole::Console), u"<none>");

    SimAudioDevice usb = capture("USB", {48000, 1, SampleFormat::I16, std::nullopt});
    // Fixed ids make the notification lines predictable.
    usb.id = "usb";
    SimAudioDevice headset = capture("Headset", {48000, 1, SampleFormat::I16, std::nullopt});
    headset.id = "headset";
    // The first device brings one default change for each of the three roles, printed 0, 1 and 2
    // under flow 1. The second adds only its arrival line, because the defaults are already taken.
    audio.add_device(usb);
    audio.add_device(headset);
    audio.flush_notifications();
    EXPECT_EQ(recorder->take(), (std::vector<std::string>{"added usb", "default 1/0 usb", "default 1/1 usb",
                                                          "default 1/2 usb", "added headset"}))
        << "the first active device becomes the default of every role";

    audio.set_default(AudioFlow::Capture, AudioRole::Communications, "headset");
    audio.set_default(AudioFlow::Capture, AudioRole::Communications, "headset");
    audio.flush_notifications();
    EXPECT_EQ(recorder->take(), std::vector<std::string>{"default 1/2 headset"}) << "only a change is told";
    EXPECT_EQ(default_name(AudioFlow::Capture, AudioRole::Console), u"USB");
    EXPECT_EQ(default_name(AudioFlow::Capture, AudioRole::Communications), u"Headset");

    // The unplugged device still held roles 0 and 1, which move to the headset. Role 2 was given
    // to the headset earlier, so no line is raised for it.
    audio.set_state("usb", endpoint_state::unplugged);
    audio.flush_notifications();
    EXPECT_EQ(recorder->take(),
              (std::vector<std::string>{"state usb 8", "default 1/0 headset", "default 1/1 headset"}));
    // The other device is unplugged and cannot take over, so the three defaults go to an empty id.
    // They are announced before the removal itself.
    audio.remove_device("headset");
    audio.flush_notifications();
    EXPECT_EQ(recorder->take(),
              (std::vector<std::string>{"default 1/0 ", "default 1/1 ", "default 1/2 ", "removed headset"}))
        << "no active device left: the defaults are gone";
    EXPECT_EQ(default_name(AudioFlow::Capture, AudioRole::Console), u"<none>");

    ASSERT_TRUE((*registration)->unregister().has_value());
    // A state change was reported earlier while the client was registered, so the silence here
    // comes from the unregistering.
    audio.set_state("usb", endpoint_state::active);
    audio.flush_notifications();
    EXPECT_TRUE(recorder->take().empty()) << "nothing after unregistering";
}

// ---- streams -------------------------------------------------------------------------------------------------

TEST_F(SimAudioTest, CaptureDevicesPlayTheirSourceInTheirNativeFormat) {
    // A WAV of eight 16-bit samples, looped.
    const std::vector<std::int16_t> wav = {0, 16384, 32767, -32768, -16384, 1, -1, 12345};
    std::vector<float> wav_float;
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just below 1. Every 16-bit value
    // fits a float exactly, so the round trip can be compared without loss.
    for (std::int16_t s : wav) wav_float.push_back(static_cast<float>(s) / 32768.0f);

    struct Case {
        const char* name;
        AudioConfig config;
        // Set for the I32 case only, where the audio occupies the upper 24 of the 32 bits.
        std::uint16_t valid_bits;
        // Counts samples over all channels in 10 ms: 44100 Hz stereo gives 441 frames times 2 =
        // 882. A channel count of zero is treated as one, so 48000 Hz gives 480.
        std::size_t samples_per_period;
    };
    const Case cases[] = {
        {"48 kHz mono I16", {48000, 1, SampleFormat::I16, std::nullopt}, 0, 480},
        {"44.1 kHz stereo I16", {44100, 2, SampleFormat::I16, std::nullopt}, 0, 882},
        {"96 kHz F32", {96000, 2, SampleFormat::F32, std::nullopt}, 0, 1920},
        {"24-bit reported as I32", {48000, 2, SampleFormat::I32, std::nullopt}, 24, 960},
        {"U16", {48000, 1, SampleFormat::U16, std::nullopt}, 0, 480},
        {"U8", {8000, 1, SampleFormat::U8, std::nullopt}, 0, 80},
        {"F64", {48000, 1, SampleFormat::F64, std::nullopt}, 0, 480},
        {"no channels: one sample per frame", {48000, 0, SampleFormat::I16, std::nullopt}, 0, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The WAV is given the device's own rate, so no resampling occurs and frame n of the
        // stream is sample n of the WAV. It loops because eight samples are far shorter than a
        // period.
        SimAudioDevice device = capture("Mic", c.config, SimAudioSource::wav(wav_float, c.config.sample_rate, 1, true));
        device.valid_bits = c.valid_bits;
        auto machine = make_machine(clock, setup_of({device}, SimAudio::Pacing::Manual));
        ASSERT_TRUE(machine);
        AudioDevices& devices = machine->platform().audio_devices;
        ASSERT_TRUE(devices.ensure_com_initialized().has_value());
        const AudioEndpointRef mic = *devices.default_endpoint(AudioFlow::Capture, AudioRole::Console);
        ASSERT_TRUE(mic);
        Captured captured;
        auto stream = mic->build_input_stream(config_of(*mic), captured.data(), captured.error());
        ASSERT_TRUE(stream.has_value()) << stream.error().hresult_text();
        ASSERT_TRUE((*stream)->play().has_value());
        // The clock is shared by the cases and never set back, so a stream's periods have to count
        // from its own start. 20 ms then yields two blocks in each case.
        clock.advance(20ms);
        // The results are checked straight after this call with no waiting, so pump() must not
        // return before the callbacks it triggers are done.
        machine->audio().pump();
        ASSERT_EQ(captured.count(), 2u) << "two periods of 10 ms";
        EXPECT_EQ(captured.samples[0], c.samples_per_period);
        EXPECT_NE(captured.thread, std::this_thread::get_id());

        // The first frames, channel 0, read back in the device's format.
        const std::size_t channels = std::max<std::size_t>(c.config.channels, 1);
        for (std::size_t frame = 0; frame < wav.size(); ++frame) {
            const double expected = wav[frame] / 32768.0;
            double got = 0.0;
            // Samples are interleaved, so channel 0 of frame 3 in a stereo stream is at index 6.
            const std::size_t at = frame * channels;
            switch (c.config.format) {
                case SampleFormat::I16:
                    got = captured.all<std::int16_t>()[at] / 32768.0;
                    EXPECT_EQ(captured.all<std::int16_t>()[at], wav[frame]) << "16-bit audio passes unchanged";
                    break;
                case SampleFormat::U16:
                    // Unsigned formats are centred on their midpoint. The WAV value 16384 is
                    // stored as 49152, and (49152 - 32768) / 32768 = 0.5.
                    got = (captured.all<std::uint16_t>()[at] - 32768.0) / 32768.0;
                    break;
                case SampleFormat::U8:
                    // The same with a midpoint of 128: 16384 becomes 192, and (192 - 128) / 128 =
                    // 0.5.
                    got = (captured.all<std::uint8_t>()[at] - 128.0) / 128.0;
                    break;
                case SampleFormat::I32: {
                    const std::int32_t raw = captured.all<std::int32_t>()[at];
                    EXPECT_EQ(raw & 0xFF, 0) << "24 valid bits in the upper bits";
                    // The valid bits are at the top, so full scale is still 2^31 and not 2^23:
                    // 16384 arrives as 0x40000000, which reads back as 0.5.
                    got = raw / 2147483648.0;
                    break;
                }
                case SampleFormat::F32:
                    got = captured.all<float>()[at];
                    break;
                case SampleFormat::F64:
                    got = captured.all<double>()[at];
                    break;
                // A case with a format that has no decoder above must fail here; otherwise got
                // would stay 0 and be compared as if it had been read.
                default:
                    FAIL();
            }
            // Eight bits resolve only steps of 1/128, so U8 is allowed an error of one step. The
            // wider formats hold a 16-bit value exactly and get just a small margin for
            // arithmetic.
            EXPECT_NEAR(got, expected, c.config.format == SampleFormat::U8 ? 1.0 / 128 : 1e-6) << "frame " << frame;
        }
        ASSERT_TRUE((*stream)->pause().has_value());
        stream->reset();
    }
}

TEST_F(SimAudioTest, GeneratorsAndWavsAreConvertedToTheDeviceRateAndChannels) {
    SimAudio::Setup setup;
    setup.pacing = SimAudio::Pacing::Manual;
    // A one-second stereo WAV at 48 kHz: left a ramp, right its negative.
    std::vector<float> stereo;
    // Each frame's two samples are exact opposites, so their mean is exactly zero, and
    // interpolating between zeros for the 96 kHz device keeps it there.
    for (int i = 0; i < 48000; ++i) {
        stereo.push_back(static_cast<float>(i) / 48000.0f);
        stereo.push_back(-static_cast<float>(i) / 48000.0f);
    }
    setup.devices = {
        capture("Sine", {44100, 1, SampleFormat::F32, std::nullopt}, SimAudioSource::sine(1000.0, 0.5)),
        capture("Mono from stereo", {96000, 1, SampleFormat::F32, std::nullopt}, SimAudioSource::wav(stereo, 48000, 2)),
        capture("Noise", {48000, 2, SampleFormat::F32, std::nullopt}, SimAudioSource::noise(0.25, 7))};
    auto machine = make_machine(clock, setup);
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());

    Captured sine, mono, noise;
    std::vector<std::unique_ptr<AudioStream>> streams;
    // Three streams on devices with different rates and channel counts run side by side and are
    // served by the same advance and pump.
    for (auto [name, captured] : {std::pair{u"Sine", &sine}, {u"Mono from stereo", &mono}, {u"Noise", &noise}}) {
        const AudioEndpointRef endpoint = endpoint_named(devices, AudioFlow::Capture, name);
        ASSERT_TRUE(endpoint);
        auto stream = endpoint->build_input_stream(config_of(*endpoint), captured->data(), captured->error());
        ASSERT_TRUE(stream.has_value());
        ASSERT_TRUE((*stream)->play().has_value());
        streams.push_back(std::move(*stream));
    }
    // In 100 ms the 44.1 kHz mono device yields 4410 samples, the 96 kHz mono one 9600, and the 48
    // kHz stereo one 4800 frames of two samples, again 9600.
    clock.advance(100ms);
    machine->audio().pump();

    const std::vector<float> tone = sine.all<float>();
    ASSERT_EQ(tone.size(), 4410u);
    float peak = 0.0f;
    for (float s : tone) peak = std::max(peak, std::abs(s));
    // The samples need not land exactly on the crest of the wave, hence the tolerance on the peak.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    // A 1 kHz tone at 44.1 kHz has 44.1 samples per cycle, so index 11 is close to a quarter
    // cycle, near the peak. The exact value checks frequency, starting phase and amplitude
    // together.
    EXPECT_NEAR(tone[11], 0.5 * std::sin(2 * M_PI * 1000.0 * 11 / 44100.0), 1e-6);

    const std::vector<float> mixed = mono.all<float>();
    ASSERT_EQ(mixed.size(), 9600u);
    for (float s : mixed) ASSERT_EQ(s, 0.0f) << "left and right cancel in the mean";

    const std::vector<float> hiss = noise.all<float>();
    ASSERT_EQ(hiss.size(), 9600u);
    double energy = 0.0;
    for (float s : hiss) {
        ASSERT_LE(std::abs(s), 0.25f);
        energy += s * s;
    }
    // Values spread evenly over -a to a have a root mean square of a divided by the square root of
    // 3, here about 0.144.
    EXPECT_NEAR(std::sqrt(energy / hiss.size()), 0.25 / std::sqrt(3.0), 0.01) << "uniform noise";
    // The first two samples are the left and right channels of the same frame.
    EXPECT_NE(hiss[0], hiss[1]) << "channels are independent";
}

TEST_F(SimAudioTest, RenderDevicesRecordWhatTheOutputCallbackWrites) {
    auto machine = make_machine(
        clock, setup_of({render("Speakers", {44100, 2, SampleFormat::I16, std::nullopt})}, SimAudio::Pacing::Manual));
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    const AudioEndpointRef speakers = *devices.default_endpoint(AudioFlow::Render, AudioRole::Console);
    ASSERT_TRUE(speakers);
    // A running count written as audio makes a lost, repeated or reordered sample show up as a
    // wrong value at its index.
    std::int16_t next = 0;
    auto stream = speakers->build_output_stream(
        config_of(*speakers),
        [&](const OutputBlock& block) {
            for (std::int16_t& s : block.as<std::int16_t>()) s = next++;
        },
        nullptr);
    ASSERT_TRUE(stream.has_value());
    // This period passes before play() and is not made up later: the recording below holds three
    // periods for the 30 ms after play() and its first sample is 0.
    clock.advance(10ms);
    machine->audio().pump();
    EXPECT_TRUE(machine->audio().rendered(machine->audio().id_of("Speakers")).empty()) << "paused until play";

    ASSERT_TRUE((*stream)->play().has_value());
    clock.advance(30ms);
    machine->audio().pump();
    const std::vector<std::byte> bytes = machine->audio().rendered(machine->audio().id_of("Speakers"));
    // Three periods of 441 frames, two channels, two bytes each: 5292 bytes.
    ASSERT_EQ(bytes.size(), 3u * 441 * 2 * 2);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), bytes.size());
    // 2646 samples were counted, well inside the range of a 16-bit integer, so the counter has not
    // wrapped.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], static_cast<std::int16_t>(i));
    // The same recording converted to float: the second sample has the value 1, one step of
    // 1/32768.
    EXPECT_FLOAT_EQ(machine->audio().rendered_samples(machine->audio().id_of("Speakers"))[1], 1.0f / 32768.0f);
}

TEST_F(SimAudioTest, AStreamIsBuiltOnlyInTheDevicesOwnFormatAndBufferRange) {
    auto machine =
        make_machine(clock, setup_of({capture("Mic", {48000, 2, SampleFormat::I16, BufferSizeRange{480, 4800}}),
                                      render("Out", {48000, 2, SampleFormat::F32, std::nullopt})}));
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    const AudioEndpointRef mic = endpoint_named(devices, AudioFlow::Capture, u"Mic");
    ASSERT_TRUE(mic);

    struct Case {
        const char* name;
        StreamConfig config;
        std::uint32_t code;  // 0: built
    };
    // StreamConfig takes channels before the rate, the reverse of AudioConfig. The range is 480 to
    // 4800 frames: its upper end is accepted, and 100 is refused as an invalid argument
    // (0x80070057), unlike a wrong format, which has its own code.
    const Case cases[] = {
        {"own format, default buffer", {2, 48000, SampleFormat::I16, std::nullopt}, 0},
        {"fixed buffer in range", {2, 48000, SampleFormat::I16, 4800}, 0},
        {"other rate", {2, 44100, SampleFormat::I16, std::nullopt}, audio_error::unsupported_format},
        {"other channels", {1, 48000, SampleFormat::I16, std::nullopt}, audio_error::unsupported_format},
        {"other sample format", {2, 48000, SampleFormat::F32, std::nullopt}, audio_error::unsupported_format},
        {"buffer below the range", {2, 48000, SampleFormat::I16, 100}, 0x80070057},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = mic->build_input_stream(
            c.config, [](const InputBlock&) {}, nullptr);
        if (c.code == 0) {
            EXPECT_TRUE(stream.has_value());
        } else {
            ASSERT_FALSE(stream.has_value());
            EXPECT_EQ(stream.error().code, c.code);
        }
    }
    // The format matches the device, so only the direction can be the reason for the refusal, and
    // it counts as an invalid argument.
    auto wrong_flow = mic->build_output_stream(
        {2, 48000, SampleFormat::I16, std::nullopt}, [](const OutputBlock&) {}, nullptr);
    ASSERT_FALSE(wrong_flow.has_value());
    EXPECT_EQ(wrong_flow.error().code, 0x80070057u);

    Faults& faults = machine->faults();
    // A build fault leaves no stream to go on with, so that round ends early. With the other two
    // keys the build succeeds and the fault waits for play() or pause().
    for (FaultKey key : {SimAudio::kBuildStream, SimAudio::kPlay, SimAudio::kPause}) {
        SCOPED_TRACE(key);
        faults.fail_next(key.on("Mic"), audio_error::device_in_use);
        auto stream = mic->build_input_stream(
            config_of(*mic), [](const InputBlock&) {}, nullptr);
        if (key == SimAudio::kBuildStream) {
            ASSERT_FALSE(stream.has_value());
            EXPECT_EQ(stream.error().code, audio_error::device_in_use);
            continue;
        }
        ASSERT_TRUE(stream.has_value());
        // The pause is tried on a stream that was never played; the armed fault is reported all
        // the same.
        const auto outcome = key == SimAudio::kPlay ? (*stream)->play() : (*stream)->pause();
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().code, audio_error::device_in_use);
    }
}

TEST_F(SimAudioTest, AFixedBufferSetsThePeriodAndTheMachineClockPacesStreams) {
    // Keeps the default clock pacing, so advancing the clock is enough and pump() is never called.
    auto machine =
        make_machine(clock, setup_of({capture("Mic", {44100, 2, SampleFormat::I16, BufferSizeRange{0, 100000}})}));
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    const AudioEndpointRef mic = *devices.default_endpoint(AudioFlow::Capture, AudioRole::Console);
    Captured captured;
    std::condition_variable arrived;
    std::mutex mutex;
    std::size_t blocks = 0;
    // A buffer of 4410 frames at 44100 Hz lasts 100 ms and holds 4410 x 2 = 8820 samples. The
    // mutex, counter and condition variable are declared before the stream because its callback
    // uses them.
    auto stream = mic->build_input_stream(
        {2, 44100, SampleFormat::I16, 4410},
        [&](const InputBlock& block) {
            EXPECT_EQ(block.samples, 8820u);
            std::lock_guard lock(mutex);
            ++blocks;
            arrived.notify_all();
        },
        nullptr);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play().has_value());
    // The period is completed in two steps: 99 ms falls short of it and the last millisecond makes
    // it due.
    clock.advance(99ms);
    clock.advance(1ms);
    std::unique_lock lock(mutex);
    // Blocks arrive from the stream's thread, so the test has to wait for them. The 10 s are real
    // time and only limit a hang. The count must match exactly, so an extra block would fail the
    // wait too.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return blocks == 1; })) << "one period of 100 ms";
    // The callback takes this mutex, so it must be free while the clock moves on.
    lock.unlock();
    // Three more periods fall due in one jump and are delivered one by one, none merged or
    // skipped: 1 + 3 = 4.
    clock.advance(300ms);
    lock.lock();
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return blocks == 4; })) << "each due period, in a row";
}

TEST_F(SimAudioTest, ARemovedDeviceFailsItsStreamsOnceThroughTheErrorCallback) {
    auto machine = make_machine(
        clock, setup_of({capture("Mic", {48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::sine(440, 0.5)),
                         capture("Spare", {48000, 1, SampleFormat::I16, std::nullopt})},
                        SimAudio::Pacing::Manual));
    ASSERT_TRUE(machine);
    SimAudio& audio = machine->audio();
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    const AudioEndpointRef mic = endpoint_named(devices, AudioFlow::Capture, u"Mic");
    Captured captured;
    auto stream = mic->build_input_stream(config_of(*mic), captured.data(), captured.error());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play().has_value());
    EXPECT_EQ(audio.playing_count(audio.id_of("Mic")), 1u);

    // Stalled: time passes, nothing arrives. Dropped: two periods lost, the audio skipped.
    audio.set_stalled(audio.id_of("Mic"), true);
    clock.advance(30ms);
    audio.pump();
    EXPECT_EQ(captured.count(), 0u);
    // The 30 ms spent stalled are lost and not delivered late. In the next 30 ms three periods
    // fall due, two are dropped, and one block arrives.
    audio.set_stalled(audio.id_of("Mic"), false);
    audio.drop_periods(audio.id_of("Mic"), 2);
    clock.advance(30ms);
    audio.pump();
    EXPECT_EQ(captured.count(), 1u);

    audio.remove_device(audio.id_of("Mic"));
    // The first pump lets the stream report the removal. The second, after more time has passed,
    // shows that neither another error nor more audio follows.
    audio.pump();
    clock.advance(30ms);
    audio.pump();
    {
        std::lock_guard lock(captured.mutex);
        ASSERT_EQ(captured.errors.size(), 1u);
        EXPECT_EQ(captured.errors[0].code, audio_error::device_invalidated);
        EXPECT_EQ(captured.blocks.size(), 1u) << "nothing after the failure";
    }
    // The stream object stays usable after the failure, but it answers with the same error the
    // callback was given.
    EXPECT_EQ((*stream)->play().error().code, audio_error::device_invalidated);
    // The endpoint object outlives its device and reports the device as not present, with no error
    // of its own.
    EXPECT_EQ(*mic->state(), endpoint_state::not_present);
    stream->reset();

    // The audio service failing a stream of a present device.
    const AudioEndpointRef spare = endpoint_named(devices, AudioFlow::Capture, u"Spare");
    Captured other;
    // This stream is never played, yet it must still be told of the service failure.
    auto second = spare->build_input_stream(config_of(*spare), other.data(), other.error());
    ASSERT_TRUE(second.has_value());
    audio.fail_streams(audio.id_of("Spare"), audio_error::service_not_running);
    // The second failure hits a stream that has already failed and must not produce a second
    // report.
    audio.fail_streams(audio.id_of("Spare"), audio_error::service_not_running);
    audio.pump();
    std::lock_guard lock(other.mutex);
    ASSERT_EQ(other.errors.size(), 1u);
    EXPECT_EQ(other.errors[0].code, audio_error::service_not_running);
}

TEST_F(SimAudioTest, ReleasingAStreamEndsItsCallbacksOnTheStreamThread) {
    auto machine = make_machine(
        clock, setup_of({capture("Mic", {48000, 1, SampleFormat::I16, std::nullopt})}, SimAudio::Pacing::Manual));
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    const AudioEndpointRef mic = *devices.default_endpoint(AudioFlow::Capture, AudioRole::Console);

    // Records the thread on which it is destroyed. The stream's callback holds it through a shared
    // pointer, so copies of the callback share one witness, and its destructor marks the end of
    // the last copy.
    struct Witness {
        std::thread::id* destroyed_on;
        std::thread::id* called_on;
        ~Witness() { *destroyed_on = std::this_thread::get_id(); }
    };
    std::thread::id destroyed_on, called_on;
    auto witness = std::shared_ptr<Witness>(new Witness{&destroyed_on, &called_on});
    auto stream = mic->build_input_stream(
        config_of(*mic), [witness](const InputBlock&) { *witness->called_on = std::this_thread::get_id(); }, nullptr);
    // Gives up the test's own reference. If it were kept, the witness would outlive the stream and
    // be destroyed on the test thread.
    witness.reset();
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->play().has_value());
    clock.advance(10ms);
    machine->audio().pump();
    // A default thread id belongs to no thread, so this proves the callback has run and the later
    // comparison is not between two unset ids.
    ASSERT_NE(called_on, std::thread::id());
    EXPECT_EQ(machine->audio().stream_count(machine->audio().id_of("Mic")), 1u);
    // The result is read right after this, so releasing the stream must wait until its thread has
    // destroyed the callback. Once it returns, no callback can run any more and the device no
    // longer counts the stream.
    stream->reset();
    EXPECT_EQ(destroyed_on, called_on);
    EXPECT_EQ(machine->audio().stream_count(machine->audio().id_of("Mic")), 0u);
}

}  // namespace
}  // namespace ostrelle::platform::sim
