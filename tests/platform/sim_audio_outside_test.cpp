// What leaves and enters the simulated machine's audio: the WAV files written as audio plays (a
// killed run leaves a readable file), a render device's file and taps, and the host's own sound
// devices behind host_sound.h (a fake here; ALSA's null and file devices for the real layer).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wav.h"
#include "platform/sim/host_sound.h"
#include "platform/sim/sim_host_audio.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/sim_wav_file.h"

namespace ostrelle::platform::sim {
namespace {

using namespace std::chrono_literals;

// A folder of its own for each test, removed with its contents when the object goes. Code that
// keeps files open in it should be done with them by then.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrelle-outside-XXXXXX").string();
        // mkdtemp creates the folder and writes the chosen name over the X's, so it needs the
        // string's own writable buffer.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload with an error code does not throw for file system errors; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Gives an empty vector when the file holds 16-bit samples, so a wrong sample type fails as an
// unequal comparison instead of throwing from std::get.
std::vector<float> floats_of(const base::WavAudio& audio) {
    const auto* samples = std::get_if<std::vector<float>>(&audio.samples);
    return samples != nullptr ? *samples : std::vector<float>{};
}

// Waits in real time for something another thread does; generous, so only a fault runs out.
template <class Predicate>
bool eventually(Predicate&& done) {
    // Measured on the real clock, not the tests' ManualClock, which moves only when a test
    // advances it. The condition is checked before the deadline, so it is tried at least once, and
    // it must take whatever lock it needs itself.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- the streaming WAV file ----------------------------------------------------------------------

TEST(SimWavFileTest, EveryBlockIsAWholeReadableFileWhileTheRecordingGoesOn) {
    TempFolder folder;
    // Twelve samples, including both ends of the 16-bit range. Dividing by 32768, a power of two,
    // is exact in a float, so the float case can compare for equality.
    const std::vector<std::int16_t> ramp = {0, 1, -1, 32767, -32768, 1000, -1000, 7, 8, 9, 10, 11};
    std::vector<float> ramp_float;
    for (std::int16_t s : ramp) ramp_float.push_back(static_cast<float>(s) / 32768.0f);

    struct Case {
        const char* name;
        base::WavFormat format;
        SimWavFile::Samples samples;
    };
    for (const Case& c : {Case{"16-bit mono", {48000, 1}, SimWavFile::Samples::I16},
                          Case{"float stereo", {44100, 2}, SimWavFile::Samples::F32}}) {
        SCOPED_TRACE(c.name);
        // Both cases use the same path, so the second create() must also replace the first case's
        // file: the read below expects the new format.
        const auto path = folder / "recording.wav";
        auto file = SimWavFile::create(path, c.format, c.samples);
        ASSERT_TRUE(file) << file.error().chain();
        auto empty = base::read_wav_file(path);
        ASSERT_TRUE(empty) << "an empty recording is a valid file: " << empty.error().chain();
        EXPECT_EQ(empty->format, c.format);

        // Block by block, read back while the file is still open, as a killed run leaves it.
        for (std::size_t at = 0; at < ramp.size(); at += 4) {
            const std::size_t end = at + 4;
            if (c.samples == SimWavFile::Samples::I16) {
                ASSERT_TRUE((*file)->append(std::span(ramp).subspan(at, 4)));
            } else {
                ASSERT_TRUE((*file)->append(std::span(ramp_float).subspan(at, 4)));
            }
            // Read with the writer still open, so the sizes in the header have to be right after
            // every append and not only at the end.
            auto now = base::read_wav_file(path);
            ASSERT_TRUE(now) << now.error().chain();
            EXPECT_EQ(now->format, c.format);
            if (c.samples == SimWavFile::Samples::I16) {
                EXPECT_EQ(std::get<std::vector<std::int16_t>>(now->samples),
                          std::vector<std::int16_t>(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(end)));
            } else {
                EXPECT_EQ(floats_of(*now), std::vector<float>(ramp_float.begin(),
                                                              ramp_float.begin() + static_cast<std::ptrdiff_t>(end)));
            }
        }
        // Counts frames, not samples: 12 for the mono case and 6 for the stereo one.
        EXPECT_EQ((*file)->frames(), ramp.size() / c.format.channels);
    }
}

TEST(SimWavFileTest, PartialFramesAndMismatchedSamplesAreNotWritten) {
    TempFolder folder;
    auto file = SimWavFile::create(folder / "stereo.wav", {48000, 2}, SimWavFile::Samples::I16);
    ASSERT_TRUE(file);
    const std::vector<std::int16_t> three = {1, 2, 3};
    // The append succeeds although only the pair 1, 2 is written; the third sample is left out and
    // does not appear in the file.
    ASSERT_TRUE((*file)->append(three));
    EXPECT_EQ((*file)->frames(), 1u) << "the odd sample is no frame";
    const std::vector<float> floats = {0.5f, 0.5f};
    EXPECT_FALSE((*file)->append(floats)) << "a 16-bit file takes no floats";
    // The refused floats must have left the file as it was, with its single frame.
    auto read = base::read_wav_file(folder / "stereo.wav");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<std::vector<std::int16_t>>(read->samples), (std::vector<std::int16_t>{1, 2}));

    auto nowhere = SimWavFile::create(folder / "no-such-folder" / "x.wav", {48000, 1}, SimWavFile::Samples::I16);
    ASSERT_FALSE(nowhere);
    EXPECT_NE(nowhere.error().chain().find("no-such-folder"), std::string::npos) << nowhere.error().chain();
}

// ---- a fake host ---------------------------------------------------------------------------------

class FakeHostSound final : public HostSound {
public:
    // One pretend device, shared between the test and the streams opened on it. The mutex guards
    // the queued input, the output and the read count, which a reading or writing thread may touch
    // while the test looks at them. The format fields are set in open() without the lock.
    struct Device {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::vector<float>> to_read;  // what the microphone hears, block by block
        std::vector<float> written;              // what the output played
        // Counts calls as they begin, before any audio is found. A count of two therefore means
        // that the first call has returned and its caller has come back for more.
        std::size_t reads = 0;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
        Direction direction = Direction::Capture;
    };

    std::map<std::string, std::shared_ptr<Device>> devices;  // by name; others are missing

    base::Result<std::unique_ptr<HostPcm>> open(std::string_view name, Direction direction, std::uint32_t rate,
                                                std::uint16_t channels) override {
        auto it = devices.find(std::string(name));
        // The tests look for this text, with the name in it, in the error of the machine that
        // could not be made.
        if (it == devices.end()) return base::fail(fmt::format("no device \"{}\" on this host", name));
        it->second->rate = rate;
        it->second->channels = channels;
        it->second->direction = direction;
        // The stream shares ownership of the device, so the test can still look at it after the
        // stream has gone.
        return std::unique_ptr<HostPcm>(std::make_unique<Pcm>(it->second));
    }

private:
    class Pcm final : public HostPcm {
    public:
        explicit Pcm(std::shared_ptr<Device> device) : device_(std::move(device)) {}
        // Hands out one queued block for each call, and drops what does not fit into `out`. The
        // result counts frames: 480 samples on a mono device are 480 frames, on a stereo one 240.
        // With nothing queued it gives 0 after about 5 ms, which is no error.
        base::Result<std::size_t> read(std::span<float> out) override {
            std::unique_lock lock(device_->mutex);
            ++device_->reads;
            // As a device does: wait a little for audio, then answer nothing.
            if (!device_->cv.wait_for(lock, 5ms, [&] { return !device_->to_read.empty(); })) return std::size_t{0};
            std::vector<float> block = std::move(device_->to_read.front());
            device_->to_read.pop_front();
            device_->cv.notify_all();
            const std::size_t n = std::min(block.size(), out.size());
            std::copy_n(block.begin(), n, out.begin());
            return n / device_->channels;
        }
        // Takes everything at once and never a part, so the caller has nothing left to offer
        // again.
        base::Result<std::size_t> write(std::span<const float> samples) override {
            std::lock_guard lock(device_->mutex);
            device_->written.insert(device_->written.end(), samples.begin(), samples.end());
            device_->cv.notify_all();
            return samples.size() / device_->channels;
        }

    private:
        std::shared_ptr<Device> device_;
    };
};

// A tap that keeps what it hears.
struct KeepingTap final : SimAudioTap {
    std::mutex mutex;
    std::vector<float> heard;
    void play(std::span<const float> samples) override {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), samples.begin(), samples.end());
    }
};

// A feed that plays a fixed sequence, then silence.
struct ScriptedFeed final : SimAudioFeed {
    std::vector<float> samples;
    std::size_t at = 0;
    void take(std::span<float> out) override {
        // The position is kept between calls, so each period goes on where the last one ended. The
        // whole of `out` is filled even after the samples run out.
        for (float& s : out) s = at < samples.size() ? samples[at++] : 0.0f;
    }
};

class OutsideAudioTest : public ::testing::Test {
protected:
    // A member of the fixture, so it outlives the machines that the tests create on it.
    base::ManualClock clock;
    TempFolder folder;

    // Returns the result itself and records no failure, because some tests want the machine to be
    // refused and then read the reason.
    base::Result<std::unique_ptr<SimMachine>> make(std::vector<SimAudioDevice> devices,
                                                   std::shared_ptr<HostSound> sound = nullptr) {
        SimConfig config;
        config.audio.devices = std::move(devices);
        // Nothing plays by itself: a test first advances the clock and then pumps, and so decides
        // exactly how many periods pass.
        config.audio.pacing = SimAudio::Pacing::Manual;
        config.host_sound = std::move(sound);
        return SimMachine::create(clock, std::move(config));
    }

    static SimAudioDevice speakers(AudioConfig config) {
        SimAudioDevice device;
        device.name = "Speakers";
        device.flow = AudioFlow::Render;
        device.config = config;
        return device;
    }

    static SimAudioDevice microphone(AudioConfig config, SimAudioSource source) {
        SimAudioDevice device;
        device.name = "Mic";
        device.flow = AudioFlow::Capture;
        device.config = config;
        device.source = std::move(source);
        return device;
    }

    // Plays `periods` periods of a 16-bit ramp on the machine's default render device.
    void play_ramp(SimMachine& machine, int periods) {
        AudioDevices& devices = machine.platform().audio_devices;
        ASSERT_TRUE(devices.ensure_com_initialized().has_value());
        const AudioEndpointRef endpoint = *devices.default_endpoint(AudioFlow::Render, AudioRole::Console);
        ASSERT_TRUE(endpoint);
        const auto config = *endpoint->default_config();
        // Counts samples across all blocks and channels, so with stereo the first frame is 0, 1
        // and the second 2, 3. Three stereo periods use 2880 values, far from the end of the
        // 16-bit range.
        std::int16_t next = 0;
        auto stream = endpoint->build_output_stream(
            {config.channels, config.sample_rate, config.format, std::nullopt},
            [&](const OutputBlock& block) {
                for (std::int16_t& s : block.as<std::int16_t>()) s = next++;
            },
            nullptr);
        ASSERT_TRUE(stream.has_value());
        ASSERT_TRUE((*stream)->play().has_value());
        // The stream must be playing before the time passes. Each 10 ms is one period, 480 frames
        // at 48 kHz, and the pump then runs the periods that have come due.
        clock.advance(periods * 10ms);
        machine.audio().pump();
        stream->reset();
    }

    // Captures `periods` periods from the machine's default capture device, as float.
    std::vector<float> capture(SimMachine& machine, int periods) {
        AudioDevices& devices = machine.platform().audio_devices;
        EXPECT_TRUE(devices.ensure_com_initialized().has_value());
        const AudioEndpointRef endpoint = *devices.default_endpoint(AudioFlow::Capture, AudioRole::Console);
        EXPECT_TRUE(endpoint);
        if (!endpoint) return {};
        const auto config = *endpoint->default_config();
        // Declared before the stream, along with the vector, because the callback refers to both.
        std::mutex mutex;
        std::vector<float> got;
        auto stream = endpoint->build_input_stream(
            {config.channels, config.sample_rate, config.format, std::nullopt},
            [&](const InputBlock& block) {
                std::lock_guard lock(mutex);
                for (float s : block.as<float>()) got.push_back(s);
            },
            nullptr);
        EXPECT_TRUE(stream.has_value());
        if (!stream) return {};
        EXPECT_TRUE((*stream)->play().has_value());
        clock.advance(periods * 10ms);
        machine.audio().pump();
        stream->reset();
        return got;
    }
};

TEST_F(OutsideAudioTest, ARenderDevicesFileAndTapsHearEveryPeriodItPlays) {
    SimAudioDevice device = speakers({48000, 2, SampleFormat::I16, std::nullopt});
    device.file = folder / "speakers.wav";
    auto tap = std::make_shared<KeepingTap>();
    // The same tap is kept here and in the device's description, so the test can read what it
    // heard.
    device.taps.push_back(tap);
    auto machine = make({device});
    ASSERT_TRUE(machine) << machine.error().chain();
    play_ramp(**machine, 3);

    std::vector<float> expected;
    // 3 periods of 480 stereo frames are 2880 samples. The device plays 16-bit samples, but its
    // file and its taps are given floats, so each value is expected divided by 32768.
    for (int i = 0; i < 3 * 480 * 2; ++i)
        expected.push_back(static_cast<float>(static_cast<std::int16_t>(i)) / 32768.0f);
    auto wav = base::read_wav_file(folder / "speakers.wav");
    ASSERT_TRUE(wav) << wav.error().chain();
    EXPECT_EQ(wav->format, (base::WavFormat{48000, 2}));
    EXPECT_EQ(floats_of(*wav), expected);
    std::lock_guard lock(tap->mutex);
    EXPECT_EQ(tap->heard, expected);
}

TEST_F(OutsideAudioTest, ACaptureDevicePlaysWhatItsFeedDelivers) {
    auto feed = std::make_shared<ScriptedFeed>();
    // 960 samples fill two of the three periods captured below. Dividing by 1024 keeps the values
    // exact.
    for (int i = 0; i < 960; ++i) feed->samples.push_back(static_cast<float>(i) / 1024.0f);
    auto machine = make({microphone({48000, 1, SampleFormat::F32, std::nullopt}, SimAudioSource::host("mic", feed))});
    ASSERT_TRUE(machine) << machine.error().chain();
    const std::vector<float> got = capture(**machine, 3);
    ASSERT_EQ(got.size(), 3u * 480);
    std::vector<float> expected = feed->samples;
    expected.resize(3 * 480, 0.0f);  // silence once the feed has nothing
    EXPECT_EQ(got, expected);
}

TEST_F(OutsideAudioTest, TheHostsMicrophoneAndOutputAreOpenedAtTheDevicesFormat) {
    auto sound = std::make_shared<FakeHostSound>();
    // The pointer is kept twice, in the fake host's map and here, so the test can feed the device
    // and inspect it while the machine uses it.
    auto mic = sound->devices["hw:mic"] = std::make_shared<FakeHostSound::Device>();
    auto out = sound->devices["hw:out"] = std::make_shared<FakeHostSound::Device>();
    std::vector<float> spoken;
    for (int i = 0; i < 480; ++i) spoken.push_back(static_cast<float>(i) / 480.0f);
    // Queued before the machine is made, so the first read of the host's microphone finds it.
    mic->to_read.push_back(spoken);

    SimAudioDevice speaker = speakers({48000, 2, SampleFormat::I16, std::nullopt});
    speaker.host_output = "hw:out";
    auto machine =
        make({microphone({48000, 1, SampleFormat::F32, std::nullopt}, SimAudioSource::host("hw:mic")), speaker}, sound);
    ASSERT_TRUE(machine) << machine.error().chain();
    // Opening happens while the machine is made, so the formats can be checked at once. Each host
    // device must be opened with the rate and channel count of its simulated device: one channel
    // for the microphone, two for the output.
    EXPECT_EQ(mic->direction, HostSound::Direction::Capture);
    EXPECT_EQ(mic->rate, 48000u);
    EXPECT_EQ(mic->channels, 1u);
    EXPECT_EQ(out->direction, HostSound::Direction::Playback);
    EXPECT_EQ(out->channels, 2u);

    // The host's microphone is read on a thread of its own: once it reads again, the block it
    // took before is queued, and the next period plays it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mic->mutex);
        return mic->reads >= 2;
    }));
    EXPECT_EQ(capture(**machine, 1), spoken);

    play_ramp(**machine, 2);
    // The output may be written after pump() has returned, so the samples are awaited. Two periods
    // of 480 stereo frames are 1920 samples.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(out->mutex);
        return out->written.size() >= 2u * 960;
    }));
    std::lock_guard lock(out->mutex);
    // An exact count after the wait: the period captured earlier, when no stream was playing, must
    // have added nothing to the output.
    ASSERT_EQ(out->written.size(), 2u * 960);
    for (std::size_t i = 0; i < out->written.size(); ++i) {
        ASSERT_EQ(out->written[i], static_cast<float>(static_cast<std::int16_t>(i)) / 32768.0f) << i;
    }
}

TEST_F(OutsideAudioTest, AMissingHostDeviceOrAnUnwritableFileStopsTheMachineWithItsReason) {
    auto sound = std::make_shared<FakeHostSound>();
    // Each case pairs a device that cannot be opened with the text its error must contain. The
    // host cases expect the device's name, which side of the host failed and the host's own
    // reason; the file case looks only for the missing folder.
    struct Case {
        const char* name;
        SimAudioDevice device;
        const char* expected;
    };
    SimAudioDevice host_output = speakers({48000, 2, SampleFormat::F32, std::nullopt});
    host_output.host_output = "hw:9";
    SimAudioDevice unwritable = speakers({48000, 2, SampleFormat::F32, std::nullopt});
    unwritable.file = folder / "missing-folder" / "speakers.wav";
    const Case cases[] = {
        {"host microphone", microphone({48000, 1, SampleFormat::I16, std::nullopt}, SimAudioSource::host("hw:7")),
         "\"Mic\": the host's microphone: no device \"hw:7\" on this host"},
        {"host output", host_output, "\"Speakers\": the host's output: no device \"hw:9\" on this host"},
        {"file", unwritable, "missing-folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake host has no devices at all, so both host names are unknown to it.
        auto machine = make({c.device}, sound);
        ASSERT_FALSE(machine);
        EXPECT_NE(machine.error().chain().find(c.expected), std::string::npos) << machine.error().chain();
    }
}

// ---- the queue between the host's clock and the machine's ---------------------------------------

TEST(SampleQueueTest, AFullQueueDropsItsOldestAndAnEmptyOneGivesSilence) {
    // Room for four samples. Pushing six drops 1 and 2, and the pop returns the number of real
    // samples, 4, while it fills the last two places with zeros.
    SampleQueue queue(4);
    const std::vector<float> six = {1, 2, 3, 4, 5, 6};
    queue.push(six);
    EXPECT_EQ(queue.size(), 4u);
    std::vector<float> out(6, -1.0f);
    EXPECT_EQ(queue.pop(out), 4u);
    EXPECT_EQ(out, (std::vector<float>{3, 4, 5, 6, 0, 0})) << "the newest kept, silence after them";
    const std::vector<float> two = {7, 8};
    // The queue is empty again here. The two pushes fill it with 7, 8, 7, 8, and the 9 pushes out
    // the first 7. Popping three then gives 8, 7, 8 and leaves the 9 behind.
    queue.push(two);
    queue.push(two);
    queue.push(std::vector<float>{9});
    std::vector<float> three(3);
    EXPECT_EQ(queue.pop(three), 3u);
    EXPECT_EQ(three, (std::vector<float>{8, 7, 8}));
}

TEST(HostCaptureTest, ADeviceFasterThanTheMachineFillsTheQueueWithItsNewestAudio) {
    // ALSA's null device answers every read at once: the queue fills and says so, so that the
    // reading thread waits instead of spinning, and what the machine takes is the newest audio.
    auto sound = std::make_shared<FakeHostSound>();
    auto mic = sound->devices["null"] = std::make_shared<FakeHostSound::Device>();
    // Every sample of a block carries the block's number, so the value read at the end tells which
    // block it came from.
    for (int block = 0; block < 20; ++block) mic->to_read.push_back(std::vector<float>(480, static_cast<float>(block)));
    auto capture = HostCapture::open(*sound, "null", 48000, 1, false);
    ASSERT_TRUE(capture) << capture.error().chain();
    int steps = 0;
    // The test calls step() itself, so the count does not depend on a thread's timing. Each step
    // moves one block of 480 samples, and ten of them, 4800 samples, fill the queue. The limit of
    // 20 ends the loop if the queue never reports that it is full.
    while (!(*capture)->queue_full() && steps < 20) {
        ASSERT_TRUE((*capture)->step());
        ++steps;
    }
    EXPECT_EQ(steps, 10) << "a tenth of a second of audio, ten periods";
    // Steps on a full queue still succeed: blocks 10 to 14 go in and blocks 0 to 4 drop out, which
    // makes block 5 the oldest one left.
    for (int more = 0; more < 5; ++more) ASSERT_TRUE((*capture)->step());
    std::vector<float> period(480);
    (*capture)->take(period);
    EXPECT_EQ(period, std::vector<float>(480, 5.0f)) << "the five oldest periods made room";
}

// ---- the host's ALSA, on the devices every host has ---------------------------------------------

TEST(AlsaHostSoundTest, TheNullDeviceTakesAndGivesAudioAndAMissingDeviceFailsAtOnce) {
    auto sound = make_alsa_host_sound();
    auto playback = sound->open("null", HostSound::Direction::Playback, 48000, 2);
    ASSERT_TRUE(playback) << playback.error().chain();
    const std::vector<float> period(960, 0.25f);
    auto written = (*playback)->write(period);
    ASSERT_TRUE(written) << written.error().chain();
    // Only some progress is asked for, as a device may take fewer frames than it was offered.
    EXPECT_GT(*written, 0u);

    auto capture = sound->open("null", HostSound::Direction::Capture, 48000, 1);
    ASSERT_TRUE(capture) << capture.error().chain();
    std::vector<float> in(480, 1.0f);
    // The number of frames is left open; what matters is that reading from the device is no error.
    auto read = (*capture)->read(in);
    ASSERT_TRUE(read) << read.error().chain();

    // The time limit is wide, to allow for a slow host, but it still catches an open that keeps
    // waiting for a device that does not exist.
    const auto started = std::chrono::steady_clock::now();
    auto missing = sound->open("ostrelle_no_such_device", HostSound::Direction::Capture, 48000, 1);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().chain().find("\"ostrelle_no_such_device\" cannot be opened for capture"),
              std::string::npos)
        << missing.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "no wait for a device that is not there";
}

TEST(AlsaHostSoundTest, WhatIsPlayedReachesTheDeviceUnchanged) {
    // ALSA's file device writes what it is given to a file, in the format it was opened with.
    TempFolder folder;
    const std::string raw = (folder / "out.raw").string();
    auto sound = make_alsa_host_sound();
    auto playback = sound->open("file:'" + raw + "',raw", HostSound::Direction::Playback, 48000, 1);
    ASSERT_TRUE(playback) << playback.error().chain();
    std::vector<float> ramp;
    for (int i = 0; i < 4800; ++i) ramp.push_back(static_cast<float>(i) / 4800.0f);
    std::span<const float> left = ramp;
    // A write may take only part of the audio, so the rest is offered again until none is left.
    // The stream is mono, so the frames reported are also the number of samples to skip.
    while (!left.empty()) {
        auto written = (*playback)->write(left);
        ASSERT_TRUE(written) << written.error().chain();
        left = left.subspan(*written);
    }
    // Closes the device before the file is read, so that everything played has been written out.
    playback->reset();
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file may be longer than what was played, so only its beginning is compared. Each sample
    // takes four bytes.
    ASSERT_GE(bytes.size(), ramp.size() * 4);
    std::vector<float> got(ramp.size());
    // The raw bytes are taken as floats of this machine, so the comparison holds only if the
    // device was opened in that format and changed nothing on the way.
    std::memcpy(got.data(), bytes.data(), got.size() * 4);
    EXPECT_EQ(got, ramp);
}

}  // namespace
}  // namespace ostrelle::platform::sim
