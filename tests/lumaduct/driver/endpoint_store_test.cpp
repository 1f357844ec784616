// The endpoint's format in the system's audio endpoint store.
#include "driver/endpoint_store.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/bytes.h"
#include "driver/wavert_miniport.h"
#include "driver_fixture.h"

namespace lumaduct::testing {
namespace {

const std::u16string kStore = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
const std::u16string kFormatValue = u"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
const std::u16string kNameValue = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
// The entry that stands for this driver's capture endpoint; the one below belongs to another
// device and must stay as it is.
const std::u16string kOwnCapture =
    kStore + u"Capture\\{0.0.1.00000000}.{5e0c1d2a-7a55-4a42-9a7b-3f6c2f8e0c11}\\Properties";
const std::u16string kOtherCapture =
    kStore + u"Capture\\{0.0.1.00000000}.{a1b2c3d4-0000-4000-8000-000000000001}\\Properties";

NTSTATUS write_capture_format() {
    // Calls the writer directly, so that a test sees its own status and not that of the install or
    // format change around it.
    driver::Endpoint& endpoint = driver::current_adapter()->capture_endpoint;
    return driver::write_endpoint_device_format(endpoint, *endpoint.wave());
}

std::vector<std::uint8_t> utf16_without_terminator(const std::u16string& text) {
    std::vector<std::uint8_t> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

TEST(EndpointStore, TheClientsFormatBecomesTheEndpointsDeviceFormat) {
    ostrelle::base::ManualClock clock;
    sim::SimDriverHost host(clock);
    ASSERT_EQ(host.install(), STATUS_SUCCESS);
    driver::Endpoint& endpoint = driver::current_adapter()->capture_endpoint;
    ASSERT_EQ(driver::set_endpoint_format(endpoint, 48000, 16, 1, 2, 0), STATUS_SUCCESS);

    sim::SimRegistry::Value value;
    ASSERT_TRUE(host.kernel().registry().get_value(kOwnCapture, kFormatValue, value));
    EXPECT_EQ(value.type, REG_BINARY);
    // The 48 bytes are an 8-byte blob header (type 65, length 40) and a 40-byte
    // WAVEFORMATEXTENSIBLE, so a field lies 8 bytes further on than in the structure: the tag at
    // 8, the channels at 10, the rate at 12, the channel mask at 20 + 8 = 28.
    ASSERT_EQ(value.data.size(), 48u);
    EXPECT_EQ(core::load_u16(value.data.data(), 0), 65u);
    EXPECT_EQ(core::load_u32(value.data.data(), 4), 40u);
    EXPECT_EQ(core::load_u16(value.data.data(), 8), 0xFFFEu);
    EXPECT_EQ(core::load_u16(value.data.data(), 10), 1u);
    EXPECT_EQ(core::load_u32(value.data.data(), 12), 48000u);
    // The format was set with 0 as its last argument, yet the stored mask is 0x4, front centre,
    // the one speaker of a mono format.
    EXPECT_EQ(core::load_u32(value.data.data(), 28), 0x4u);
    EXPECT_FALSE(host.kernel().registry().get_value(kOtherCapture, kFormatValue, value));
    EXPECT_EQ(host.kernel().registry().open_handles(), 0u);
    host.unload();
}

TEST(EndpointStore, WithoutAnEntryForTheDriverNothingIsWritten) {
    ostrelle::base::ManualClock clock;
    sim::SimDriverHost host(clock, {.system_version = 0x0A00, .endpoint_store_has_driver = false});
    ASSERT_EQ(host.install(), STATUS_SUCCESS);
    EXPECT_EQ(write_capture_format(), STATUS_NOT_FOUND);
    sim::SimRegistry::Value value;
    EXPECT_FALSE(host.kernel().registry().get_value(kOtherCapture, kFormatValue, value));
    host.unload();
}

// An entry's text ends with the bytes the system returned, never with what an earlier, longer
// entry left in the buffer.
TEST(EndpointStore, AnUnterminatedNameIsReadOnlyAsFarAsItGoes) {
    ostrelle::base::ManualClock clock;
    sim::SimDriverHost host(clock, {.system_version = 0x0A00, .endpoint_store_has_driver = false});
    sim::SimRegistry& registry = host.kernel().registry();
    const std::u16string earlier = kStore + u"Capture\\{0.0.1.00000000}.{earlier}\\Properties";
    const std::u16string own = kStore + u"Capture\\{0.0.1.00000000}.{own}\\Properties";
    // With the padding and the suffix this text is 107 characters long, against 62 for the name
    // stored below, so what remains of it in a reused buffer would end in \wave_c.
    std::u16string long_text = u"{1}.\\\\?\\usb#vid_0000&pid_0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
    long_text.resize(100, u'x');
    long_text += u"\\wave_c";
    registry.set_string(earlier, kNameValue, long_text);
    // Stored without a terminator and without a \wave_c of its own. Only by running on into the
    // longer text could this name pass for the driver's wave filter, and the format would then
    // land in this entry.
    registry.set_value(own, kNameValue, REG_SZ,
                       utf16_without_terminator(u"{1}.\\\\?\\root#media#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"));
    ASSERT_EQ(host.install(), STATUS_SUCCESS);
    EXPECT_EQ(write_capture_format(), STATUS_NOT_FOUND);
    sim::SimRegistry::Value value;
    EXPECT_FALSE(registry.get_value(own, kFormatValue, value));
    host.unload();
}

}  // namespace
}  // namespace lumaduct::testing
