// The simulated machine's driver part and the program's device I/O to the real driver code: the
// channel found, opened exclusively, controlled; the driver's event among the program's own
// handles; the driver's request answered through the seam; faults; one driver per process.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/channel_testing.h"
#include "platform/sim/sim_machine.h"
#include "platform/sim/win_errors.h"
#include "sim/sim_audio_engine.h"
#include "sim/sim_driver_host.h"

namespace ostrelle::platform::sim {
namespace {

using namespace testing;
using Step = InterfaceLookupError::Step;

// Fixture for tests that each build their own machine as a local. The clock is a member, so it
// outlives every machine a test holds and the machines created one after another in a test share
// it.
class SimDeviceIoTest : public ::testing::Test {
protected:
    base::ManualClock clock;

    // Creates a machine, or records a failure and returns null. The check has to be non-fatal
    // because a function that returns a value cannot use ASSERT, so callers assert on the pointer
    // before using it.
    std::unique_ptr<SimMachine> make(bool driver_installed) {
        SimConfig config;
        config.driver_installed = driver_installed;
        auto made = SimMachine::create(clock, std::move(config));
        EXPECT_TRUE(made) << made.error().chain();
        return made ? std::move(*made) : nullptr;
    }

    // Looks the interface up through the given DeviceIo at the moment of the call, so after a
    // reinstall the path is that of the device then present. A failed lookup is recorded and
    // yields an empty path.
    static std::u16string channel_path(DeviceIo& io) {
        auto found = io.find_interface(kChannelInterface);
        EXPECT_TRUE(found.has_value());
        return found ? *found + channel::kRenderReferencePath : std::u16string();
    }

    // The program's connection, as the engine makes it: common data mapped, event registered.
    struct Connection {
        // Owns the open channel. Resetting it is the close that lets another process open the
        // channel.
        std::unique_ptr<DeviceHandle> device;
        // Points into memory the driver maps into the program and is not owned here. Stays null
        // when the channel could not be opened or its address was not returned.
        std::uint8_t* common = nullptr;
        // Holds both the waitable the program passes to wait_any and the numeric handle the driver
        // is given; the two name one kernel event.
        DeviceEvent event;
    };

    // Opens the channel, fetches the common data, sets format and buffer size, then creates and
    // registers the event. A failure is recorded without ending the test and the Connection comes
    // back partly filled: a failed open leaves everything empty, a failed event creation leaves
    // device and common set. Callers therefore assert on the member they need.
    static Connection connect(DeviceIo& io) {
        Connection c;
        auto device = io.open_exclusive(channel_path(io));
        EXPECT_TRUE(device.has_value());
        if (!device) return c;
        c.device = std::move(*device);
        std::uint64_t address = 0;
        // The driver writes an eight-byte address into the output span. If the request fails,
        // address keeps its initial 0 and common becomes null, which the callers' assertions
        // catch.
        const auto got = io.control(*c.device, channel::IOCTL_GET_COMMON_DATA, words({1}),
                                    std::span(reinterpret_cast<std::uint8_t*>(&address), 8));
        EXPECT_TRUE(got.has_value());
        c.common = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
        // The 48000 passed here, and the 480 of the next request, are the values tests later read
        // back from the common data at kSampleRate and kClientBufferFrames.
        EXPECT_TRUE(io.control(*c.device, channel::IOCTL_SET_FORMAT, words({1, 48000, 16, 1, 2, 0}), {}).has_value());
        EXPECT_TRUE(io.control(*c.device, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 480}), {}).has_value());
        auto event = io.create_event();
        EXPECT_TRUE(event.has_value());
        if (!event) return c;
        c.event = *event;
        // The request is packed: a 4-byte version at offset 0 and the 8-byte handle at offset 4,
        // 12 bytes in all. It is built with memcpy because an ordinary struct of these two fields
        // would normally be padded to 16 bytes with the handle at offset 8.
        std::vector<std::uint8_t> registration(12);
        const std::uint32_t version = 1;
        std::memcpy(registration.data(), &version, 4);
        std::memcpy(registration.data() + 4, &c.event.handle_value, 8);
        EXPECT_TRUE(io.control(*c.device, channel::IOCTL_REGISTER_EVENT, registration, {}).has_value());
        return c;
    }

    // What the driver does to the event it was given: sets the kernel object behind the handle.
    static void driver_sets(SimMachine& machine, const DeviceEvent& event) {
        lumaduct::sim::SimDriverHost& host = *machine.driver().host();
        auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(event.handle_value));
        lumaduct::kplat::Event* kernel_event = host.io().event_of(*machine.driver().device_io().process(), handle);
        ASSERT_NE(kernel_event, nullptr);
        host.kernel().set_event(kernel_event);
        // Gives back the reference the lookup took, and only after the set, so the object stays
        // alive while it is being signalled.
        kernel_event->dereference();
    }
};

TEST_F(SimDeviceIoTest, WithoutTheDriverNothingIsFoundOrOpenedButEventsStillWait) {
    auto machine = make(false);
    ASSERT_TRUE(machine);
    SimDriver& driver = machine->driver();
    EXPECT_FALSE(driver.installed());
    // Without a driver both the host and the audio engine are null, so code that reaches through
    // them has to know that the driver is installed.
    EXPECT_EQ(driver.host(), nullptr);
    EXPECT_EQ(driver.audio_engine(), nullptr);
    EXPECT_FALSE(driver.start_recording().has_value());

    DeviceIo& io = machine->platform().device_io;
    EXPECT_EQ(&io, &driver.device_io());
    const auto found = io.find_interface(kChannelInterface);
    ASSERT_FALSE(found.has_value());
    // An absent device shows up as an enumeration that runs out of items, a different step from a
    // failure of the lookup calls themselves.
    EXPECT_EQ(found.error().step, Step::NoInterface);
    EXPECT_EQ(found.error().error.code, win_error::no_more_items);
    // The path is written by hand because the lookup gave none. Opening has to fail by itself,
    // even for a caller that kept a path from earlier.
    const auto opened = io.open_exclusive(u"\\\\?\\root#media#0000" + std::u16string(channel::kRenderReferencePath));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, win_error::file_not_found);

    auto event = io.create_event();
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(event->event->set().has_value());
    Waitable* handles[] = {event->event.get()};
    // A zero duration polls instead of blocking. The first poll consumes the signal, so the second
    // one times out.
    EXPECT_EQ(machine->platform().sync.wait_any(handles, base::Duration(0)).kind, WaitOutcome::Kind::Signalled);
    EXPECT_EQ(machine->platform().sync.wait_any(handles, base::Duration(0)).kind, WaitOutcome::Kind::TimedOut)
        << "auto-reset";
}

TEST_F(SimDeviceIoTest, TheChannelOpensForOneProcessAtATimeAndIsFreedByClosingTheHandle) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    DeviceIo& program = machine->platform().device_io;
    // A second DeviceIo over the same driver host, sync and faults stands for another process, so
    // both compete for one channel. Declared after the machine, it is destroyed before it.
    SimDeviceIo other(machine->driver().host(), machine->sync(), machine->faults(), "recorder");

    Connection connection = connect(program);
    ASSERT_NE(connection.common, nullptr);
    EXPECT_EQ(load_u32(connection.common, cd::kSampleRate), 48000u);
    EXPECT_EQ(load_u32(connection.common, cd::kClientBufferFrames), 480u);

    const auto busy = other.open_exclusive(channel_path(other));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code, kErrorBusy);
    // The HRESULT form is 0x80070000 combined with the Win32 code: 170 is 0xAA, giving 0x800700AA.
    EXPECT_EQ(busy.error().hresult(), 0x800700AAu);
    EXPECT_EQ(busy.error().text(), "The requested resource is in use. (os error 170)");

    // Differs from the format connect() had accepted only in the third and fifth words, 33 for 16
    // and 4 for 2. The driver's refusal has to come back as a Win32 code with its message.
    const auto refused =
        program.control(*connection.device, channel::IOCTL_SET_FORMAT, words({1, 48000, 33, 1, 4, 0}), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, win_error::invalid_parameter);
    EXPECT_EQ(refused.error().message, "The parameter is incorrect.");

    // Another process's handle is not the program's, even where the driver would accept it.
    const auto interface_path = other.find_interface(kChannelInterface);
    ASSERT_TRUE(interface_path.has_value());
    // The capture path opens while the program still holds the render path, so exclusivity applies
    // to each reference path and not to the whole device.
    auto elsewhere = other.open_exclusive(*interface_path + channel::kCaptureReferencePath);
    ASSERT_TRUE(elsewhere.has_value());
    const auto foreign = program.control(**elsewhere, channel::IOCTL_GET_COMMON_DATA, words({1}), {});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().code, win_error::invalid_handle);

    // Only the device handle is dropped; the registered event is still held. The close of the
    // device alone has to free the channel.
    connection.device.reset();
    EXPECT_TRUE(other.open_exclusive(channel_path(other)).has_value()) << "closing the handle frees the channel";
}

TEST_F(SimDeviceIoTest, TheDriversEventIsOneOfTheProgramsHandlesAndTheLowestSignalledIndexWins) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    Connection connection = connect(machine->platform().device_io);
    ASSERT_TRUE(connection.event.event);
    Sync& sync = machine->platform().sync;
    // Both events are auto-reset and start unsignalled, so one successful wait uses up one set.
    auto pipeline = sync.create_event(false, false);
    auto frame_ready = sync.create_event(false, false);
    ASSERT_TRUE(pipeline && frame_ready);
    // Position in this array is priority: the driver's event comes first and wins over the other
    // two when several are signalled.
    Waitable* handles[] = {connection.event.event.get(), pipeline->get(), frame_ready->get()};

    struct Case {
        const char* name;
        bool driver;
        bool pipeline;
        std::vector<std::size_t> reported;  // by successive waits, until one times out
    };
    // In the third case the first wait reports 0 and consumes only the driver's event, the second
    // finds the pipeline's still set and reports 1, and a third times out.
    const Case cases[] = {
        {"driver alone", true, false, {0}},
        {"pipeline alone", false, true, {1}},
        {"both: the driver first, the pipeline stays signalled", true, true, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pipeline is set before the driver, so when index 0 is reported first it is due to
        // array order and not to which event was set earlier.
        if (c.pipeline) {
            ASSERT_TRUE((*pipeline)->set().has_value());
        }
        if (c.driver) {
            driver_sets(*machine, connection.event);
        }
        for (std::size_t expected : c.reported) {
            const WaitOutcome outcome = sync.wait_any(handles, base::Duration(0));
            ASSERT_EQ(outcome.kind, WaitOutcome::Kind::Signalled);
            EXPECT_EQ(outcome.index, expected);
        }
        // Besides checking that no signal is left over, this guarantees that the next case starts
        // with all handles unsignalled.
        EXPECT_EQ(sync.wait_any(handles, base::Duration(0)).kind, WaitOutcome::Kind::TimedOut);
    }

    // A waiting program wakes when the driver sets the event from another thread.
    std::thread driver_thread([&] { driver_sets(*machine, connection.event); });
    // Waits without a limit. The outcome does not depend on which thread is faster, because an
    // event set before the wait begins stays signalled until a wait consumes it.
    const WaitOutcome woken = sync.wait_any(handles, std::nullopt);
    // Joined before the assertion below, because a fatal failure would leave the function and
    // destroying a joinable thread terminates the process.
    driver_thread.join();
    ASSERT_EQ(woken.kind, WaitOutcome::Kind::Signalled);
    EXPECT_EQ(woken.index, 0u);
}

TEST_F(SimDeviceIoTest, ARecordingApplicationStartsOnceTheProgramAnswersTheDriversRequest) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    DeviceIo& io = machine->platform().device_io;
    Connection connection = connect(io);
    ASSERT_NE(connection.common, nullptr);
    auto stop = machine->platform().sync.create_event(true, false);
    ASSERT_TRUE(stop);

    // The program's side: wait on the driver's event with its own, answer announced requests.
    int answered = 0;
    // The answers come from a second thread because start_recording() occupies the test's own
    // thread until the stream has started or failed.
    std::thread program([&] {
        // The driver's event has the lower index, so a request signalled together with stop is
        // handled before the loop ends.
        Waitable* handles[] = {connection.event.event.get(), stop->get()};
        for (;;) {
            const WaitOutcome outcome = machine->platform().sync.wait_any(handles, std::nullopt);
            if (outcome.kind != WaitOutcome::Kind::Signalled || outcome.index != 0) break;
            // The event by itself does not prove that a request is pending; the flag in the common
            // data does. A wake without the flag goes back to waiting.
            if ((load_u32(connection.common, cd::kRequestFlags) & channel::kRequestPending) != 0) {
                ++answered;
                ASSERT_TRUE(io.control(*connection.device, channel::IOCTL_SIGNAL, words({1, 0}), {}).has_value());
            }
        }
    });
    const auto application = machine->driver().start_recording();
    // Stop is set whether or not recording started, so the program thread ends in both cases.
    ASSERT_TRUE((*stop)->set().has_value());
    program.join();

    // Results are examined only after the join, which also makes the plain int answered safe to
    // read here.
    ASSERT_TRUE(application.has_value()) << application.error().chain();
    EXPECT_EQ(*application, 0u);
    // A lower bound, since the test requires that the driver asked but not how many times.
    EXPECT_GE(answered, 1);
    EXPECT_EQ(load_u32(connection.common, cd::kKsState), 3u) << "the stream runs";
    EXPECT_TRUE(machine->driver().audio_engine()->running());
}

TEST_F(SimDeviceIoTest, EachSystemCallFailsWithTheCodeItWasArmedWith) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    DeviceIo& io = machine->platform().device_io;
    Faults& faults = machine->faults();

    struct LookupCase {
        FaultKey key;
        Step step;
    };
    for (const LookupCase& c : {LookupCase{SimDeviceIo::kDeviceSet, Step::DeviceSet},
                                LookupCase{SimDeviceIo::kInterfaceDetail, Step::Detail}}) {
        SCOPED_TRACE(c.key.operation());
        // Armed for a single call: the lookup after the failed one has to succeed, which also
        // shows that the failure left nothing behind.
        faults.fail_next(c.key, errors::kNotEnoughMemory);
        const auto found = io.find_interface(kChannelInterface);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().step, c.step);
        EXPECT_EQ(found.error().error, describe_system_error(errors::kNotEnoughMemory));
        EXPECT_TRUE(io.find_interface(kChannelInterface).has_value()) << "once only";
    }

    const std::u16string path = channel_path(io);
    faults.fail_next(SimDeviceIo::kOpen, errors::kAccessDenied);
    const auto denied = io.open_exclusive(path);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().code, win_error::access_denied);

    auto device = io.open_exclusive(path);
    ASSERT_TRUE(device.has_value()) << "a refused open holds nothing";
    // This fault stays armed but is narrowed to one control code, spelled as hex text.
    // SET_BUFFER_FRAMES fails with it, while GET_COMMON_DATA on the same handle still works.
    faults.fail_always(SimDeviceIo::kControl.on("0x0022A40C"), errors::kGenFailure);
    const auto failed = io.control(**device, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 480}), {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "A device attached to the system is not functioning. (os error 31)");
    std::uint64_t address = 0;
    EXPECT_TRUE(io.control(**device, channel::IOCTL_GET_COMMON_DATA, words({1}),
                           std::span(reinterpret_cast<std::uint8_t*>(&address), 8))
                    .has_value())
        << "other codes go through";

    faults.fail_next(SimDeviceIo::kCreateEvent, errors::kNoSystemResources);
    const auto no_event = io.create_event();
    ASSERT_FALSE(no_event.has_value());
    EXPECT_EQ(no_event.error().code, errors::kNoSystemResources);
}

TEST_F(SimDeviceIoTest, DroppingTheEventClosesItsHandleAndNothingOutlivesTheMachineUnsafely) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    DeviceIo& io = machine->platform().device_io;
    lumaduct::sim::SimProcess& process = *machine->driver().device_io().process();
    // Counts are compared with this baseline, so the test does not depend on how many handles the
    // process holds already.
    const std::size_t before = process.handles().size();
    {
        auto event = io.create_event();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(process.handles().size(), before + 1);
    }
    EXPECT_EQ(process.handles().size(), before) << "the kernel handle closes with the event";

    // Handles and events released after the machine close nothing and do not crash.
    Connection connection = connect(io);
    ASSERT_TRUE(connection.device);
    // From here on io and process refer to objects that went with the machine and must not be
    // used. The connection is released afterwards on purpose, the reverse of the usual order.
    machine.reset();
    connection.device.reset();
    connection.event.event.reset();

    // The machine gave the process's driver back: a new machine may install it.
    EXPECT_TRUE(make(true));
}

// Removing the driver under a running program: the program's threads still read what the driver
// mapped into it until it drops its handles, its requests fail as on a removed device, and a
// driver installed meanwhile is a device of its own.
TEST_F(SimDeviceIoTest, ARemovedDeviceKeepsTheProgramsViewsUntilItsHandlesAreDropped) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    DeviceIo& io = machine->platform().device_io;
    // Kept through both the removal and the reinstallation, so that the old and the new connection
    // exist side by side.
    Connection old = connect(io);
    ASSERT_NE(old.common, nullptr);
    ASSERT_EQ(load_u32(old.common, cd::kSampleRate), 48000u);

    // Uninstalling does not close the program's handles. Requests on them fail with
    // kDeviceRemoved, while new lookups and opens behave as if no driver had ever been installed.
    machine->driver().uninstall();
    EXPECT_FALSE(machine->driver().installed());
    EXPECT_EQ(load_u32(old.common, cd::kSampleRate), 48000u) << "the view is still mapped";
    const auto removed = io.control(*old.device, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 960}), {});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, errors::kDeviceRemoved);
    const auto found = io.find_interface(kChannelInterface);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().step, Step::NoInterface);
    const auto opened = io.open_exclusive(u"\\\\?\\root#media#0000" + std::u16string(channel::kRenderReferencePath));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, win_error::file_not_found);

    // Installed again while the old handle, event and view are still held.
    ASSERT_TRUE(machine->driver().install().has_value());
    // The same DeviceIo reference serves the new device; only the handles and views obtained from
    // it differ.
    Connection fresh = connect(io);
    ASSERT_NE(fresh.common, nullptr) << "the channel of the new device is free";
    // The new view has its own address, so the old one was neither reused nor overwritten.
    EXPECT_NE(fresh.common, old.common);
    EXPECT_EQ(load_u32(old.common, cd::kSampleRate), 48000u);
    const auto still_removed = io.control(*old.device, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 960}), {});
    ASSERT_FALSE(still_removed.has_value());
    EXPECT_EQ(still_removed.error().code, errors::kDeviceRemoved) << "an old handle is not one of the new device";

    // Dropping the old handle and event closes nothing of the new device's.
    const std::size_t handles = machine->driver().device_io().process()->handles().size();
    old.device.reset();
    old.event.event.reset();
    EXPECT_EQ(machine->driver().device_io().process()->handles().size(), handles);
    // connect() left the buffer at 480, so reading back 960 shows that this request reached the
    // new device after the old handles had gone.
    EXPECT_TRUE(io.control(*fresh.device, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 960}), {}).has_value());
    EXPECT_EQ(load_u32(fresh.common, cd::kClientBufferFrames), 960u);
    driver_sets(*machine, fresh.event);
    Waitable* waits[] = {fresh.event.event.get()};
    EXPECT_EQ(machine->platform().sync.wait_any(waits, base::Duration(0)).kind, WaitOutcome::Kind::Signalled);
}

TEST_F(SimDeviceIoTest, TheDriversCleanupOfAHandleHeldAcrossRemovalRunsWhenTheProgramClosesIt) {
    auto machine = make(true);
    ASSERT_TRUE(machine);
    DeviceIo& io = machine->platform().device_io;
    Connection held = connect(io);
    ASSERT_NE(held.common, nullptr);
    // Kept as a raw pointer so that it can be compared after the removal: the process must be the
    // same object, not a replacement, as long as the program holds a handle.
    lumaduct::sim::SimProcess* program = machine->driver().device_io().process();
    ASSERT_NE(program, nullptr);
    const std::size_t views = program->view_count();
    ASSERT_GT(views, 0u) << "the driver mapped the channel into the program";

    machine->driver().uninstall();
    const auto removed = io.control(*held.device, channel::IOCTL_SET_BUFFER_FRAMES, words({1, 960}), {});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, errors::kDeviceRemoved);
    ASSERT_EQ(machine->driver().device_io().process(), program) << "the program's process still holds the handle";
    EXPECT_EQ(program->view_count(), views) << "no cleanup yet: the handle is open";
    EXPECT_EQ(load_u32(held.common, cd::kSampleRate), 48000u);

    // Views go in two steps. Closing the device lowers the count, and dropping the event as well
    // brings it to zero.
    held.device.reset();
    EXPECT_LT(program->view_count(), views) << "the driver's cleanup released the program's views at the close";
    held.event.event.reset();
    EXPECT_EQ(program->view_count(), 0u);
    ASSERT_TRUE(machine->driver().install().has_value()) << "and the driver comes again";
    EXPECT_TRUE(connect(io).common != nullptr);
}

TEST_F(SimDeviceIoTest, OneMachineAtATimeHoldsTheDriver) {
    auto first = make(true);
    ASSERT_TRUE(first);
    // Built here and not through make(), which would record the expected refusal as a test
    // failure.
    SimConfig config;
    config.driver_installed = true;
    // The config is copied, not moved, because it is used again for the attempt below.
    const auto second = SimMachine::create(clock, config);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().chain().find("already installed"), std::string::npos) << second.error().chain();
    EXPECT_TRUE(make(false)) << "machines without the driver are not limited";
    // The first machine has to go before the bare host is made, so that the next refusal is caused
    // by that host alone.
    first.reset();

    // A host made outside any machine holds the kernel too.
    {
        // Lives only in this block. Its destruction at the brace releases the kernel, and the
        // machine made afterwards can install the driver again.
        lumaduct::sim::SimDriverHost bare(clock);
        EXPECT_FALSE(SimMachine::create(clock, config).has_value());
    }
    EXPECT_TRUE(make(true));
}

}  // namespace
}  // namespace ostrelle::platform::sim
