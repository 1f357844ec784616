// The wire contract of the driver's client channel: what the driver and its user-mode client must
// agree on byte for byte. Plain C++ with fixed-width integers only, so that the freestanding
// driver and the program's audio engine include the same file.
#pragma once

#include <cstdint>

namespace lumaduct::channel {

// Device interface class {353E0825-C25E-4B27-9E46-58FABC109AFE}: written here once; its text
// and the reference paths below are made from it.
struct InterfaceId {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
inline constexpr InterfaceId kInterfaceGuid = {
    0x353E0825u, 0xC25Eu, 0x4B27u, {0x9E, 0x46, 0x58, 0xFA, 0xBC, 0x10, 0x9A, 0xFE}};
inline constexpr std::uint32_t kInterfaceGuidData1 = kInterfaceGuid.data1;
inline constexpr std::uint16_t kInterfaceGuidData2 = kInterfaceGuid.data2;
inline constexpr std::uint16_t kInterfaceGuidData3 = kInterfaceGuid.data3;
inline constexpr const std::uint8_t (&kInterfaceGuidData4)[8] = kInterfaceGuid.data4;

namespace text {

inline constexpr std::uint32_t kGuidChars = 36;

// The identifier in lower case without braces, as 8-4-4-4-12 hexadecimal digits.
template <typename Char>
constexpr void write_guid(const InterfaceId& id, Char* out) {
    const std::uint8_t bytes[16] = {static_cast<std::uint8_t>(id.data1 >> 24),
                                    static_cast<std::uint8_t>(id.data1 >> 16),
                                    static_cast<std::uint8_t>(id.data1 >> 8),
                                    static_cast<std::uint8_t>(id.data1),
                                    static_cast<std::uint8_t>(id.data2 >> 8),
                                    static_cast<std::uint8_t>(id.data2),
                                    static_cast<std::uint8_t>(id.data3 >> 8),
                                    static_cast<std::uint8_t>(id.data3),
                                    id.data4[0],
                                    id.data4[1],
                                    id.data4[2],
                                    id.data4[3],
                                    id.data4[4],
                                    id.data4[5],
                                    id.data4[6],
                                    id.data4[7]};
    const char digits[] = "0123456789abcdef";
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = static_cast<Char>('-');
        out[at++] = static_cast<Char>(digits[bytes[i] >> 4]);
        out[at++] = static_cast<Char>(digits[bytes[i] & 0xF]);
    }
}

struct GuidText {
    char chars[kGuidChars + 1] = {};
};
constexpr GuidText guid_text(const InterfaceId& id) {
    GuidText t;
    write_guid(id, t.chars);
    return t;
}

// "\<identifier>\<name>", NUL-terminated; `N` counts the name's NUL.
template <std::uint32_t N>
struct ReferencePath {
    char16_t chars[1 + kGuidChars + 1 + N] = {};
};
template <std::uint32_t N>
constexpr ReferencePath<N> reference_path(const InterfaceId& id, const char16_t (&name)[N]) {
    ReferencePath<N> p;
    p.chars[0] = u'\\';
    write_guid(id, p.chars + 1);
    p.chars[1 + kGuidChars] = u'\\';
    for (std::uint32_t i = 0; i < N; ++i) p.chars[2 + kGuidChars + i] = name[i];
    return p;
}

inline constexpr GuidText kInterfaceGuid = guid_text(channel::kInterfaceGuid);
inline constexpr auto kRenderPath = reference_path(channel::kInterfaceGuid, u"Render");
inline constexpr auto kCapturePath = reference_path(channel::kInterfaceGuid, u"Capture");

}  // namespace text

// The same identifier in lower case without braces.
inline constexpr const char* kInterfaceGuidText = text::kInterfaceGuid.chars;

// Reference paths appended to the interface path. Compared exactly, letter case included.
// The virtual microphone's channel is "Render" because its client renders into it.
inline constexpr const char16_t* kRenderReferencePath = text::kRenderPath.chars;
inline constexpr const char16_t* kCaptureReferencePath = text::kCapturePath.chars;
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
