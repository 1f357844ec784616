/*
 * Turns a device's symbolic link into a lower-case instance key, uses that key to recognise the
 * device's endpoints by their name value, and lays out the format value to be written for them.
 * The key from instance_key_from_link is what endpoint_names_subdevice expects, since it searches
 * text that it has lower-cased the same way.
 */
#include "core/endpoint_store.h"

#include "core/bytes.h"
#include "core/text.h"

namespace lumaduct::core {
namespace {

constexpr std::uint32_t kGuidSuffixChars = 2 + 36 + 1;  // "#{" identifier "}"
constexpr std::uint32_t kNameAfterKey = 48;
constexpr std::uint16_t kVtBlob = 65;

}  // namespace

NtStatus instance_key_from_link(const char16_t* link, std::uint32_t link_chars, char16_t (&key)[kInstanceKeyCapacity],
                                std::uint32_t* key_chars) {
    // On failure the key is therefore an empty string, while key_chars is left unset.
    key[0] = 0;
    if (link == nullptr || key_chars == nullptr || link_chars < 4 || link[0] != u'\\' || link[1] != u'?' ||
        link[2] != u'?' || link[3] != u'\\') {
        return STATUS_INVALID_PARAMETER;
    }
    const char16_t* rest = link + 4;
    std::uint32_t rest_chars = link_chars - 4;
    // Cuts at the last backslash, which drops a trailing reference; without one the whole rest is
    // kept.
    for (std::uint32_t i = rest_chars; i > 0; --i) {
        if (rest[i - 1] == u'\\') {
            rest_chars = i - 1;
            break;
        }
    }
    if (rest_chars < kGuidSuffixChars || rest[rest_chars - kGuidSuffixChars] != u'#' ||
        rest[rest_chars - kGuidSuffixChars + 1] != u'{' || rest[rest_chars - 1] != u'}') {
        return STATUS_INVALID_PARAMETER;
    }
    // The suffix is 39 characters, so a rest of 60 leaves a key of 21. The 36 characters between
    // the braces are not checked.
    const std::uint32_t length = rest_chars - kGuidSuffixChars;
    if (length <= 9 || length >= kInstanceKeyCapacity) return STATUS_INVALID_PARAMETER;
    for (std::uint32_t i = 0; i < length; ++i) key[i] = ascii_lower(rest[i]);
    key[length] = 0;
    *key_chars = length;
    return STATUS_SUCCESS;
}

bool endpoint_names_subdevice(const std::uint8_t* value, std::uint32_t value_bytes, const char16_t* instance_key,
                              std::uint32_t key_chars, const char16_t* subdevice_name) {
    if (value == nullptr || subdevice_name == nullptr) return false;
    // The cap makes the text at most 256 characters, the size of the array; an odd last byte is
    // ignored.
    if (value_bytes > kEndpointNameBytes) value_bytes = kEndpointNameBytes;
    char16_t text[kEndpointNameBytes / 2];
    std::uint32_t chars = 0;
    while (chars < value_bytes / 2) {
        const char16_t c = static_cast<char16_t>(load_u16(value, 2 * chars));
        if (c == 0) break;
        text[chars++] = ascii_lower(c);
    }
    char16_t needle[kInstanceKeyCapacity];
    needle[0] = u'\\';
    const std::uint32_t name_chars = wide_length(subdevice_name);
    // Leaves room for the leading backslash, so names of up to 254 characters fit.
    if (name_chars + 1 >= kInstanceKeyCapacity) return false;
    for (std::uint32_t i = 0; i < name_chars; ++i) needle[1 + i] = subdevice_name[i];
    const std::int32_t key_at = find_text(text, chars, instance_key, key_chars);
    const std::int32_t name_at = find_text(text, chars, needle, name_chars + 1);
    // With the key at position 0, the name must start at 49 or later.
    return key_at >= 0 && name_at >= 0 && name_at > key_at + static_cast<std::int32_t>(kNameAfterKey);
}

void write_device_format_value(const WaveFormat& format, std::uint8_t (&out)[kDeviceFormatValueBytes]) {
    store_u16(out, 0, kVtBlob);
    store_u16(out, 2, 0);
    // The format follows at offset 8, and 8 + 40 fills the 48 bytes exactly.
    store_u32(out, 4, sizeof(WaveFormat));
    copy_bytes(out + 8, &format, sizeof(WaveFormat));
}

}  // namespace lumaduct::core
