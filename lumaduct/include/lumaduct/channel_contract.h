// The wire contract of the driver's client channel: what the driver and its user-mode client must
// agree on byte for byte. Plain C++ with fixed-width integers only, so that the freestanding
// driver and the program's audio engine include the same file.
#pragma once

#include <cstdint>

namespace lumaduct::channel {

// Device interface class {353E0825-C25E-4B27-9E46-58FABC109AFE}, as its four GUID fields.
inline constexpr std::uint32_t kInterfaceGuidData1 = 0x353E0825u;
inline constexpr std::uint16_t kInterfaceGuidData2 = 0xC25Eu;
inline constexpr std::uint16_t kInterfaceGuidData3 = 0x4B27u;
inline constexpr std::uint8_t kInterfaceGuidData4[8] = {0x9E, 0x46, 0x58, 0xFA, 0xBC, 0x10, 0x9A, 0xFE};
// The same identifier in lower case without braces.
inline constexpr char kInterfaceGuidText[] = "353e0825-c25e-4b27-9e46-58fabc109afe";

// Reference paths appended to the interface path. Compared exactly, letter case included.
// The virtual microphone's channel is "Render" because its client renders into it.
inline constexpr char16_t kRenderReferencePath[] = u"\\353e0825-c25e-4b27-9e46-58fabc109afe\\Render";
inline constexpr char16_t kCaptureReferencePath[] = u"\\353e0825-c25e-4b27-9e46-58fabc109afe\\Capture";
inline constexpr char kRenderReferenceName[] = "Render";
inline constexpr char kCaptureReferenceName[] = "Capture";

// I/O control codes: device type 0x22, METHOD_BUFFERED.
inline constexpr std::uint32_t kDeviceType = 0x22;
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kFileReadAccess = 1;
inline constexpr std::uint32_t kFileWriteAccess = 2;

constexpr std::uint32_t control_code(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                     std::uint32_t access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::uint32_t IOCTL_GET_COMMON_DATA =
    control_code(kDeviceType, 0x901, kMethodBuffered, kFileReadAccess);
inline constexpr std::uint32_t IOCTL_SET_FORMAT = control_code(kDeviceType, 0x902, kMethodBuffered, kFileWriteAccess);
inline constexpr std::uint32_t IOCTL_SET_BUFFER_FRAMES =
    control_code(kDeviceType, 0x903, kMethodBuffered, kFileWriteAccess);
inline constexpr std::uint32_t IOCTL_REGISTER_EVENT =
    control_code(kDeviceType, 0x904, kMethodBuffered, kFileWriteAccess);
inline constexpr std::uint32_t IOCTL_SIGNAL = control_code(kDeviceType, 0x905, kMethodBuffered, kFileWriteAccess);

static_assert(IOCTL_GET_COMMON_DATA == 0x226404u);
static_assert(IOCTL_SET_FORMAT == 0x22A408u);
static_assert(IOCTL_SET_BUFFER_FRAMES == 0x22A40Cu);
static_assert(IOCTL_REGISTER_EVENT == 0x22A410u);
static_assert(IOCTL_SIGNAL == 0x22A414u);

// Every input begins with this version.
inline constexpr std::uint32_t kIoctlVersion = 1;

// Minimum input sizes in bytes.
inline constexpr std::uint32_t kGetCommonDataInputBytes = 4;
inline constexpr std::uint32_t kSetFormatInputBytes = 24;
inline constexpr std::uint32_t kSetBufferFramesInputBytes = 8;
inline constexpr std::uint32_t kRegisterEventInputBytes32 = 8;   // version + 32-bit handle
inline constexpr std::uint32_t kRegisterEventInputBytes64 = 12;  // version + 64-bit handle
inline constexpr std::uint32_t kSignalInputBytes = 8;

// IOCTL_SIGNAL value that reports written data; any other value answers the pending request.
inline constexpr std::uint32_t SIGNAL_DATA_WRITTEN = 0x20000001u;

// Limits of IOCTL_SET_FORMAT, inclusive.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 384000;
inline constexpr std::uint32_t kMinBitsPerSample = 8;
inline constexpr std::uint32_t kMaxBitsPerSample = 32;
inline constexpr std::uint32_t kMinChannels = 1;
inline constexpr std::uint32_t kMaxChannels = 8;
inline constexpr std::uint32_t kMinContainerBytes = 1;
inline constexpr std::uint32_t kMaxContainerBytes = 4;
inline constexpr std::uint32_t kForbiddenChannelMaskBits = 0x7FFC0000u;

// The shared data buffer of each channel.
inline constexpr std::uint32_t kDataBufferBytes = 524288;

// request_flags bits.
inline constexpr std::uint32_t kRequestReplyOutstanding = 0x1;
inline constexpr std::uint32_t kRequestPending = 0x2;

// stream_flags bits.
inline constexpr std::uint32_t kStreamFlagNotifications = 0x1;
inline constexpr std::uint32_t kStreamFlagPacketInterface = 0x2;
inline constexpr std::uint32_t kStreamFlagPositionRegister = 0x4;

// CommonData: a 196-byte little-endian block shared by the driver and its client.
namespace common_data {
inline constexpr std::uint32_t kSize = 196;
inline constexpr std::uint32_t kRequestFlags = 52;          // u32
inline constexpr std::uint32_t kSampleRate = 56;            // u32
inline constexpr std::uint32_t kBitsPerSample = 60;         // u32
inline constexpr std::uint32_t kChannels = 64;              // u32
inline constexpr std::uint32_t kContainerBytes = 68;        // u32
inline constexpr std::uint32_t kChannelMask = 72;           // u32
inline constexpr std::uint32_t kDataBufferBytes = 76;       // u32
inline constexpr std::uint32_t kClientBufferFrames = 80;    // u32
inline constexpr std::uint32_t kStreamPresent = 84;         // u8
inline constexpr std::uint32_t kEndpointPacketErrors = 92;  // u32
inline constexpr std::uint32_t kStreamFlags = 96;           // u32
inline constexpr std::uint32_t kStreamFormat = 100;         // 40 bytes, WAVEFORMATEXTENSIBLE
inline constexpr std::uint32_t kStreamFormatBytes = 40;
inline constexpr std::uint32_t kKsState = 140;             // u32
inline constexpr std::uint32_t kBufferFrames = 144;        // u32
inline constexpr std::uint32_t kClientFreeFrames = 148;    // u32
inline constexpr std::uint32_t kTotalFrames = 152;         // u64
inline constexpr std::uint32_t kStreamPosition = 160;      // u32
inline constexpr std::uint32_t kReservedCounter = 164;     // u32
inline constexpr std::uint32_t kStreamPacketErrors = 168;  // u32
inline constexpr std::uint32_t kClientDataAddress = 172;   // u64, not 8-byte aligned
inline constexpr std::uint32_t kClientWriteFrame = 180;    // u32, written by the client
inline constexpr std::uint32_t kClientWriteByte = 184;     // u32, written by the client
inline constexpr std::uint32_t kReplyStatus = 188;         // u32
inline constexpr std::uint32_t kConnected = 192;           // u8
}  // namespace common_data

}  // namespace lumaduct::channel
