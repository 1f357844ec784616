// A simulated machine with the driver installed, and a client's view of the channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "driver/adapter.h"
#include "lumaduct/channel_contract.h"
#include "sim/sim_driver_host.h"

namespace lumaduct::testing {

using sim::SimProcess;

// What a client of the channel holds after connecting.
struct Client {
    SimProcess* process = nullptr;
    HANDLE device = nullptr;
    HANDLE event = nullptr;
    std::uint8_t* common = nullptr;
    std::uint8_t* data = nullptr;

    std::uint32_t u32(std::uint32_t offset) const {
        return __atomic_load_n(reinterpret_cast<std::uint32_t*>(common + offset), __ATOMIC_ACQUIRE);
    }
    void set_u32(std::uint32_t offset, std::uint32_t v) const {
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(common + offset), v, __ATOMIC_RELEASE);
    }
};

// A 16-bit PCM data format of `channels` channels, as a pin create carries it.
std::vector<unsigned char> pcm_format(std::uint32_t channels, std::uint32_t rate = 48000);

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::SimKernel& kernel() { return host->kernel(); }
    sim::SimIoManager& io() { return host->io(); }
    driver::Adapter& adapter() { return *driver::current_adapter(); }
    driver::Endpoint& capture() { return adapter().capture_endpoint; }

    SimProcess& process(const char* name, bool is_32bit = false, sim::Token token = sim::Token::InteractiveUser);

    NTSTATUS open_channel(SimProcess& p, HANDLE* handle, const char16_t* reference = channel::kRenderReferencePath);
    NTSTATUS ioctl(SimProcess& p, HANDLE handle, std::uint32_t code, const std::vector<std::uint32_t>& words,
                   void* output = nullptr, ULONG output_bytes = 0, ULONG* returned = nullptr);
    NTSTATUS ioctl_bytes(SimProcess& p, HANDLE handle, std::uint32_t code, const std::vector<std::uint8_t>& input,
                         void* output, ULONG output_bytes, ULONG* returned);
    NTSTATUS register_event(SimProcess& p, HANDLE device, HANDLE event);
    NTSTATUS signal(const Client& c, std::uint32_t value);
    // Opens the capture endpoint's channel, maps it, sets 48 kHz 16-bit mono with a 480-frame
    // buffer and registers an auto-reset event.
    Client connect(SimProcess& p);
    void disconnect(Client& c);

    // The stream behind a pin handle, by its notification interface, with a reference.
    IMiniportWaveRTStreamNotification* stream_of(SimProcess& p, HANDLE pin);

    // A kernel-streaming property request on a filter handle, from user mode.
    NTSTATUS ks_property(SimProcess& p, HANDLE filter, const GUID& set, ULONG id, ULONG flags,
                         const std::vector<std::uint32_t>& instance, void* value, ULONG value_bytes, ULONG* returned);

    ostrelle::base::ManualClock clock;
    std::unique_ptr<sim::SimDriverHost> host;
    std::vector<SimProcess*> processes;
    bool expect_clean_unload = true;
};

}  // namespace lumaduct::testing
