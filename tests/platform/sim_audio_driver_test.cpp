// The driver's endpoints among the simulated machine's audio endpoints: "Microphone (Ostrelle)"
// is active while the program holds the driver's channel, its input streams are recording
// applications that deliver what the program writes, and the driver installs and uninstalls in a
// running machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wav.h"
#include "platform/channel_testing.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "sim/sim_audio_engine.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The release order makes the samples copied before this store visible to a reader that loads the
// field with acquire.
void store_u32(std::uint8_t* common, std::uint32_t offset, std::uint32_t value) {
    __atomic_store_n(reinterpret_cast<std::uint32_t*>(common + offset), value, __ATOMIC_RELEASE);
}

// The program's end of the virtual microphone, as the engine holds it: the channel opened and
// configured (48 kHz mono 16-bit), a thread that answers the driver's requests, and writes.
class Program {
public:
    // Uses expectations and early returns, because the fatal ASSERT macros cannot be used in a
    // constructor. After an early return the thread was never started and common_ is still null,
    // so close() works but write() must not be called. The machine is kept by reference and has to
    // outlive this object.
    explicit Program(SimMachine& machine) : machine_(machine), io_(machine.platform().device_io) {
        auto path = io_.find_interface(kChannelInterface);
        EXPECT_TRUE(path.has_value());
        if (!path) return;
        auto device = io_.open_exclusive(*path + channel::kRenderReferencePath);
        EXPECT_TRUE(device.has_value());
        if (!device) return;
        device_ = std::move(*device);
        // The driver answers with the address of its common block as eight raw bytes. The address
        // is used directly as a pointer, since the simulated driver lives in this process.
        std::uint64_t address = 0;
        EXPECT_TRUE(io_.control(*device_, channel::IOCTL_GET_COMMON_DATA, words({1}),
                                std::span(reinterpret_cast<std::uint8_t*>(&address), 8))
                        .has_value());
        common_ = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
        EXPECT_TRUE(io_.control(*device_, channel::IOCTL_SET_FORMAT, words({1, 48000, 16, 1, 2, 0}), {}).has_value());
        // 480 frames are 10 ms at 48 kHz, and also the size of each chunk the tests write.
        EXPECT_TRUE(io_.control(*device_, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 480}), {}).has_value());
        auto event = io_.create_event();
        EXPECT_TRUE(event.has_value());
        event_ = *event;
        // The request is packed by hand: a 32-bit word, then the 64-bit handle value at offset 4.
        // A plain struct of the two would usually pad the handle to offset 8.
        std::vector<std::uint8_t> registration(12);
        std::memcpy(registration.data(), words({1}).data(), 4);
        std::memcpy(registration.data() + 4, &event_.handle_value, 8);
        EXPECT_TRUE(io_.control(*device_, channel::IOCTL_REGISTER_EVENT, registration, {}).has_value());
        // Has to exist before the thread starts, as the thread waits on it from its first step.
        stop_ = *machine.platform().sync.create_event(true, false);
        responder_ = std::thread([this] { answer_requests(); });
    }

    ~Program() { close(); }

    // Stops the responder first, because that thread uses both the device handle and the event
    // released after it. Giving up the device handle ends the program's hold on the channel. A
    // second call, such as the destructor's after an explicit close, finds no joinable thread and
    // two empty pointers and does nothing.
    void close() {
        if (responder_.joinable()) {
            (void)stop_->set();
            responder_.join();
        }
        device_.reset();
        event_.event.reset();
    }

    // Copies samples into the driver's ring buffer and moves the write position on, in as many
    // pieces as the end of the buffer demands. The stream is mono 16-bit, so one sample is one
    // frame of two bytes. Nothing here looks at how far the reader has come, so callers let each
    // buffer-sized chunk be read before they write the next.
    void write(const std::vector<std::int16_t>& samples) {
        std::uint8_t* data = nullptr;
        std::uint64_t address = 0;
        std::memcpy(&address, common_ + cd::kClientDataAddress, 8);
        data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
        std::size_t done = 0;
        while (done < samples.size()) {
            const std::uint32_t position = load_u32(common_, cd::kClientWriteFrame);
            const std::uint32_t frames = load_u32(common_, cd::kBufferFrames);
            ASSERT_GT(frames, 0u);
            // Takes what fits before the end of the buffer. With 480 frames, position 300 and 480
            // samples to write, the first pass copies 180 and wraps to 0, and the second copies
            // the other 300 and ends at 300 again.
            const auto chunk =
                static_cast<std::uint32_t>(std::min<std::size_t>(frames - position, samples.size() - done));
            std::memcpy(data + position * 2, samples.data() + done, chunk * 2);
            const std::uint32_t next = (position + chunk) % frames;
            // The position moves only after the samples are in place, and the driver is signalled
            // only after both positions are stored; otherwise a reader could take old samples for
            // new ones.
            store_u32(common_, cd::kClientWriteFrame, next);
            store_u32(common_, cd::kClientWriteByte, next * 2);
            ASSERT_TRUE(
                io_.control(*device_, channel::IOCTL_SIGNAL, words({1, channel::SIGNAL_DATA_WRITTEN}), {}).has_value());
            done += chunk;
        }
    }

    DeviceHandle& device() { return *device_; }

private:
    // Runs on the responder thread: sleeps until the driver raises the event, and answers with an
    // empty signal if the common block shows a request pending. Index 0 is the driver's event, so
    // the stop event at index 1, or a wait that fails, ends the thread.
    void answer_requests() {
        Waitable* handles[] = {event_.event.get(), stop_.get()};
        for (;;) {
            const WaitOutcome outcome = machine_.platform().sync.wait_any(handles, std::nullopt);
            if (outcome.kind != WaitOutcome::Kind::Signalled || outcome.index != 0) return;
            if ((load_u32(common_, cd::kRequestFlags) & channel::kRequestPending) != 0) {
                (void)io_.control(*device_, channel::IOCTL_SIGNAL, words({1, 0}), {});
            }
        }
    }

    SimMachine& machine_;
    DeviceIo& io_;
    std::unique_ptr<DeviceHandle> device_;
    // Points into the driver's memory, which this class does not own or free.
    std::uint8_t* common_ = nullptr;
    DeviceEvent event_;
    std::shared_ptr<Event> stop_;
    std::thread responder_;
};

// Writes each notification down as a short line of text, so that a test can compare a whole
// sequence, order included, with one expectation. The mutex lets callbacks arrive on a thread
// other than the one that calls take().
class Listener final : public EndpointNotificationClient {
public:
    void on_device_state_changed(std::u16string_view id, std::uint32_t state) override {
        // The number is the Windows device state, 1 for active and 8 for unplugged. An endpoint's
        // id differs between runs, so only its presence is noted.
        add("state " + std::to_string(state) + (id.empty() ? "" : " <id>"));
    }
    void on_device_added(std::u16string_view) override { add("added"); }
    void on_device_removed(std::u16string_view) override { add("removed"); }
    void on_default_device_changed(AudioFlow flow, AudioRole role, std::u16string_view id) override {
        // Changes for playback and for the other roles are left out, so one change of the default
        // microphone gives one line.
        if (flow == AudioFlow::Capture && role == AudioRole::Console) add(id.empty() ? "default none" : "default");
    }
    // Hands over the lines so far and starts afresh, so each expectation covers only what happened
    // since the last take().
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class SimAudioDriverTest : public ::testing::Test {
protected:
    base::ManualClock clock;

    // Gives null, with a failed expectation already recorded, when the machine cannot be made; the
    // tests therefore assert the pointer before using it.
    std::unique_ptr<SimMachine> make(bool driver_installed) {
        SimConfig config;
        config.driver_installed = driver_installed;
        // With manual pacing, input reaches the streams when a test calls pump().
        config.audio.pacing = SimAudio::Pacing::Manual;
        auto made = SimMachine::create(clock, std::move(config));
        EXPECT_TRUE(made) << made.error().chain();
        return made ? std::move(*made) : nullptr;
    }

    // Searches endpoints in every state, since the microphone is unplugged while no program holds
    // the channel. Null means it is not there at all, as before the driver is installed.
    static AudioEndpointRef microphone(AudioDevices& devices) {
        auto list = list_endpoints(devices, AudioFlow::Capture, endpoint_state::all);
        EXPECT_TRUE(list.has_value());
        for (const auto& endpoint : list.value_or(std::vector<AudioEndpointRef>{})) {
            if (endpoint->friendly_name() == u"Microphone (Ostrelle)") return endpoint;
        }
        return nullptr;
    }
};

TEST_F(SimAudioDriverTest, TheMicrophoneIsActiveWhileTheProgramHoldsTheChannel) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    auto listener = std::make_shared<Listener>();
    auto registration = devices.register_notifications(listener);
    ASSERT_TRUE(registration.has_value());

    // This reference is taken before any program exists and is asked for its state again later;
    // the same object must follow the endpoint from unplugged to active and back.
    const AudioEndpointRef mic = microphone(devices);
    ASSERT_TRUE(mic);
    EXPECT_EQ(*mic->state(), endpoint_state::unplugged);
    // An unplugged endpoint cannot be the default, so there is no default microphone yet.
    EXPECT_EQ((*devices.default_endpoint(AudioFlow::Capture, AudioRole::Console)), nullptr);
    const auto speakers = list_endpoints(devices, AudioFlow::Render, endpoint_state::all);
    ASSERT_TRUE(speakers.has_value());
    ASSERT_EQ(speakers->size(), 1u);
    EXPECT_EQ((*speakers)[0]->friendly_name(), u"Speakers (Ostrelle)");

    {
        // The inner scope is the time the channel is held: its end runs the destructor, which
        // closes the device, and the checks after it see the microphone unplugged.
        Program program(*machine);
        machine->audio().flush_notifications();
        EXPECT_EQ(*mic->state(), endpoint_state::active);
        machine->audio().flush_notifications();
        EXPECT_EQ(listener->take(), (std::vector<std::string>{"state 1 <id>", "default"}))
            << "the only capture endpoint becomes the default";
        EXPECT_EQ(*mic->default_config(), (AudioConfig{48000, 1, SampleFormat::I16, std::nullopt}))
            << "the format the program set, from the endpoint store";
    }
    EXPECT_EQ(*mic->state(), endpoint_state::unplugged);
    // Notifications are delivered apart from the change that causes them, so they are flushed
    // before the lines are compared.
    machine->audio().flush_notifications();
    EXPECT_EQ(listener->take(), (std::vector<std::string>{"state 8 <id>", "default none"}));
}

TEST_F(SimAudioDriverTest, AStreamOnTheMicrophoneDeliversWhatTheProgramWrites) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    Program program(*machine);
    const AudioEndpointRef mic = microphone(devices);
    ASSERT_TRUE(mic);

    // The mutex and the vector are declared before the stream, so they outlive the callback that
    // refers to them.
    std::mutex mutex;
    std::vector<std::int16_t> received;
    const auto config = mic->default_config();
    ASSERT_TRUE(config.has_value());
    auto stream = mic->build_input_stream(
        {config->channels, config->sample_rate, config->format, std::nullopt},
        [&](const InputBlock& block) {
            std::lock_guard lock(mutex);
            const auto samples = block.as<std::int16_t>();
            received.insert(received.end(), samples.begin(), samples.end());
        },
        nullptr);
    ASSERT_TRUE(stream.has_value()) << stream.error().hresult_text();
    // Starting the stream makes the driver ask the program's side for something, which the
    // responder thread of `program` has to answer.
    ASSERT_TRUE((*stream)->play().has_value()) << "the program answered the driver";
    EXPECT_EQ(machine->audio().playing_count(machine->audio().id_of("Microphone (Ostrelle)")), 1u);

    std::vector<std::int16_t> ramp(4800);
    // Runs from -9000 to 24593 (4799 * 7 - 9000), inside the 16-bit range and with no value twice,
    // so a lost, repeated or swapped chunk shows in the comparison.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 7 - 9000);
    // Chunk by chunk, as the engine paces its writes: the audio engine reads each on its own
    // thread, and each pump delivers what it has read so far.
    for (std::size_t at = 0; at < ramp.size(); at += 480) {
        program.write(std::vector<std::int16_t>(ramp.begin() + at, ramp.begin() + at + 480));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            // Pumps before taking the lock, because the delivery runs the callback, which locks
            // the same mutex. The lock is let go at the end of each round, before the next pump.
            machine->audio().pump();
            std::lock_guard lock(mutex);
            if (received.size() >= at + 480) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "at " << at;
            std::this_thread::sleep_for(1ms);
        }
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, ramp);
    }
    ASSERT_TRUE((*stream)->pause().has_value());
    // Destroys the stream, the only one on the microphone; the audio engine behind it must then
    // stop running.
    stream->reset();
    EXPECT_FALSE(machine->driver().audio_engine()->running()) << "the last application took the stream down";
}

TEST_F(SimAudioDriverTest, TheRecordingApplicationWritesWhatItRecordsToItsWavFile) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    const std::filesystem::path file = machine->root() / "recording.wav";
    // The file is named before the recording starts, as start_recording() opens its output there.
    machine->driver().set_recording_file(file);
    Program program(*machine);
    auto application = machine->driver().start_recording();
    ASSERT_TRUE(application) << application.error().chain();

    std::vector<std::int16_t> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // 4800 samples are 100 ms, exactly 44 cycles of 440 Hz. The peak of 12000 stays well
        // inside the 16-bit range.
        tone[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0)));
    }
    // Chunk by chunk, as the engine writes; the file holds each chunk once the audio engine has
    // read it. (A read racing the writer may see the header of a block whose samples it read too
    // early; that read only waits for the next.)
    for (std::size_t at = 0; at < tone.size(); at += 480) {
        program.write(std::vector<std::int16_t>(tone.begin() + at, tone.begin() + at + 480));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto wav = base::read_wav_file(file);
            // Waits for the chunk just written to reach the file before the next one, which fills
            // the whole 480-frame buffer and would replace it.
            if (wav && std::get<std::vector<std::int16_t>>(wav->samples).size() >= at + 480) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "at " << at;
            std::this_thread::sleep_for(1ms);
        }
    }
    machine->driver().stop_recording(*application);
    auto wav = base::read_wav_file(file);
    ASSERT_TRUE(wav) << wav.error().chain();
    EXPECT_EQ(wav->format, (base::WavFormat{48000, 1}));
    EXPECT_EQ(std::get<std::vector<std::int16_t>>(wav->samples), tone) << "the samples the program wrote";
    EXPECT_TRUE(machine->driver().audio_engine()->captured(*application).empty()) << "and nothing kept in memory";

    // The next application records to a file of its own.
    auto next = machine->driver().start_recording();
    ASSERT_TRUE(next) << next.error().chain();
    machine->driver().stop_recording(*next);
    EXPECT_TRUE(base::read_wav_file(machine->root() / "recording-2.wav")) << "a valid, empty recording";
    EXPECT_EQ(std::get<std::vector<std::int16_t>>(base::read_wav_file(file)->samples), tone) << "the first is kept";
}

TEST_F(SimAudioDriverTest, ARecordingFileThatCannotBeWrittenStopsTheApplicationWithItsName) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    // The folder is never created, so the failure comes from opening the file. start_recording()
    // must then give the path in its error and take down the stream it had begun.
    machine->driver().set_recording_file(machine->root() / "no-such-folder" / "recording.wav");
    Program program(*machine);
    auto application = machine->driver().start_recording();
    ASSERT_FALSE(application);
    EXPECT_NE(application.error().chain().find("no-such-folder/recording.wav"), std::string::npos)
        << application.error().chain();
    EXPECT_FALSE(machine->driver().audio_engine()->running()) << "the stream it started is down again";
}

TEST_F(SimAudioDriverTest, TheDriverInstallsAndUninstallsInARunningMachine) {
    auto machine = make(false);
    ASSERT_TRUE(machine);
    AudioDevices& devices = machine->platform().audio_devices;
    ASSERT_TRUE(devices.ensure_com_initialized().has_value());
    auto listener = std::make_shared<Listener>();
    auto registration = devices.register_notifications(listener);
    ASSERT_TRUE(registration.has_value());
    EXPECT_FALSE(microphone(devices));
    EXPECT_FALSE(machine->platform().device_io.find_interface(kChannelInterface).has_value());

    ASSERT_TRUE(machine->driver().install().has_value());
    machine->audio().flush_notifications();
    // One line for each endpoint of the driver, the microphone and the speakers. Neither is active
    // yet, so no default changes.
    EXPECT_EQ(listener->take(), (std::vector<std::string>{"added", "added"}));
    ASSERT_TRUE(microphone(devices));
    // Held by pointer because it must outlive the uninstall and be destroyed at a chosen moment,
    // after the second installation.
    auto program = std::make_unique<Program>(*machine);
    EXPECT_EQ(*microphone(devices)->state(), endpoint_state::active);

    machine->driver().uninstall();
    machine->audio().flush_notifications();
    // The first two lines come from the program opening the channel, as nothing has been taken
    // since. The uninstall then takes the default away and removes both endpoints.
    EXPECT_EQ(listener->take(),
              (std::vector<std::string>{"state 1 <id>", "default", "default none", "removed", "removed"}));
    EXPECT_FALSE(microphone(devices));
    // The program still holds its handle from before the uninstall; using it must give the
    // device-removed error.
    const auto gone = machine->platform().device_io.control(program->device(), channel::IOCTL_SIGNAL,
                                                            words({1, channel::SIGNAL_DATA_WRITTEN}), {});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, errors::kDeviceRemoved);

    ASSERT_TRUE(machine->driver().install().has_value()) << "and again";
    program.reset();  // handles of the first installation close nothing in the second
    // Opens the channel again, which shows that the new installation is free for a program and
    // that closing the old handle has not disturbed it.
    Program again(*machine);
    EXPECT_EQ(*microphone(devices)->state(), endpoint_state::active);
}

}  // namespace
}  // namespace ostrelle::platform::sim
