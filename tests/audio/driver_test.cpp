// The driver channel client against a channel in memory: the configuration requests byte for
// byte, every failure of opening, and how writes are cut into chunks and refused.
#include "audio/driver.h"

#include <gtest/gtest.h>

#include <numeric>

#include "fake_device_io.h"
#include "logging/log.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::audio {
namespace {

namespace channel = lumaduct::channel;
namespace cd = lumaduct::channel::common_data;
using Kind = DriverClientError::Kind;
using logging::Level;
using testing::FakeDeviceIo;

// Packs the values back to back, four bytes each, in the byte order of the machine running the
// test. That is the layout the requests are compared against, so words({1, 480}) is the eight-byte
// input expected for the buffer size.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
    std::vector<std::uint8_t> bytes(list.size() * 4);
    std::memcpy(bytes.data(), std::data(list), bytes.size());
    return bytes;
}

// The members are built from top to bottom and each needs the one before: the machine takes the
// clock, and the fake device takes the machine's sync. Reordering them would hand an initialiser
// an object that does not exist yet.
class DriverClientTest : public ::testing::Test {
protected:
    base::ManualClock clock;
    std::unique_ptr<platform::sim::SimMachine> machine = platform::sim::SimMachine::create(clock).value();
    FakeDeviceIo io{machine->platform().sync};
    logging::LogCapture log;

    // Uses EXPECT because a gtest ASSERT can't stand in a function that returns a value. The
    // connection is moved out, so the caller owns it and the channel stays open until the caller's
    // copy goes out of scope.
    DriverConnection open() {
        auto opened = open_render_pipe(io);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        return std::move(*opened);
    }

    // Frame i holds i + 1 in little-endian order: frame 0 is 01 00 and frame 255 is 00 01.
    // Starting at one keeps the first frames distinct from a cleared buffer, and the rising values
    // show a frame that landed in the wrong place.
    std::vector<std::uint8_t> samples(std::size_t frames) {
        std::vector<std::uint8_t> bytes(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            const auto v = static_cast<std::uint16_t>(i + 1);
            bytes[2 * i] = static_cast<std::uint8_t>(v);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        return bytes;
    }
};

TEST_F(DriverClientTest, OpeningConfiguresTheChannelExactly) {
    {
        DriverConnection connection = open();
        EXPECT_EQ(io.last_path, u"\\\\?\\root#media#0000#{353e0825-c25e-4b27-9e46-58fabc109afe}"
                                u"\\353e0825-c25e-4b27-9e46-58fabc109afe\\Render");
        // The checks below index the four requests, so a wrong count has to stop the test here.
        // Their order is part of the expectation: common data, format, buffer size, then the
        // event.
        ASSERT_EQ(io.requests.size(), 4u);
        EXPECT_EQ(io.requests[0].code, channel::IOCTL_GET_COMMON_DATA);
        EXPECT_EQ(io.requests[0].input, words({1}));
        EXPECT_EQ(io.requests[1].code, channel::IOCTL_SET_FORMAT);
        // After the leading 1, which each of the four inputs carries, come 48000, 16 and 1: the
        // rate, bits and channel count that the log line further down reports.
        EXPECT_EQ(io.requests[1].input, words({1, 48000, 16, 1, 2, 0}));
        EXPECT_EQ(io.requests[2].code, channel::IOCTL_SET_BUFFER_FRAMES);
        EXPECT_EQ(io.requests[2].input, words({1, 480}));
        EXPECT_EQ(io.requests[3].code, channel::IOCTL_REGISTER_EVENT);
        std::vector<std::uint8_t> registration = words({1, 0, 0});
        // The handle is known only at run time, so its eight bytes are copied over the two zero
        // words. They start at offset 4, directly after the first word, which makes the whole
        // input 12 bytes with no padding.
        std::memcpy(registration.data() + 4, &io.last_event->handle_value, 8);
        EXPECT_EQ(io.requests[3].input, registration);
        // One channel of 16 bits makes a frame of two bytes, and the write tests below convert
        // between frames and bytes with that factor.
        EXPECT_EQ(connection.frame_bytes(), 2u);
        EXPECT_EQ(log.count(Level::Info, kDriverLogTarget, "Render pipe opened successfully"), 1u);
        EXPECT_EQ(log.count(Level::Info, kDriverLogTarget, "Audio format set: 48000Hz, 16-bit, 1 ch"), 1u);
        EXPECT_EQ(log.count(Level::Info, kDriverLogTarget, "Buffer size set to 480 frames"), 1u);
        EXPECT_EQ(log.count(Level::Info, kDriverLogTarget, "Notification event registered"), 1u);
        EXPECT_EQ(io.open_handles, 1);
    }
    EXPECT_EQ(io.open_handles, 0) << "dropping the connection closes the channel";
    EXPECT_EQ(log.count(Level::Debug, kDriverLogTarget, "Closing driver connection"), 1u);
    EXPECT_EQ(log.count(Level::Info, kDriverLogTarget, "Driver connection closed"), 1u);
}

TEST_F(DriverClientTest, OpeningFailures) {
    using Step = platform::InterfaceLookupError::Step;
    // One row breaks one step of opening. The message is what the caller receives, while the level
    // and line are what the log must hold; the two differ on purpose, as the log names the system
    // call that failed.
    struct Case {
        const char* name;
        std::function<void(FakeDeviceIo&)> arrange;
        std::string message;
        Level logged;
        std::string log_line;
    };
    // Rows follow the order of opening, from lookup to event registration. The three lookup
    // failures give the caller one and the same message and differ only in the log, where a
    // missing interface is Debug and the others are Error. The null pointer row expects the
    // success line, because the pipe is already open when the pointer is found to be null.
    const Case cases[] = {
        {"no interface", [](FakeDeviceIo& f) { f.lookup_error = platform::InterfaceLookupError{Step::NoInterface, {259, ""}}; },
         "Virtual microphone driver is not installed", Level::Debug, "No virtual mic driver interface found"},
        {"device set", [](FakeDeviceIo& f) { f.lookup_error = platform::InterfaceLookupError{Step::DeviceSet, {5, "Access is denied."}}; },
         "Virtual microphone driver is not installed", Level::Error, "SetupDiGetClassDevsW failed: Access is denied. (os error 5)"},
        {"detail", [](FakeDeviceIo& f) { f.lookup_error = platform::InterfaceLookupError{Step::Detail, {122, "Too small."}}; },
         "Virtual microphone driver is not installed", Level::Error,
         "SetupDiGetDeviceInterfaceDetailW failed: Too small. (os error 122)"},
        {"busy", [](FakeDeviceIo& f) { f.open_error = platform::kErrorBusy; },
         "Virtual microphone is already in use by another process", Level::Error,
         "CreateFileW for render pipe failed: refused (os error 170)"},
        {"refused open", [](FakeDeviceIo& f) { f.open_error = 5; },
         "Failed to connect to driver: Failed to open render pipe: refused (os error 5)", Level::Error,
         "CreateFileW for render pipe failed: refused (os error 5)"},
        {"common data request", [](FakeDeviceIo& f) { f.control_errors[channel::IOCTL_GET_COMMON_DATA] = 1; },
         "IOCTL 0x00226404 failed: The request is not supported. (os error 1)", Level::Error,
         "DeviceIoControl(0x00226404) failed: The request is not supported. (os error 1)"},
        {"null common data", [](FakeDeviceIo& f) { f.common_address_override = 0; },
         "Shared memory error: Driver returned null common data pointer", Level::Info, "Render pipe opened successfully"},
        {"format", [](FakeDeviceIo& f) { f.control_errors[channel::IOCTL_SET_FORMAT] = 87; },
         "IOCTL 0x0022A408 failed: The request is not supported. (os error 87)", Level::Error,
         "DeviceIoControl(0x0022A408) failed: The request is not supported. (os error 87)"},
        {"buffer frames", [](FakeDeviceIo& f) { f.control_errors[channel::IOCTL_SET_BUFFER_FRAMES] = 87; },
         "IOCTL 0x0022A40C failed: The request is not supported. (os error 87)", Level::Error,
         "DeviceIoControl(0x0022A40C) failed: The request is not supported. (os error 87)"},
        {"event", [](FakeDeviceIo& f) { f.event_error = 8; },
         "Failed to connect to driver: Failed to create notification event: no resources (os error 8)", Level::Error,
         "CreateEventW failed: no resources (os error 8)"},
        {"registration", [](FakeDeviceIo& f) { f.control_errors[channel::IOCTL_REGISTER_EVENT] = 6; },
         "IOCTL 0x0022A410 failed: The request is not supported. (os error 6)", Level::Error,
         "DeviceIoControl(0x0022A410) failed: The request is not supported. (os error 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each row keeps an error armed by one row from reaching the next. The log
        // is shared by all rows, so it is cleared before the open for the count of one to belong
        // to this row.
        FakeDeviceIo fresh(machine->platform().sync);
        c.arrange(fresh);
        log.sink().clear();
        auto opened = open_render_pipe(fresh);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message(), c.message);
        EXPECT_EQ(log.count(c.logged, kDriverLogTarget, c.log_line), 1u);
        EXPECT_EQ(fresh.open_handles, 0) << "a failed open leaves no handle";
        // Whether the driver counts as installed depends on the interface lookup alone: a busy or
        // refused pipe still means installed.
        EXPECT_EQ(virtual_mic_driver_installed(fresh), !fresh.lookup_error.has_value());
    }
}

TEST_F(DriverClientTest, WritesAreCutAtTheBufferEndAndAtHalfTheBuffer) {
    struct Case {
        const char* name;
        std::uint32_t buffer_frames;
        std::uint32_t position;
        std::size_t bytes;
        std::vector<std::uint32_t> chunks;  // frames per signal
        // Equals (position + frames written) modulo the buffer size, for example (900 + 480) % 960
        // = 420.
        std::uint32_t end_position;
    };
    // A chunk is the smallest of the frames left, the room up to the buffer end and half the
    // buffer, but at least one frame. From 900 in a buffer of 960, 480 frames become 60 up to the
    // end and then 420. A buffer of 100 takes nine chunks of 50 and one of 30, ending at 480 % 100
    // = 80. A trailing odd byte is left out, so one byte alone sends no signal and leaves position
    // 7 as it was.
    const Case cases[] = {
        {"nothing", 960, 0, 0, {}, 0},
        {"one byte", 960, 7, 1, {}, 7},
        {"a frame and a byte", 960, 0, 961, {480}, 480},
        {"across the end", 960, 900, 960, {60, 420}, 420},
        {"small buffer", 100, 0, 960, {50, 50, 50, 50, 50, 50, 50, 50, 50, 30}, 80},
        {"one-frame buffer", 1, 0, 6, {1, 1, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverConnection connection = open();
        // Opening has just sent its own four requests; they are dropped so that the count below is
        // one signal per chunk.
        io.requests.clear();
        std::fill(io.data.begin(), io.data.end(), 0);
        // Size and position are changed after opening, and the expected chunks follow the new
        // values, so a write must read them from shared memory instead of keeping what it saw at
        // opening.
        io.set_u32(cd::kBufferFrames, c.buffer_frames);
        io.set_u32(cd::kClientWriteFrame, c.position);
        io.set_u32(cd::kClientWriteByte, c.position * 2);
        const std::vector<std::uint8_t> bytes = samples(c.bytes / 2);
        std::vector<std::uint8_t> input = bytes;
        // Appends the odd byte, if there is one, after the whole frames. With 961 bytes, 480
        // frames are real samples and the last byte is 0xEE.
        input.resize(c.bytes, 0xEE);
        auto written = write_driver_frames(connection, input);
        ASSERT_TRUE(written) << written.error().message();
        ASSERT_EQ(io.requests.size(), c.chunks.size());
        for (const auto& request : io.requests) {
            EXPECT_EQ(request.code, channel::IOCTL_SIGNAL);
            EXPECT_EQ(request.input, words({1, channel::SIGNAL_DATA_WRITTEN}));
        }
        EXPECT_EQ(io.u32(cd::kClientWriteFrame), c.end_position);
        EXPECT_EQ(io.u32(cd::kClientWriteByte), c.end_position * 2);
        const std::uint32_t total = std::accumulate(c.chunks.begin(), c.chunks.end(), 0u);
        EXPECT_EQ(written->frames_written, total);
        EXPECT_EQ(written->chunks, c.chunks.size());
        // Without chunks there is no largest or smallest element, and dereferencing the end
        // iterator would be undefined.
        if (!c.chunks.empty()) {
            EXPECT_EQ(written->largest_chunk, *std::max_element(c.chunks.begin(), c.chunks.end()));
            EXPECT_EQ(written->smallest_chunk, *std::min_element(c.chunks.begin(), c.chunks.end()));
        }
        // The frames land in order at the cyclic positions (the last lap of a small buffer).
        for (std::uint32_t i = total - std::min(total, c.buffer_frames); i < total; ++i) {
            // Frames from earlier laps have been overwritten, so the loop starts one buffer length
            // before the end. With 480 frames in a buffer of 100 it starts at frame 380, which
            // sits at 380 % 100 = 80.
            const std::uint32_t at = (c.position + i) % c.buffer_frames;
            ASSERT_EQ(io.data[2 * at], bytes[2 * i]) << "frame " << i;
            ASSERT_EQ(io.data[2 * at + 1], bytes[2 * i + 1]) << "frame " << i;
        }
    }
}

TEST_F(DriverClientTest, WritesRefusedBySharedMemory) {
    struct Case {
        const char* name;
        std::uint32_t buffer_frames;
        std::uint32_t position;
        std::uint32_t data_bytes;
        bool null_address;
        std::string message;
    };
    // Valid positions run from 0 to the buffer size less one, so 480 of 480 is refused. The last
    // two rows start inside the data and end outside it: at frame 524000 the chunk is cut to 288
    // frames, yet byte 1,048,000 is far past 524,288; at frame 400 the chunk would end at byte
    // 1,760 of 1,000. The check must therefore cover the end of a chunk in bytes.
    const Case cases[] = {
        {"no stream buffer", 0, 0, channel::kDataBufferBytes, false, "Shared memory error: Buffer frames is 0"},
        {"position outside", 480, 480, channel::kDataBufferBytes, false,
         "Shared memory error: DevicePos 480 is outside buffer with 480 frames"},
        {"no address", 960, 0, channel::kDataBufferBytes, true, "Shared memory error: Buffer pointer is null"},
        // Block align 1 lets the driver report 524,288 frames; 2-byte frames would run past the view.
        {"frames beyond the view", 524288, 524000, channel::kDataBufferBytes, false,
         "Shared memory error: Write of 288 frames at frame 524000 runs past the 524288-byte data buffer"},
        {"frames beyond the stated size", 960, 400, 1000, false,
         "Shared memory error: Write of 480 frames at frame 400 runs past the 1000-byte data buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverConnection connection = open();
        io.requests.clear();
        std::fill(io.data.begin(), io.data.end(), 0);
        io.set_u32(cd::kBufferFrames, c.buffer_frames);
        io.set_u32(cd::kClientWriteFrame, c.position);
        io.set_u32(cd::kDataBufferBytes, c.data_bytes);
        // Set again in each round, since the row without an address would otherwise leave a null
        // pointer for the rows after it.
        io.set_address(c.null_address ? 0 : reinterpret_cast<std::uintptr_t>(io.data.data()));
        auto written = write_driver_frames(connection, samples(480));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, Kind::SharedMemory);
        EXPECT_EQ(written.error().message(), c.message);
        EXPECT_TRUE(io.requests.empty()) << "no signal";
        EXPECT_EQ(io.u32(cd::kClientWriteFrame), c.position);
        // The data was zeroed before the write and the source frames are not zero, so even a
        // partly copied chunk would show up here.
        EXPECT_TRUE(std::all_of(io.data.begin(), io.data.end(), [](std::uint8_t b) { return b == 0; }))
            << "nothing written";
    }
    io.set_address(reinterpret_cast<std::uintptr_t>(io.data.data()));
    io.set_u32(cd::kDataBufferBytes, channel::kDataBufferBytes);
}

TEST_F(DriverClientTest, AFailedSignalEndsTheWriteWithThePositionAdvanced) {
    // From position 900 the write needs two chunks, 60 and 420 frames. The first moves the
    // position to 960, which wraps to 0, before its signal is sent, so the failure leaves it at 0.
    // The second chunk is not attempted. A caller that gets this error can't assume that the
    // position is where it was.
    DriverConnection connection = open();
    io.set_u32(cd::kBufferFrames, 960);
    io.set_u32(cd::kClientWriteFrame, 900);
    io.control_errors[channel::IOCTL_SIGNAL] = 31;
    auto written = write_driver_frames(connection, samples(480));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              DriverClientError::ioctl(channel::IOCTL_SIGNAL, "The request is not supported. (os error 31)"));
    EXPECT_EQ(io.u32(cd::kClientWriteFrame), 0u);
    EXPECT_EQ(io.count(channel::IOCTL_SIGNAL), 1u) << "the first failed signal ends the write";
}

}  // namespace
}  // namespace ostrelle::audio
