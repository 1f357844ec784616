/*
 * Puts a simulated machine with the installed driver under a test and gives the test short ways to
 * talk to it as user processes. Processes made through process() are remembered, so that the
 * teardown can end them before it unloads the driver and counts what is left. The word-based and
 * event helpers funnel into ioctl_bytes(), and connect() strings them together in the order open,
 * map, format, buffer size, event. The pin and property helpers reach the stream and the filters
 * from the audio engine's side.
 */
#include "driver_fixture.h"

#include <cstring>

#include "core/bytes.h"
#include "core/wave_format.h"

namespace lumaduct::testing {

void DriverTest::SetUp() {
    host = std::make_unique<sim::SimDriverHost>(clock);
    ASSERT_EQ(host->install(), STATUS_SUCCESS);
}

void DriverTest::TearDown() {
    // A process's end closes the handles a test left open, so this comes before the unload.
    // Processes the test has already terminated are skipped.
    for (SimProcess* p : processes) {
        if (p->address_space_alive()) {
            io().terminate_process(*p);
        }
    }
    host->unload();
    if (expect_clean_unload) {
        EXPECT_EQ(kernel().pool_outstanding(), 0u) << "pool allocations left after unload";
        EXPECT_EQ(kernel().live_system_threads(), 0u);
        EXPECT_EQ(kernel().pages_outstanding(), 0u);
        EXPECT_EQ(kernel().kernel_views(), 0u);
    }
    // The counters above are read through the host, so it goes last, after the unload that should
    // have brought them to zero.
    host.reset();
}

SimProcess& DriverTest::process(const char* name, bool is_32bit, sim::Token token) {
    SimProcess& p = kernel().create_process(name, is_32bit, token);
    processes.push_back(&p);
    return p;
}

NTSTATUS DriverTest::open_channel(SimProcess& p, HANDLE* handle, const char16_t* reference) {
    const auto paths = io().present_interfaces(driver::kInterfaceGuid);
    if (paths.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return io().create_file(p, paths.front() + reference, handle);
}

NTSTATUS DriverTest::ioctl_bytes(SimProcess& p, HANDLE handle, std::uint32_t code,
                                 const std::vector<std::uint8_t>& input, void* output, ULONG output_bytes,
                                 ULONG* returned) {
    return io().device_io_control(p, handle, code, input.empty() ? nullptr : input.data(),
                                  static_cast<ULONG>(input.size()), output, output_bytes, returned);
}

NTSTATUS DriverTest::ioctl(SimProcess& p, HANDLE handle, std::uint32_t code, const std::vector<std::uint32_t>& words,
                           void* output, ULONG output_bytes, ULONG* returned) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return ioctl_bytes(p, handle, code, bytes, output, output_bytes, returned);
}

NTSTATUS DriverTest::register_event(SimProcess& p, HANDLE device, HANDLE event) {
    std::vector<std::uint8_t> input(p.is_32bit() ? 8 : 12);
    // The input is a leading 1 followed by the handle in the caller's own width at offset 4: 4 + 4
    // = 8 bytes from a 32-bit process, 4 + 8 = 12 from a 64-bit one.
    core::store_u32(input.data(), 0, 1);
    const auto value = reinterpret_cast<std::uintptr_t>(event);
    if (p.is_32bit()) {
        core::store_u32(input.data(), 4, static_cast<std::uint32_t>(value));
    } else {
        core::store_u64(input.data(), 4, value);
    }
    return ioctl_bytes(p, device, channel::IOCTL_REGISTER_EVENT, input, nullptr, 0, nullptr);
}

NTSTATUS DriverTest::signal(const Client& c, std::uint32_t value) {
    return ioctl(*c.process, c.device, channel::IOCTL_SIGNAL, {1, value});
}

Client DriverTest::connect(SimProcess& p) {
    Client c;
    c.process = &p;
    EXPECT_EQ(open_channel(p, &c.device), STATUS_SUCCESS);
    std::uint64_t address = 0;
    EXPECT_EQ(ioctl(p, c.device, channel::IOCTL_GET_COMMON_DATA, {1}, &address, 8), STATUS_SUCCESS);
    c.common = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    EXPECT_EQ(ioctl(p, c.device, channel::IOCTL_SET_FORMAT, {1, 48000, 16, 1, 2, 0}), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(p, c.device, channel::IOCTL_SET_BUFFER_FRAMES, {1, 480}), STATUS_SUCCESS);
    c.event = io().create_event(p, false, false);
    EXPECT_EQ(register_event(p, c.device, c.event), STATUS_SUCCESS);
    // The checks above do not stop the function, so a failed mapping arrives here as a null
    // address; data then stays null too instead of being looked up through it.
    if (c.common != nullptr) {
        const std::uint64_t data = core::load_u64(c.common, channel::common_data::kClientDataAddress);
        c.data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(data));
    }
    return c;
}

void DriverTest::disconnect(Client& c) {
    io().close_handle(*c.process, c.device);
    io().close_handle(*c.process, c.event);
    c.device = c.event = nullptr;
}

std::vector<unsigned char> pcm_format(std::uint32_t channels, std::uint32_t rate) {
    core::WaveFormat format;
    EXPECT_TRUE(core::build_wave_format(rate, 16, channels, 2, core::kDefaultChannelMask, false, false, format));
    std::vector<unsigned char> bytes(core::kExtensibleDataFormatBytes);
    // The buffer starts at the largest size and shrinks to the count write_data_format() returns,
    // so its size() can be passed on as the format's length.
    bytes.resize(core::write_data_format(format, bytes.data(), bytes.size()));
    return bytes;
}

IMiniportWaveRTStreamNotification* DriverTest::stream_of(SimProcess& p, HANDLE pin) {
    PFILE_OBJECT file = io().reference_file(p, pin);
    void* stream = nullptr;
    EXPECT_EQ(sim::SimPortClass::pin_of(file)->stream->QueryInterface(IID_IMiniportWaveRTStreamNotification, &stream),
              STATUS_SUCCESS);
    // The file reference is needed only to find the stream; the one QueryInterface() took is the
    // caller's to release.
    io().dereference_file(file);
    return static_cast<IMiniportWaveRTStreamNotification*>(stream);
}

NTSTATUS DriverTest::ks_property(SimProcess& p, HANDLE filter, const GUID& set, ULONG id, ULONG flags,
                                 const std::vector<std::uint32_t>& instance, void* value, ULONG value_bytes,
                                 ULONG* returned) {
    // The instance words follow the 24-byte KSPROPERTY directly: {0, 0} gives the 32 bytes of a
    // KSP_PIN for pin 0.
    std::vector<std::uint8_t> input(sizeof(KSPROPERTY) + instance.size() * 4);
    KSPROPERTY property{};
    property.set = set;
    property.id = id;
    property.flags = flags;
    std::memcpy(input.data(), &property, sizeof property);
    std::memcpy(input.data() + sizeof property, instance.data(), instance.size() * 4);
    return io().device_io_control(p, filter, IOCTL_KS_PROPERTY, input.data(), static_cast<ULONG>(input.size()), value,
                                  value_bytes, returned);
}

}  // namespace lumaduct::testing
