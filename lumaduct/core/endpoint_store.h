// The rules by which the driver finds its own endpoints in the system's audio endpoint store
// (the MMDevices registry keys) and the device-format value it writes there. Text and bytes
// only; the registry itself is reached through RegistryAccess (property.h).
#pragma once

#include <cstdint>

#include "core/status.h"
#include "core/wave_format.h"

namespace lumaduct::core {

inline constexpr char16_t kEndpointStoreCapture[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
inline constexpr char16_t kEndpointStoreRender[] =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
inline constexpr char16_t kEndpointPropertiesKey[] = u"\\Properties";
// The endpoint's interface name (REG_SZ) and its device format (REG_BINARY).
inline constexpr char16_t kEndpointNameValue[] = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
inline constexpr char16_t kDeviceFormatValue[] = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";

// An instance key has at most 255 characters; the buffer holds them and a NUL.
inline constexpr std::uint32_t kInstanceKeyCapacity = 256;
// At most this many bytes of the name value are read.
inline constexpr std::uint32_t kEndpointNameBytes = 512;
inline constexpr std::uint32_t kDeviceFormatValueBytes = 48;

// The device's instance key from its interface's symbolic link "\??\<key>#{<36 characters>}",
// optionally followed by "\<reference>", lower-cased into `key` with a NUL. Any other form, or a
// key of 9 characters or fewer or of more than 255: STATUS_INVALID_PARAMETER.
NtStatus instance_key_from_link(const char16_t* link, std::uint32_t link_chars, char16_t (&key)[kInstanceKeyCapacity],
                                std::uint32_t* key_chars);

// Whether an endpoint's name value (UTF-16 bytes, read up to its first NUL) belongs to the
// subdevice `subdevice_name` of the device with `instance_key` (lower case): the value, lower-
// cased, holds the key and "\" followed by the name more than 48 characters after it.
bool endpoint_names_subdevice(const std::uint8_t* value, std::uint32_t value_bytes, const char16_t* instance_key,
                              std::uint32_t key_chars, const char16_t* subdevice_name);

// The device-format value: VT_BLOB (65), 0, the byte count 40, then the 40-byte format.
void write_device_format_value(const WaveFormat& format, std::uint8_t (&out)[kDeviceFormatValueBytes]);

}  // namespace lumaduct::core
