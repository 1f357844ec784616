/*
 * Connects to the virtual microphone driver and writes audio into a buffer shared with it.
 * open_render_pipe finds the interface, opens it exclusively, fetches the address of the shared
 * control block, sets format and buffer size, and registers an event; the resulting
 * DriverConnection owns the handle and the event. write_driver_frames then copies frames into the
 * ring, advances the write position in the control block and signals the driver after each chunk.
 * Requests go through driver_ioctl, which logs failures and turns them into DriverClientError.
 */
#include "audio/driver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/utf.h"
#include "logging/log.h"
#include "lumaduct/channel_contract.h"

namespace ostrelle::audio {

namespace channel = lumaduct::channel;
namespace cd = lumaduct::channel::common_data;

namespace {

const platform::InterfaceClass kInterface{channel::kInterfaceGuidData1,
                                          channel::kInterfaceGuidData2,
                                          channel::kInterfaceGuidData3,
                                          {channel::kInterfaceGuidData4[0], channel::kInterfaceGuidData4[1],
                                           channel::kInterfaceGuidData4[2], channel::kInterfaceGuidData4[3],
                                           channel::kInterfaceGuidData4[4], channel::kInterfaceGuidData4[5],
                                           channel::kInterfaceGuidData4[6], channel::kInterfaceGuidData4[7]}};

// Little-endian u32 words, as every request of the channel is laid out.
template <std::size_t N>
std::array<std::uint8_t, N * 4> words(const std::array<std::uint32_t, N>& values) {
    // Shifting makes the layout independent of the host's byte order: 48000, which is 0xBB80,
    // becomes the bytes 80 BB 00 00.
    std::array<std::uint8_t, N * 4> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(values[i] >> (8 * b));
    }
    return bytes;
}

}  // namespace

std::string DriverClientError::message() const {
    switch (kind) {
        case Kind::NotInstalled:
            return "Virtual microphone driver is not installed";
        case Kind::Busy:
            return "Virtual microphone is already in use by another process";
        case Kind::Connect:
            return fmt::format("Failed to connect to driver: {}", detail);
        case Kind::Ioctl:
            return fmt::format("IOCTL 0x{:08X} failed: {}", code, detail);
        case Kind::SharedMemory:
            return fmt::format("Shared memory error: {}", detail);
    }
    // Reached only by a kind outside the enumerators; the cases above all return.
    return {};
}

// Takes over the device handle and the event. The control block's address is only borrowed, and io
// is kept as a plain pointer, so the DeviceIo must outlive the connection.
DriverConnection::DriverConnection(platform::DeviceIo& io, std::unique_ptr<platform::DeviceHandle> device,
                                   std::uint8_t* common_data, platform::DeviceEvent event)
    : io_(&io), device_(std::move(device)), common_(common_data), event_(std::move(event)) {}

DriverConnection::~DriverConnection() { close(); }

// Empties the source's device and control-block pointers, so the handle has one owner and the
// moved-from object must not be used for loads or stores.
DriverConnection::DriverConnection(DriverConnection&& other) noexcept
    : io_(other.io_),
      device_(std::move(other.device_)),
      common_(std::exchange(other.common_, nullptr)),
      event_(std::move(other.event_)) {}

DriverConnection& DriverConnection::operator=(DriverConnection&& other) noexcept {
    // Without this test, assigning a connection to itself would close it and lose its handles.
    if (this != &other) {
        // Closes the old connection before its members are overwritten, so its event still goes
        // before its device handle.
        close();
        io_ = other.io_;
        device_ = std::move(other.device_);
        common_ = std::exchange(other.common_, nullptr);
        event_ = std::move(other.event_);
    }
    return *this;
}

void DriverConnection::close() {
    // Makes closing repeatable: a connection without device and event returns here, with nothing
    // released and nothing logged.
    if (!device_ && !event_.event) return;
    LOG_DEBUG(kDriverLogTarget, "Closing driver connection");
    event_ = {};
    device_.reset();
    common_ = nullptr;
    LOG_INFO(kDriverLogTarget, "Driver connection closed");
}

// The offset is in bytes and must be 4-byte aligned, as atomic_ref requires; neither it nor
// common_ is checked, so the connection must be open. Acquire order keeps later reads from moving
// ahead of this load.
std::uint32_t DriverConnection::load_u32(std::uint32_t offset) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(common_ + offset))
        .load(std::memory_order_acquire);
}

// Release order makes writes done before this call visible to a reader that acquires the new
// value. write_driver_frames depends on that when it publishes a position after copying frames.
// The method is const because it changes shared memory and no member.
void DriverConnection::store_u32(std::uint32_t offset, std::uint32_t value) const {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(common_ + offset))
        .store(value, std::memory_order_release);
}

std::uint8_t DriverConnection::load_u8(std::uint32_t offset) const {
    return std::atomic_ref<std::uint8_t>(common_[offset]).load(std::memory_order_acquire);
}

std::uint64_t DriverConnection::load_u64(std::uint32_t offset) const {
    // Two aligned 32-bit halves, low first, as the driver stores them: the address changes only
    // while no stream runs, and a torn total only mis-reports a statistic.
    const std::uint64_t low = load_u32(offset);
    const std::uint64_t high = load_u32(offset + 4);
    return low | (high << 32);
}

// Every lookup failure is returned as "not installed", so only the log tells a failed system call
// from a missing interface. An empty detail result is not logged at all.
DriverResult<std::u16string> find_virtual_mic_interface(platform::DeviceIo& io) {
    auto found = io.find_interface(kInterface);
    if (!found) {
        using Step = platform::InterfaceLookupError::Step;
        switch (found.error().step) {
            case Step::DeviceSet:
                LOG_ERROR(kDriverLogTarget, fmt::format("SetupDiGetClassDevsW failed: {}", found.error().error.text()));
                break;
            case Step::NoInterface:
                LOG_DEBUG(kDriverLogTarget, "No virtual mic driver interface found");
                break;
            case Step::EmptyDetail:
                break;
            case Step::Detail:
                LOG_ERROR(kDriverLogTarget,
                          fmt::format("SetupDiGetDeviceInterfaceDetailW failed: {}", found.error().error.text()));
                break;
        }
        return tl::unexpected(DriverClientError::not_installed());
    }
    LOG_DEBUG(kDriverLogTarget, fmt::format("Found driver interface: {}", base::utf16_to_utf8_lossy(*found)));
    return std::move(*found);
}

// Looks up the interface without opening it, so a driver in use by another process still counts as
// installed.
bool virtual_mic_driver_installed(platform::DeviceIo& io) { return find_virtual_mic_interface(io).has_value(); }

// Logs a failure once, with its control code, so the callers here just pass the error on. On
// success it returns the value that io.control reports.
DriverResult<std::uint32_t> driver_ioctl(platform::DeviceIo& io, platform::DeviceHandle& device, std::uint32_t code,
                                         std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    auto done = io.control(device, code, input, output);
    if (!done) {
        const std::string text = done.error().text();
        LOG_ERROR(kDriverLogTarget, fmt::format("DeviceIoControl(0x{:08X}) failed: {}", code, text));
        return tl::unexpected(DriverClientError::ioctl(code, text));
    }
    return *done;
}

DriverResult<void> register_notification_event(platform::DeviceIo& io, platform::DeviceHandle& device,
                                               const platform::DeviceEvent& event) {
    // Layout: the version in bytes 0 to 3, then the event's handle value in bytes 4 to 11, low
    // byte first. A handle value of 0x1234 puts 34 in byte 4 and 12 in byte 5.
    std::array<std::uint8_t, channel::kRegisterEventInputBytes64> input{};
    const auto version = words<1>({channel::kIoctlVersion});
    std::copy(version.begin(), version.end(), input.begin());
    for (std::size_t b = 0; b < 8; ++b) input[4 + b] = static_cast<std::uint8_t>(event.handle_value >> (8 * b));
    auto done = driver_ioctl(io, device, channel::IOCTL_REGISTER_EVENT, input, {});
    if (!done) return tl::unexpected(done.error());
    return {};
}

// The steps build on each other, and each failure returns at once. The locals own what was opened
// so far, so an early return gives up the event first, if there is one, and then the device
// handle, the same order as close.
DriverResult<DriverConnection> open_render_pipe(platform::DeviceIo& io) {
    auto interface_path = find_virtual_mic_interface(io);
    if (!interface_path) return tl::unexpected(interface_path.error());
    const std::u16string path = *interface_path + channel::kRenderReferencePath;
    LOG_DEBUG(kDriverLogTarget, fmt::format("Opening render pipe: {}", base::utf16_to_utf8_lossy(path)));

    auto opened = io.open_exclusive(path);
    if (!opened) {
        LOG_ERROR(kDriverLogTarget, fmt::format("CreateFileW for render pipe failed: {}", opened.error().text()));
        // Kept apart from other open failures so the message can say that another process holds
        // the microphone.
        if (opened.error().code == platform::kErrorBusy) return tl::unexpected(DriverClientError::busy());
        return tl::unexpected(
            DriverClientError::connect(fmt::format("Failed to open render pipe: {}", opened.error().text())));
    }
    std::unique_ptr<platform::DeviceHandle> device = std::move(*opened);
    LOG_INFO(kDriverLogTarget, "Render pipe opened successfully");

    // The driver answers with a 64-bit address, low byte first. It is used below as a pointer in
    // this process, and stays zero if nothing was written, which the null check catches.
    std::array<std::uint8_t, 8> address_bytes{};
    if (auto got = driver_ioctl(io, *device, channel::IOCTL_GET_COMMON_DATA, words<1>({channel::kIoctlVersion}),
                                address_bytes);
        !got) {
        return tl::unexpected(got.error());
    }
    std::uint64_t address = 0;
    for (std::size_t b = 0; b < 8; ++b) address |= static_cast<std::uint64_t>(address_bytes[b]) << (8 * b);
    if (address == 0) {
        return tl::unexpected(DriverClientError::shared_memory("Driver returned null common data pointer"));
    }
    LOG_INFO(kDriverLogTarget, fmt::format("Shared memory mapped at {:#x}", address));

    // The words after the version start with the rate, the bits per sample and the channel count,
    // the same three values the log line below prints. Writers must supply samples in this form.
    if (auto set = driver_ioctl(io, *device, channel::IOCTL_SET_FORMAT,
                                words<6>({channel::kIoctlVersion, 48000, 16, 1, 2, 0}), {});
        !set) {
        return tl::unexpected(set.error());
    }
    LOG_INFO(kDriverLogTarget, fmt::format("Audio format set: {}Hz, {}-bit, {} ch", 48000, 16, 1));

    // 480 frames are 10 ms at the 48000 Hz set above.
    if (auto set = driver_ioctl(io, *device, channel::IOCTL_SET_BUFFER_FRAMES, words<2>({channel::kIoctlVersion, 480}),
                                {});
        !set) {
        return tl::unexpected(set.error());
    }
    LOG_INFO(kDriverLogTarget, fmt::format("Buffer size set to {} frames", 480));

    auto event = io.create_event();
    if (!event) {
        LOG_ERROR(kDriverLogTarget, fmt::format("CreateEventW failed: {}", event.error().text()));
        return tl::unexpected(
            DriverClientError::connect(fmt::format("Failed to create notification event: {}", event.error().text())));
    }
    // The event is registered while still a local and moves into the connection afterwards, which
    // then keeps it alive for as long as the driver may use it.
    if (auto registered = register_notification_event(io, *device, *event); !registered) {
        return tl::unexpected(registered.error());
    }
    LOG_INFO(kDriverLogTarget, "Notification event registered");
    auto* common = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    return DriverConnection(io, std::move(device), common, std::move(*event));
}

// Treats the shared buffer as a ring, writing from the current position and wrapping at the end.
// It does not wait for the reader, so pacing is up to the caller.
DriverResult<DriverWriteStats> write_driver_frames(DriverConnection& connection, std::span<const std::uint8_t> bytes) {
    DriverWriteStats stats;
    const std::uint64_t frame_bytes = connection.frame_bytes();
    // Less than one frame counts as success with empty statistics. Further on, a partial frame at
    // the end is left out: with 2-byte frames, 5 bytes are written as 2 frames.
    if (bytes.size() < frame_bytes) return stats;
    const std::uint64_t frames = bytes.size() / frame_bytes;
    stats.frames_requested = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
    const auto signal = words<2>({channel::kIoctlVersion, channel::SIGNAL_DATA_WRITTEN});

    std::uint64_t done = 0;
    while (done < frames) {
        // Position and size are read anew for each chunk, since they live in memory shared with
        // the driver.
        const std::uint32_t pos = connection.load_u32(cd::kClientWriteFrame);
        const std::uint32_t n = connection.load_u32(cd::kBufferFrames);
        // A size of 0 would make the modulo below divide by zero, and a position at or past the
        // end would make n - pos wrap around to a huge count.
        if (n == 0) return tl::unexpected(DriverClientError::shared_memory("Buffer frames is 0"));
        if (pos >= n) {
            return tl::unexpected(
                DriverClientError::shared_memory(fmt::format("DevicePos {} is outside buffer with {} frames", pos, n)));
        }
        const std::uint64_t data_address = connection.load_u64(cd::kClientDataAddress);
        if (data_address == 0) return tl::unexpected(DriverClientError::shared_memory("Buffer pointer is null"));
        // The smallest of the space up to the end, the frames left and half the buffer, the last
        // being at least 1 so a one-frame buffer still advances. With n = 480, pos = 400 and 300
        // frames to write, the first chunk is 80 and the second, from position 0, is 220.
        const std::uint64_t chunk = std::min<std::uint64_t>({n - pos, frames - done, std::max<std::uint32_t>(1, n / 2)});

        // The mapped view is never larger than the channel's buffer, whatever CommonData claims.
        const std::uint64_t limit =
            std::min<std::uint64_t>(connection.load_u32(cd::kDataBufferBytes), channel::kDataBufferBytes);
        // Checked before the copy, so a chunk that would overrun is refused whole and not
        // shortened.
        if ((pos + chunk) * frame_bytes > limit) {
            return tl::unexpected(DriverClientError::shared_memory(
                fmt::format("Write of {} frames at frame {} runs past the {}-byte data buffer", chunk, pos, limit)));
        }
        auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(data_address));
        std::memcpy(data + pos * frame_bytes, bytes.data() + done * frame_bytes, chunk * frame_bytes);

        // The first chunk records the starting position and seeds smallest_chunk, so the minimum
        // below compares against a real size.
        if (stats.chunks == 0) {
            stats.buffer_frames = n;
            stats.write_frame_before = pos;
            stats.smallest_chunk = static_cast<std::uint32_t>(chunk);
        }
        // Wraps at the end: 400 + 80 gives 0 for a buffer of 480. The new position is stored only
        // after the copy, so a reader that sees it finds the frames in place.
        const auto next = static_cast<std::uint32_t>((pos + chunk) % n);
        connection.store_u32(cd::kClientWriteFrame, next);
        connection.store_u32(cd::kClientWriteByte, static_cast<std::uint32_t>(next * frame_bytes));
        stats.write_frame_after = next;
        stats.chunks += 1;
        // Added up in 64 bits and capped, so a very long write stops at the 32-bit maximum and
        // does not wrap to a small number.
        stats.frames_written = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{stats.frames_written} + chunk, UINT32_MAX));
        stats.smallest_chunk = std::min(stats.smallest_chunk, static_cast<std::uint32_t>(chunk));
        stats.largest_chunk = std::max(stats.largest_chunk, static_cast<std::uint32_t>(chunk));

        // Signals per chunk, so the driver hears of data at least every half buffer. If this
        // fails, the chunk and its position are already stored, and the caller gets the error
        // without statistics.
        auto signalled = driver_ioctl(connection.io(), connection.device(), channel::IOCTL_SIGNAL, signal, {});
        if (!signalled) return tl::unexpected(signalled.error());
        done += chunk;
    }
    return stats;
}

// Takes the connection by value, and since it can only be moved, the caller has to give it up with
// std::move.
void close_driver_connection(DriverConnection connection) {
    // The destructor closes the event, then the device handle.
    (void)connection;
}

}  // namespace ostrelle::audio
