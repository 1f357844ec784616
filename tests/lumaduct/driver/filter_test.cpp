// Driver entry and routing, the topology's jack, the wave filter's data ranges and intersection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/ks_types.h"
#include "driver/topology.h"
#include "driver/wavert_miniport.h"
#include "driver_fixture.h"

namespace lumaduct::testing {
namespace {

namespace cd = channel::common_data;

// ---- load, start and unload ----------------------------------------------------------------------

TEST(DriverLifecycle, UnloadWithoutAClientStopsBothWorkersAndFreesEverything) {
    // No process ever opens the driver here, so the two workers, one per endpoint, must be ended
    // by the unload itself and not by a client's close.
    ostrelle::base::ManualClock clock;
    sim::SimDriverHost host(clock);
    ASSERT_EQ(host.install(), STATUS_SUCCESS);
    EXPECT_EQ(host.kernel().live_system_threads(), 2u);
    ASSERT_EQ(host.io().present_interfaces(driver::kInterfaceGuid).size(), 1u);
    EXPECT_EQ(host.portcls().subdevice_names(),
              (std::vector<std::u16string>{u"topo_c", u"wave_c", u"topo_r", u"wave_r"}));

    host.unload();
    EXPECT_EQ(host.kernel().live_system_threads(), 0u);
    EXPECT_EQ(host.kernel().pool_outstanding(), 0u);
    EXPECT_EQ(host.kernel().pages_outstanding(), 0u);
    EXPECT_TRUE(host.io().present_interfaces(driver::kInterfaceGuid).empty());
}

TEST(DriverLifecycle, ASecondStartKeepsTheAdapterAndRegistersItsSubdevicesAgain) {
    ostrelle::base::ManualClock clock;
    sim::SimDriverHost host(clock);
    ASSERT_EQ(host.install(), STATUS_SUCCESS);
    // The address is kept to show that the second start finds the same adapter: a new one would
    // cut off clients and streams that still refer to the first.
    driver::Adapter* first = driver::current_adapter();
    ASSERT_EQ(host.start_device(), STATUS_SUCCESS);
    EXPECT_EQ(driver::current_adapter(), first);
    EXPECT_EQ(host.kernel().live_system_threads(), 2u) << "one worker per endpoint, not two";
    EXPECT_EQ(host.portcls().subdevice_names(),
              (std::vector<std::u16string>{u"topo_c", u"wave_c", u"topo_r", u"wave_r"}));
    EXPECT_EQ(host.io().present_interfaces(driver::kInterfaceGuid).size(), 1u);
    host.unload();
    EXPECT_EQ(host.kernel().live_system_threads(), 0u);
    EXPECT_EQ(host.kernel().pool_outstanding(), 0u);
}

TEST(DriverLifecycle, RefusesOldSystemsAndASecondDevice) {
    ostrelle::base::ManualClock clock;
    {
        // The version word holds the major number in its high byte and the minor in its low one,
        // so 0x0501 is 5.1, Windows XP. Entry must fail there without leaving an allocation
        // behind, because a driver whose entry fails gets no unload call.
        sim::SimDriverHost host(clock, {.system_version = 0x0501, .endpoint_store_has_driver = true});
        EXPECT_EQ(host.load(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(host.kernel().pool_outstanding(), 0u);
    }
    // The host for the old system has gone out of scope by now, so the two never share the
    // driver's global adapter.
    sim::SimDriverHost host(clock);
    ASSERT_EQ(host.install(), STATUS_SUCCESS);
    EXPECT_EQ(host.add_device(), STATUS_DEVICE_ALREADY_ATTACHED);
    host.unload();
    EXPECT_EQ(host.kernel().pool_outstanding(), 0u);
}

// The support library decides the pool of every allocation of the driver and of its kernel objects
// from the system version it read at entry: plain non-paged pool before Windows 8, non-executable
// from then on.
TEST(DriverLifecycle, TheSystemVersionDecidesThePool) {
    // 0x0601 is Windows 7 and 0x0602 is Windows 8, the two versions on either side of the switch.
    const struct {
        ULONG version;
        core::PoolType used, unused;
    } cases[] = {{0x0601, core::PoolType::NonPaged, core::PoolType::NonPagedNx},
                 {0x0602, core::PoolType::NonPagedNx, core::PoolType::NonPaged}};
    for (const auto& c : cases) {
        ostrelle::base::ManualClock clock;
        sim::SimDriverHost host(clock, {.system_version = c.version});
        ASSERT_EQ(host.install(), STATUS_SUCCESS);
        // The lower bound keeps the next check from passing for nothing: zero allocations from the
        // other pool mean something only if the driver did allocate.
        EXPECT_GT(host.kernel().pool_allocations(c.used), 20u) << std::hex << c.version;
        EXPECT_EQ(host.kernel().pool_allocations(c.unused), 0u) << std::hex << c.version;
        // One query for the whole install: the version is read once and remembered, so a block
        // cannot be allocated under one answer and judged under another.
        EXPECT_EQ(host.kernel().version_queries(), 1u);
        host.unload();
    }
}

// What a start that failed at some step left behind, reached the way requests reach it: every
// filter name is opened and asked for its data ranges, both channels are opened and configured.
// Nothing that was not built may be touched, and what was built must work.
void use_everything(sim::SimDriverHost& host) {
    sim::SimIoManager& io = host.io();
    SimProcess& p = host.kernel().create_process("prober", false, sim::Token::System);
    // The port class library's own list says how far the start got, so the expectations below
    // adapt to the step that failed and the same function serves a partial and a complete adapter.
    const std::vector<std::u16string> registered = host.portcls().subdevice_names();
    for (const std::u16string name : {u"wave_c", u"wave_r", u"topo_c", u"topo_r"}) {
        const bool exists = std::find(registered.begin(), registered.end(), name) != registered.end();
        HANDLE filter = nullptr;
        const NTSTATUS opened = io.open_device(p, u"\\" + name, &filter);
        EXPECT_EQ(opened, exists ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND)
            << std::string(name.begin(), name.end());
        if (NT_SUCCESS(opened)) {
            // The zeroed request asks for pin 0. Its status is ignored, since the answer depends
            // on what was built; the point is that the request comes back without touching
            // something absent.
            KSP_PIN request{};
            request.property.set = core::KSPROPSETID_Pin;
            request.property.id = core::KSPROPERTY_PIN_DATARANGES;
            request.property.flags = KSPROPERTY_TYPE_GET;
            unsigned char answer[96];
            io.device_io_control(p, filter, IOCTL_KS_PROPERTY, &request, sizeof request, answer, sizeof answer,
                                 nullptr);
            io.close_handle(p, filter);
        }
    }
    driver::Adapter* adapter = driver::current_adapter();
    const struct {
        const char16_t* path;
        driver::ClientChannel* channel;
    } channels[] = {{channel::kRenderReferencePath, adapter != nullptr ? &adapter->channel_0 : nullptr},
                    {channel::kCaptureReferencePath, adapter != nullptr ? &adapter->channel_1 : nullptr}};
    // The render path leads to channel_0, the channel DriverTest::connect() opens for the capture
    // endpoint: what a client renders is what the endpoint captures. Without an adapter both
    // targets are null and the open itself must fail.
    for (const auto& [path, target] : channels) {
        HANDLE device = nullptr;
        const NTSTATUS opened = io.open_device(p, path, &device);
        if (target == nullptr) {
            EXPECT_EQ(opened, STATUS_OBJECT_NAME_NOT_FOUND) << "no adapter: the port class library answers";
            continue;
        }
        // An adapter can exist with a channel whose pages or mappings failed. ready() tells the
        // two cases apart, and an open of an unfinished channel must be refused rather than handed
        // out.
        EXPECT_EQ(opened, target->ready() ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY);
        if (!NT_SUCCESS(opened)) {
            continue;
        }
        // From here on the channel is driven in the same order as by connect(): format, buffer
        // size, event, then a signal, which gives the endpoint's worker something to do if it was
        // started.
        const std::uint32_t format[] = {1, 48000, 16, 1, 2, 0};
        EXPECT_EQ(
            io.device_io_control(p, device, channel::IOCTL_SET_FORMAT, format, sizeof format, nullptr, 0, nullptr),
            STATUS_SUCCESS);
        const std::uint32_t frames[] = {1, 480};
        EXPECT_EQ(io.device_io_control(p, device, channel::IOCTL_SET_BUFFER_FRAMES, frames, sizeof frames, nullptr, 0,
                                       nullptr),
                  STATUS_SUCCESS);
        HANDLE event = io.create_event(p, false, false);
        // Twelve bytes, a leading 1 and a 64-bit handle, because the prober is created as a 64-bit
        // process.
        std::uint8_t registration[12];
        core::store_u32(registration, 0, 1);
        core::store_u64(registration, 4, reinterpret_cast<std::uintptr_t>(event));
        EXPECT_EQ(io.device_io_control(p, device, channel::IOCTL_REGISTER_EVENT, registration, sizeof registration,
                                       nullptr, 0, nullptr),
                  STATUS_SUCCESS);
        const std::uint32_t signal[] = {1, channel::SIGNAL_DATA_WRITTEN};
        EXPECT_EQ(io.device_io_control(p, device, channel::IOCTL_SIGNAL, signal, sizeof signal, nullptr, 0, nullptr),
                  STATUS_SUCCESS);
        io.close_handle(p, event);
        io.close_handle(p, device);
    }
    io.terminate_process(p);
}

// One fault to inject: nth counts from 1, so {PoolAllocate, 3} lets two allocations through and
// fails the third. Passing 0 to fail_at() is how the tests switch a fault off again.
struct StartFailure {
    sim::Fault fault;
    int nth;
};

// Every step of a start failing in turn, each allocation and each page, mapping and thread the
// start makes: the interface stays disabled, what was built answers its requests, a second
// start completes the adapter, and unload frees everything.
TEST(DriverLifecycle, AStartFailingAtAnyStepLeavesAnAdapterEveryRequestCanReach) {
    std::vector<StartFailure> failures;
    // Each of these must really make the start fail, as the second loop checks, so the start has
    // to allocate pages and map them at least four times and to start two threads.
    for (int nth = 1; nth <= 4; ++nth) {
        failures.push_back({sim::Fault::PagesAllocate, nth});
        failures.push_back({sim::Fault::PagesShort, nth});
        failures.push_back({sim::Fault::MapKernel, nth});
    }
    failures.push_back({sim::Fault::ThreadStart, 1});
    failures.push_back({sim::Fault::ThreadStart, 2});
    // The number of pool allocations is not written down but found by trial: each round fails the
    // next one on a fresh host until a start succeeds. If a start makes N allocations, round N + 1
    // succeeds, its entry is taken out again and N entries stay. New allocations in the start are
    // thus covered without a change here.
    for (int nth = 1;; ++nth) {
        failures.push_back({sim::Fault::PoolAllocate, nth});
        ostrelle::base::ManualClock clock;
        sim::SimDriverHost probe(clock);
        ASSERT_EQ(probe.load(), STATUS_SUCCESS);
        ASSERT_EQ(probe.add_device(), STATUS_SUCCESS);
        // Armed only after load() and add_device(), so that nth counts the allocations of the
        // start alone. The second loop arms its faults at the same point; otherwise the numbers
        // found here would not fit there.
        probe.kernel().fail_at(sim::Fault::PoolAllocate, nth);
        const bool started = NT_SUCCESS(probe.start_device());
        probe.kernel().fail_at(sim::Fault::PoolAllocate, 0);
        probe.unload();
        if (started) {
            failures.pop_back();  // past the start's last allocation
            break;
        }
    }
    // Fourteen entries are fixed, 3 * 4 for pages and mappings and 2 for threads, so more than 30
    // asks for at least 17 pool allocations. A probe loop that ended too early would fail here
    // instead of silently testing little.
    ASSERT_GT(failures.size(), 30u) << "the start makes fewer allocations than it should";

    for (const StartFailure& failure : failures) {
        SCOPED_TRACE(::testing::Message() << "fault " << static_cast<int>(failure.fault) << " at " << failure.nth);
        ostrelle::base::ManualClock clock;
        sim::SimDriverHost host(clock);
        ASSERT_EQ(host.load(), STATUS_SUCCESS);
        ASSERT_EQ(host.add_device(), STATUS_SUCCESS);
        host.kernel().fail_at(failure.fault, failure.nth);
        const NTSTATUS status = host.start_device();
        // Switched off before anything else runs: a fault still armed could strike in
        // use_everything() or in the second start and be blamed on the wrong step.
        host.kernel().fail_at(failure.fault, 0);
        // Also proves that the fault was reached. If the start no longer got to its nth step, it
        // would succeed and this entry would test nothing.
        EXPECT_NE(status, STATUS_SUCCESS);
        EXPECT_TRUE(host.io().present_interfaces(driver::kInterfaceGuid).empty());

        use_everything(host);

        ASSERT_EQ(host.start_device(), STATUS_SUCCESS) << "a second start completes what the first began";
        EXPECT_EQ(host.io().present_interfaces(driver::kInterfaceGuid).size(), 1u);
        EXPECT_EQ(host.kernel().live_system_threads(), 2u);
        // The same requests again, now with all four filters and both channels expected to work,
        // which shows that the second start filled the gaps and did not merely return success.
        use_everything(host);

        host.unload();
        EXPECT_EQ(host.kernel().pool_outstanding(), 0u);
        EXPECT_EQ(host.kernel().pages_outstanding(), 0u);
        EXPECT_EQ(host.kernel().kernel_views(), 0u);
        EXPECT_EQ(host.kernel().live_system_threads(), 0u);
    }
}

// ---- tracked wave filters ----------------------------------------------------------------------

TEST_F(DriverTest, OnlyWaveFilterOpensAreTrackedUntilTheirClose) {
    SimProcess& p = process("audio engine", false, sim::Token::System);
    HANDLE wave_c = nullptr, wave_r = nullptr, topo_c = nullptr, missing = nullptr;
    ASSERT_EQ(io().open_device(p, u"\\wave_c", &wave_c), STATUS_SUCCESS);
    ASSERT_EQ(io().open_device(p, u"\\wave_r", &wave_r), STATUS_SUCCESS);
    ASSERT_EQ(io().open_device(p, u"\\topo_c", &topo_c), STATUS_SUCCESS);
    // A failed open must leave no entry behind: the count below is 2, for the two wave filters,
    // and neither the topology filter nor this missing name adds to it.
    EXPECT_EQ(io().open_device(p, u"\\wave_x", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(adapter().tracked_count(), 2u);
    // Tracking goes by file object, not by handle, so the handle is first turned into its object.
    // The reference taken for that must be given back, or the close below would not be the last
    // one.
    PFILE_OBJECT file = io().reference_file(p, wave_c);
    EXPECT_EQ(adapter().tracked_miniport(file), capture().wave_miniport);
    io().dereference_file(file);
    io().close_handle(p, wave_c);
    EXPECT_EQ(adapter().tracked_count(), 1u);
}

// The narrowed answer: exactly the endpoint's current format.
TEST_F(DriverTest, DataRangesOfATrackedFilterAreTheClientsFormat) {
    SimProcess& client = process("client");
    // The returned Client is dropped on purpose. Its handle stays open until the teardown ends the
    // process, and so the format it set stays in force for the query.
    connect(client);
    SimProcess& app = process("recorder");
    HANDLE filter = nullptr;
    ASSERT_EQ(io().open_device(app, u"\\wave_c", &filter), STATUS_SUCCESS);

    unsigned char answer[96] = {};
    ULONG returned = 0;
    ASSERT_EQ(ks_property(app, filter, core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET,
                          {0, 0}, answer, sizeof answer, &returned),
              STATUS_SUCCESS);
    // 96 bytes are the 8-byte header, size and count, plus one KSDATARANGE_AUDIO: 64 bytes of
    // KSDATARANGE and five 4-byte fields make 84, padded to 88 for its 8-byte alignment. The
    // buffer has room for exactly one such range.
    EXPECT_EQ(returned, 96u);
    EXPECT_EQ(core::load_u32(answer, 0), 96u);
    EXPECT_EQ(core::load_u32(answer, 4), 1u);
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(answer + 8);
    EXPECT_EQ(range->data_range.format_size, 88u);
    EXPECT_EQ(range->maximum_channels, 1u);
    EXPECT_EQ(range->minimum_bits_per_sample, 16u);
    EXPECT_EQ(range->maximum_bits_per_sample, 16u);
    EXPECT_EQ(range->minimum_sample_frequency, 48000u);
    EXPECT_EQ(range->maximum_sample_frequency, 48000u);

    // The bridge pin keeps its analogue range, answered by the port class library.
    ULONG bridge_bytes = 0;
    ASSERT_EQ(ks_property(app, filter, core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET,
                          {1, 0}, answer, sizeof answer, &bridge_bytes),
              STATUS_SUCCESS);
    // One plain KSDATARANGE of 64 bytes after the 8-byte header, with none of the audio fields the
    // narrowed answer carries.
    EXPECT_EQ(bridge_bytes, 8u + 64u);
    EXPECT_EQ(reinterpret_cast<const KSDATARANGE*>(answer + 8)->sub_format, core::KSDATAFORMAT_SUBTYPE_ANALOG);
}

TEST_F(DriverTest, AnUntrackedFilterGetsThePortClassLibrarysRanges) {
    SimProcess& client = process("client");
    connect(client);
    SimProcess& app = process("recorder");
    HANDLE filter = nullptr;
    // Armed after connect(), whose own allocations must succeed. The open still has to work: a
    // lost node costs the filter its narrowed answer, not its use.
    kernel().fail_at(sim::Fault::PoolAllocate);  // the tracking node
    ASSERT_EQ(io().open_device(app, u"\\wave_c", &filter), STATUS_SUCCESS);
    EXPECT_EQ(adapter().tracked_count(), 0u);
    unsigned char answer[96] = {};
    ULONG returned = 0;
    ASSERT_EQ(ks_property(app, filter, core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET,
                          {0, 0}, answer, sizeof answer, &returned),
              STATUS_SUCCESS);
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(answer + 8);
    // The client runs at 16 bits and 48000 Hz, so a minimum of 8 bits and a maximum of 384000 Hz
    // can come only from the wide ranges the filter declares.
    EXPECT_EQ(range->minimum_bits_per_sample, 8u);
    EXPECT_EQ(range->maximum_sample_frequency, 384000u);
}

TEST_F(DriverTest, DataRangesQueryNeverWritesThroughAUsersKernelPointers) {
    SimProcess& client = process("client");
    connect(client);
    SimProcess& app = process("curious user");
    HANDLE filter = nullptr;
    ASSERT_EQ(io().open_device(app, u"\\wave_c", &filter), STATUS_SUCCESS);

    KSP_PIN request{};
    request.property.set = core::KSPROPSETID_Pin;
    request.property.id = core::KSPROPERTY_PIN_DATARANGES;
    request.property.flags = KSPROPERTY_TYPE_GET;
    // The channel's common page in its kernel mapping serves as the forbidden target, since the
    // test can read it before and after. IOCTL_KS_PROPERTY passes the caller's pointers through
    // unbuffered, so the driver must check them itself before it writes its answer.
    auto* kernel_memory = static_cast<unsigned char*>(adapter().channel_0.common_kernel_view);
    unsigned char before[96];
    std::memcpy(before, kernel_memory, sizeof before);
    EXPECT_EQ(
        io().device_io_control(app, filter, IOCTL_KS_PROPERTY, &request, sizeof request, kernel_memory, 96, nullptr),
        STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(std::memcmp(before, kernel_memory, sizeof before), 0) << "kernel memory was overwritten";

    // Now the output buffer is good and the request pointer is not, so the violation can come only
    // from reading the input. The 32 bytes are the full size of a KSP_PIN, which rules out a
    // refusal for length.
    unsigned char answer[96];
    EXPECT_EQ(
        io().device_io_control(app, filter, IOCTL_KS_PROPERTY, reinterpret_cast<void*>(0x10), 32, answer, 96, nullptr),
        STATUS_ACCESS_VIOLATION);
}

TEST_F(DriverTest, IntersectionOffersTheClientsFormatOnly) {
    SimProcess& client = process("client");
    connect(client);
    driver::WaveRtMiniport& miniport = *capture().wave();
    // A range far wider than the client's format, so that a reply of exactly 48000 Hz, 16 bits and
    // one channel shows the miniport's choice and not the limits of the question.
    KSDATARANGE_AUDIO range{};
    range.data_range.format_size = sizeof range;
    range.data_range.major_format = core::KSDATAFORMAT_TYPE_AUDIO;
    range.data_range.sub_format = core::KSDATAFORMAT_SUBTYPE_PCM;
    range.data_range.specifier = core::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.maximum_channels = 8;
    range.minimum_bits_per_sample = 8;
    range.maximum_bits_per_sample = 32;
    range.minimum_sample_frequency = 8000;
    range.maximum_sample_frequency = 384000;

    unsigned char result[104] = {};
    ULONG size = 0;
    // With no output buffer the call is a size query: it returns the overflow status along with
    // the 104 bytes needed, 64 for KSDATAFORMAT and 40 for the largest wave format. One byte short
    // of that, 103, is an error instead.
    EXPECT_EQ(miniport.DataRangeIntersection(0, &range.data_range, nullptr, 0, nullptr, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 104u);
    EXPECT_EQ(miniport.DataRangeIntersection(0, &range.data_range, nullptr, 103, result, &size),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(miniport.DataRangeIntersection(0, &range.data_range, nullptr, sizeof result, result, &size),
              STATUS_SUCCESS);
    // The reported size remains 104 although the format inside says 82, so a reader has to go by
    // format_size, as the parse below does.
    EXPECT_EQ(size, 104u);
    const auto* header = reinterpret_cast<const KSDATAFORMAT*>(result);
    EXPECT_EQ(header->format_size, 82u) << "a plain WAVEFORMATEX needs 18 bytes after the header";
    EXPECT_EQ(header->sample_size, 2u);
    EXPECT_EQ(header->sub_format, core::KSDATAFORMAT_SUBTYPE_PCM);
    const auto* wave = reinterpret_cast<const core::WaveFormatEx*>(result + 64);
    EXPECT_EQ(wave->format_tag, 1u);
    EXPECT_EQ(wave->channels, 1u);
    EXPECT_EQ(wave->samples_per_sec, 48000u);
    EXPECT_EQ(wave->bits_per_sample, 16u);
    EXPECT_EQ(wave->block_align, 2u);

    // The answer parses with the driver's own format parser.
    core::WaveFormat parsed;
    EXPECT_EQ(core::parse_data_format(result, header->format_size, 0, nullptr, false, parsed), STATUS_SUCCESS);

    // A maximum of 44100 Hz leaves out the client's 48000. The miniport must then report no match,
    // not offer another rate the range would allow, since the channel carries only the client's
    // format.
    range.maximum_sample_frequency = 44100;
    EXPECT_EQ(miniport.DataRangeIntersection(0, &range.data_range, nullptr, sizeof result, result, &size),
              STATUS_NO_MATCH);
}

TEST_F(DriverTest, ChannelConfigurationMustMatchTheChannelCount) {
    SimProcess& client = process("client");
    Client c = connect(client);
    SimProcess& app = process("control panel");
    HANDLE filter = nullptr;
    ASSERT_EQ(io().open_device(app, u"\\wave_c", &filter), STATUS_SUCCESS);
    // With the topology flag the request is addressed to a node of the filter, and the first
    // instance word is the node's number, here 0, where pin properties carry a pin.
    const ULONG set = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    // Two speaker bits for a mono client: the count of bits in the mask has to equal the channel
    // count, so 0x3 is refused and 0x4, a single bit, is taken.
    std::uint32_t mask = 0x3;
    EXPECT_EQ(ks_property(app, filter, core::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CHANNEL_CONFIG, set, {0, 0},
                          &mask, 4, nullptr),
              STATUS_INVALID_PARAMETER);
    mask = 0x4;
    EXPECT_EQ(ks_property(app, filter, core::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CHANNEL_CONFIG, set, {0, 0},
                          &mask, 4, nullptr),
              STATUS_SUCCESS);
    // The mask set through the filter shows up in the page shared with the client, so both sides
    // see the same layout.
    EXPECT_EQ(c.u32(cd::kChannelMask), 0x4u);
    std::uint32_t read_back = 0;
    ULONG returned = 0;
    EXPECT_EQ(ks_property(app, filter, core::KSPROPSETID_Audio, core::KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                          KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, {0, 0}, &read_back, 4, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(read_back, 0x4u);
    EXPECT_EQ(returned, 4u);

    unsigned char proposal[104] = {};
    // Pin 1 is the bridge pin, which has no client format to propose; pin 0, the streaming pin,
    // has one.
    EXPECT_EQ(ks_property(app, filter, core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                          KSPROPERTY_TYPE_GET, {1, 0}, proposal, sizeof proposal, nullptr),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(ks_property(app, filter, core::KSPROPSETID_Pin, core::KSPROPERTY_PIN_PROPOSEDATAFORMAT,
                          KSPROPERTY_TYPE_GET, {0, 0}, proposal, sizeof proposal, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 104u);
    // The proposal carries the extensible tag and fills all 104 bytes, whereas the intersection
    // answers the same format as a plain WAVEFORMATEX. The wave format starts at 64, so the rate,
    // 4 bytes into it, is at 68.
    EXPECT_EQ(core::load_u16(proposal, 64), 0xFFFEu);
    EXPECT_EQ(core::load_u32(proposal, 68), 48000u);
}

// ---- the jack ------------------------------------------------------------------------------------

class JackTest : public DriverTest {
protected:
    NTSTATUS jack(SimProcess& p, HANDLE topology, ULONG pin, unsigned char* value, ULONG bytes, ULONG* returned) {
        return ks_property(p, topology, core::KSPROPSETID_Jack, core::KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET,
                           {pin, 0}, value, bytes, returned);
    }
    // Counts the change events on pin 1 of the capture topology since the host was installed. The
    // count only grows, so a test compares it with the total expected so far.
    int jack_changes() { return host->portcls().generated_events(u"topo_c", core::KSEVENT_PINCAPS_JACKINFOCHANGE, 1); }
};

TEST_F(JackTest, ReadsUnpluggedThenPluggedWithExactlyOneChange) {
    SimProcess& system = process("audio service", false, sim::Token::System);
    HANDLE topology = nullptr;
    ASSERT_EQ(io().open_device(system, u"\\topo_c", &topology), STATUS_SUCCESS);
    unsigned char value[36] = {};
    ULONG returned = 0;
    ASSERT_EQ(jack(system, topology, 1, value, sizeof value, &returned), STATUS_SUCCESS);
    // 36 bytes are the 8-byte header, size and count, and one 28-byte jack description of seven
    // 4-byte fields.
    EXPECT_EQ(returned, 36u);
    EXPECT_EQ(core::load_u32(value, 0), 36u);
    EXPECT_EQ(core::load_u32(value, 4), 1u);
    // Points into value, so each later query refreshes what is read through it and the pointer
    // need not be set again.
    const auto* description = reinterpret_cast<const KSJACK_DESCRIPTION*>(value + 8);
    EXPECT_EQ(description->connection_type, 6);
    EXPECT_EQ(description->geo_location, 14);
    EXPECT_EQ(description->gen_location, 2);
    EXPECT_EQ(description->is_connected, 0);
    EXPECT_EQ(jack_changes(), 0);

    SimProcess& client = process("client");
    Client c = connect(client);
    ASSERT_EQ(jack(system, topology, 1, value, sizeof value, &returned), STATUS_SUCCESS);
    EXPECT_EQ(description->is_connected, 1);
    // connect() makes several requests, yet only one of them may announce the jack: a second event
    // without a change of state would make the system look at the endpoint again for nothing.
    EXPECT_EQ(jack_changes(), 1);
    EXPECT_EQ(c.common[cd::kConnected], 1);

    // Closing the client's handle is all it takes to unplug the jack; there is no separate
    // request. That second change brings the total to 2.
    disconnect(c);
    ASSERT_EQ(jack(system, topology, 1, value, sizeof value, &returned), STATUS_SUCCESS);
    EXPECT_EQ(description->is_connected, 0);
    EXPECT_EQ(jack_changes(), 2);
}

TEST_F(JackTest, SizesAndPinsOfTheDescription) {
    SimProcess& system = process("audio service", false, sim::Token::System);
    HANDLE topology = nullptr;
    ASSERT_EQ(io().open_device(system, u"\\topo_c", &topology), STATUS_SUCCESS);
    unsigned char value[36] = {};
    ULONG returned = 0;
    EXPECT_EQ(jack(system, topology, 0, value, sizeof value, &returned), STATUS_INVALID_PARAMETER);
    // A buffer that is present but too short, 20 of 36 bytes, is an error, while no buffer at all
    // asks for the size and gets it in returned with the overflow status. Pin 0 is refused
    // whatever the buffer, as it has no jack.
    EXPECT_EQ(jack(system, topology, 1, value, 20, &returned), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(jack(system, topology, 1, nullptr, 0, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 36u);
}

}  // namespace
}  // namespace lumaduct::testing
