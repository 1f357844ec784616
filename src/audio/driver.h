// The program's end of the driver channel: find the driver's device interface, open the virtual
// microphone's channel, configure it for 48 kHz mono 16-bit, register the notification event,
// write frames into the shared data buffer and tell the driver about them.
//
// The driver changes CommonData at any time: every field is read or written as one 32-bit atomic
// access when it is used, never cached; the 64-bit fields (only 4-aligned) as two such halves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/device_io.h"

namespace ostrelle::audio {

inline constexpr std::string_view kDriverLogTarget = "ostrelle::audio::driver";

struct DriverClientError {
    enum class Kind { NotInstalled, Busy, Connect, Ioctl, SharedMemory };
    Kind kind = Kind::NotInstalled;
    std::uint32_t code = 0;  // the control code, for Ioctl
    std::string detail;      // the text carried by Connect, Ioctl and SharedMemory

    static DriverClientError not_installed() { return {Kind::NotInstalled, 0, {}}; }
    static DriverClientError busy() { return {Kind::Busy, 0, {}}; }
    static DriverClientError connect(std::string text) { return {Kind::Connect, 0, std::move(text)}; }
    static DriverClientError ioctl(std::uint32_t control_code, std::string text) {
        return {Kind::Ioctl, control_code, std::move(text)};
    }
    static DriverClientError shared_memory(std::string text) { return {Kind::SharedMemory, 0, std::move(text)}; }

    std::string message() const;
    friend bool operator==(const DriverClientError&, const DriverClientError&) = default;
};

template <class T>
using DriverResult = tl::expected<T, DriverClientError>;

// Statistics of one write_driver_frames call (unused by the engine).
struct DriverWriteStats {
    std::uint32_t frames_requested = 0;
    std::uint32_t frames_written = 0;
    std::uint32_t chunks = 0;
    std::uint32_t buffer_frames = 0;       // at the first chunk
    std::uint32_t write_frame_before = 0;  // before the first chunk
    std::uint32_t write_frame_after = 0;   // after the last chunk
    std::uint32_t smallest_chunk = 0;
    std::uint32_t largest_chunk = 0;
};

// The open channel. Owns the device handle and the notification event; dropping it closes both
// ("Closing driver connection", "Driver connection closed"), which frees the channel.
class DriverConnection {
public:
    static constexpr std::uint64_t kFrameBytes = 2;  // 16-bit, one channel

    DriverConnection(platform::DeviceIo& io, std::unique_ptr<platform::DeviceHandle> device, std::uint8_t* common_data,
                     platform::DeviceEvent event);
    ~DriverConnection();
    DriverConnection(DriverConnection&& other) noexcept;
    DriverConnection& operator=(DriverConnection&& other) noexcept;
    DriverConnection(const DriverConnection&) = delete;
    DriverConnection& operator=(const DriverConnection&) = delete;

    platform::DeviceIo& io() const { return *io_; }
    platform::DeviceHandle& device() const { return *device_; }
    // The event the driver sets; waited on with the platform's Sync::wait_any.
    platform::Event& event() const { return *event_.event; }
    std::uint64_t frame_bytes() const { return kFrameBytes; }

    // One 32-bit atomic load or store of CommonData at `offset` (a multiple of 4).
    std::uint32_t load_u32(std::uint32_t offset) const;
    void store_u32(std::uint32_t offset, std::uint32_t value) const;
    // A byte-wide flag of CommonData, read atomically.
    std::uint8_t load_u8(std::uint32_t offset) const;
    // The 64-bit value at an offset that is not 8-aligned (total frames, the client's data address).
    std::uint64_t load_u64(std::uint32_t offset) const;

private:
    void close();

    platform::DeviceIo* io_ = nullptr;
    std::unique_ptr<platform::DeviceHandle> device_;
    std::uint8_t* common_ = nullptr;
    platform::DeviceEvent event_;
};

// True when the driver's device interface is present (a failed lookup counts as absent).
bool virtual_mic_driver_installed(platform::DeviceIo& io);
// The interface path, or NotInstalled.
DriverResult<std::u16string> find_virtual_mic_interface(platform::DeviceIo& io);
// Opens, maps, configures and registers the notification event.
DriverResult<DriverConnection> open_render_pipe(platform::DeviceIo& io);
// One synchronous request; the bytes returned.
DriverResult<std::uint32_t> driver_ioctl(platform::DeviceIo& io, platform::DeviceHandle& device, std::uint32_t code,
                                         std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
DriverResult<void> register_notification_event(platform::DeviceIo& io, platform::DeviceHandle& device,
                                               const platform::DeviceEvent& event);
// Copies whole frames at client_write_frame, in chunks of at most half the cyclic buffer, and
// signals the driver after each. A chunk that would pass the end of the mapped data buffer is
// refused with SharedMemory and nothing of it is written.
DriverResult<DriverWriteStats> write_driver_frames(DriverConnection& connection, std::span<const std::uint8_t> bytes);
// Closes both handles; never fails.
void close_driver_connection(DriverConnection connection);

}  // namespace ostrelle::audio
