// How the driver recognises its own entries in the system's audio endpoint store.
#include "core/endpoint_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.h"

namespace lumaduct::core {
namespace {

TEST(InstanceKey, FromTheInterfaceLink) {
    struct Case {
        const char* name;
        std::u16string link;
        NtStatus status;
        std::u16string key;
    };
    // 38 characters with both braces. The row that takes 37 of them and adds an "x" keeps the
    // length right, so only the missing brace can fail it.
    const std::u16string guid = u"{353e0825-c25e-4b27-9e46-58fabc109afe}";
    // The accepted key lengths run from 10 to 255 characters, and the rows with 9, 10, 255 and 256
    // sit on either side of both limits.
    const Case cases[] = {
        {"root device", u"\\??\\ROOT#MEDIA#0000#" + guid, STATUS_SUCCESS, u"root#media#0000"},
        {"with a reference string", u"\\??\\ROOT#MEDIA#0000#" + guid + u"\\wave_c", STATUS_SUCCESS, u"root#media#0000"},
        {"not a global link", u"\\\\?\\ROOT#MEDIA#0000#" + guid, STATUS_INVALID_PARAMETER, u""},
        {"no identifier", u"\\??\\ROOT#MEDIA#0000", STATUS_INVALID_PARAMETER, u""},
        {"identifier without its brace", u"\\??\\ROOT#MEDIA#0000#" + guid.substr(0, 37) + u"x",
         STATUS_INVALID_PARAMETER, u""},
        {"key of nine characters", u"\\??\\ROOT#MEDI#" + guid, STATUS_INVALID_PARAMETER, u""},
        {"key of ten characters", u"\\??\\ROOT#MEDIA#" + guid, STATUS_SUCCESS, u"root#media"},
        {"key of 255 characters", u"\\??\\" + std::u16string(255, u'K') + u"#" + guid, STATUS_SUCCESS,
         std::u16string(255, u'k')},
        {"key of 256 characters", u"\\??\\" + std::u16string(256, u'K') + u"#" + guid, STATUS_INVALID_PARAMETER, u""},
        {"too short for a prefix", u"\\??", STATUS_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        char16_t key[kInstanceKeyCapacity];
        std::uint32_t chars = 0;
        EXPECT_EQ(instance_key_from_link(c.link.data(), static_cast<std::uint32_t>(c.link.size()), key, &chars),
                  c.status)
            << c.name;
        // The buffer starts uninitialised, so it is looked at only after success. `chars` leaves
        // out the terminating NUL, which must still be there: a key of 255 characters takes 256
        // places.
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(std::u16string(key, chars), c.key) << c.name;
            EXPECT_EQ(key[chars], 0) << c.name;
        }
    }
}

// Lays text out as a stored UTF-16 value, low byte first: "w" becomes 77 00. Without the
// terminator the text ends with the last character's bytes.
std::vector<std::uint8_t> bytes_of(const std::u16string& text, bool terminated = true) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

TEST(EndpointNameValue, NamesTheDriversOwnSubdeviceOnly) {
    // The key is lower case while the stored name below has "ROOT#MEDIA", so a match has to ignore
    // case.
    const std::u16string key = u"root#media#0000";
    const std::u16string own = u"{1}.\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> value;
        const char16_t* subdevice;
        bool names;
    };
    // The name must hold both the device's key and the subdevice, with room between them for the
    // interface identifier. The byte count bounds the text when there is no NUL, and an earlier
    // NUL ends it, which hides the rest of "wave_c". The empty row passes a length of 0, where
    // data() may be null.
    const Case cases[] = {
        {"own capture endpoint", bytes_of(own + u"\\wave_c"), u"wave_c", true},
        {"own endpoint in upper case", bytes_of(own + u"\\WAVE_C"), u"wave_c", true},
        {"the other subdevice", bytes_of(own + u"\\wave_r"), u"wave_c", false},
        {"another device", bytes_of(u"{1}.\\\\?\\hdaudio#func_01#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave_c"),
         u"wave_c", false},
        {"name too close after the key", bytes_of(u"root#media#0000\\wave_c"), u"wave_c", false},
        {"text ends at its first NUL", bytes_of(own + u"\\wa" + std::u16string(1, u'\0') + u"ve_c"), u"wave_c", false},
        {"not terminated", bytes_of(own + u"\\wave_c", false), u"wave_c", true},
        {"empty", {}, u"wave_c", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(endpoint_names_subdevice(c.value.data(), static_cast<std::uint32_t>(c.value.size()), key.data(),
                                           static_cast<std::uint32_t>(key.size()), c.subdevice),
                  c.names)
            << c.name;
    }
}

TEST(EndpointNameValue, OnlyTheFirst512BytesAreRead) {
    const std::u16string key = u"root#media#0000";
    std::u16string text = u"{1}.\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
    // "\wave_c" has 7 characters, so padding to 249 makes 256 characters, or exactly 512 bytes.
    // The length passed leaves out the terminator, and the name ends on the last byte read.
    text.resize(256 - 7, u'x');
    EXPECT_TRUE(endpoint_names_subdevice(bytes_of(text + u"\\wave_c").data(), 512, key.data(),
                                         static_cast<std::uint32_t>(key.size()), u"wave_c"));
    // One more character moves the final "c" to bytes 512 and 513, beyond the limit, so what is
    // read ends in "\wave_" and no longer matches.
    text += u"y";
    EXPECT_FALSE(endpoint_names_subdevice(bytes_of(text + u"\\wave_c").data(), 514, key.data(),
                                          static_cast<std::uint32_t>(key.size()), u"wave_c"));
}

TEST(DeviceFormatValue, IsABlobOfTheFormat) {
    WaveFormat format{};
    ASSERT_TRUE(build_wave_format(48000, 16, 1, 2, kDefaultChannelMask, true, false, format));
    std::uint8_t value[kDeviceFormatValueBytes];
    write_device_format_value(format, value);
    // An eight-byte header comes first: type 65, the Windows number for a blob, two zero bytes,
    // then the blob's length of 40.
    EXPECT_EQ(load_u16(value, 0), 65u);
    EXPECT_EQ(load_u16(value, 2), 0u);
    EXPECT_EQ(load_u32(value, 4), 40u);
    // The format starts at byte 8, so its own offsets are shifted by that much: the sample rate at
    // 4 is found at 12, and the channel mask at 20 is found at 28.
    EXPECT_EQ(load_u16(value, 8), WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(load_u32(value, 12), 48000u);
    EXPECT_EQ(load_u32(value, 28), 0x4u);
}

}  // namespace
}  // namespace lumaduct::core
