/*
 * Probes shortcuts for availability on a simulated machine and compares each answer, turned into
 * JSON text, with the expected kind and message. The fixture listens to test registrations, so the
 * tests can tell an answer given beforehand from one that needed the system. Injected failures and
 * a hotkey held by another program supply the system's refusals. The last tests hold or break a
 * probe in the middle of its registration to show that probes exclude each other and that the lock
 * is released again.
 */
#include "hotkey/policy/availability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "hotkey/sim_desktop.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::hotkey {
namespace {

using namespace testing;
using platform::sim::SimInput;
namespace errors = platform::sim::errors;
using namespace std::chrono_literals;

// The messages are spelled out here in full and compared exactly, so a change of wording in the
// policy has to be repeated in these constants.
const std::string kSingleCharacter = "Single-character shortcuts can activate while typing.";
const std::string kOtherApps = "Other apps use this shortcut too.";
const std::string kAltGr = "Ctrl + Alt can interfere with AltGr input on some international keyboard layouts.";
const std::string kPrintScreen = "Print Screen may continue to activate the Windows screenshot tool.";
const std::string kInvalid = "That key can't be used as a shortcut on this platform.";
const std::string kRegistered =
    "This shortcut is already registered by Windows or another application. Ostrelle may still receive it, but both "
    "actions could run.";
const std::string kUnavailable = "Windows could not verify whether this shortcut is available. You can still save it.";

std::string form(const HotkeyConflict& c) {
    return to_json(c).dump();
}

// Each comparison goes through std::string because comparing two const char pointers would compare
// addresses. A kind that matches none of the five names ends up as Unavailable.
std::string expect(const char* kind, const std::string& message = "") {
    return form(HotkeyConflict{kind == std::string("none") ? HotkeyConflictKind::None
                               : kind == std::string("invalid")    ? HotkeyConflictKind::Invalid
                               : kind == std::string("registered") ? HotkeyConflictKind::Registered
                               : kind == std::string("potential")  ? HotkeyConflictKind::Potential
                               : kind == std::string("reserved")   ? HotkeyConflictKind::Reserved
                                                                   : HotkeyConflictKind::Unavailable,
                               message});
}

// The reference to the input is initialized from the machine, so the machine has to stay declared
// before it.
class AvailabilityProbe : public ::testing::Test {
protected:
    std::unique_ptr<platform::sim::SimMachine> machine = make_machine();
    SimInput& input = machine->input();
    std::atomic<int> registrations{0};

    void SetUp() override {
        // The callback sees each test registration as it is made and checks that it uses the
        // probe's own id. Tests that install another callback replace this one, and the counter
        // then stands still.
        input.on_register_hotkey([this](std::int32_t id) {
            EXPECT_EQ(id, kProbeHotkeyId);
            ++registrations;
        });
    }

    std::string probe(HotkeyBinding b) { return form(probe_hotkey_availability(machine->platform().input, std::move(b))); }
};

// The warnings depend on the exact modifiers: Ctrl+C is shared with other apps, but Ctrl+Shift+C
// and Ctrl+Meta+C are not. Meta alone does not lift the single-character warning from KeyQ, while
// Shift does. Ctrl+Alt+PrintScreen gets the Print Screen text and not the AltGr one, so that check
// comes first. Key names are case-sensitive, which makes "f12" invalid instead of reserved.
TEST_F(AvailabilityProbe, Answers) {
    const HotkeyModifiers meta{false, false, false, true};
    const HotkeyModifiers ctrl_meta{true, false, false, true};
    const struct {
        HotkeyBinding binding;
        std::string expected;
    } cases[] = {
        {HotkeyBinding{MouseTrigger{MouseButton::X1}, kCtrl}, expect("none")},
        {binding("NumpadEqual"), expect("invalid", kInvalid)},
        {binding("IntlBackslash"), expect("invalid", kInvalid)},
        {binding("f12"), expect("invalid", kInvalid)},
        {binding("NumLock"), expect("invalid", kInvalid)},  // the layout has no virtual key for it
        {binding("KeyC", kCtrl), expect("potential", kOtherApps)},
        {binding("KeyD", kCtrl), expect("none")},
        {binding("KeyC", kCtrlShift), expect("none")},
        {binding("KeyC", ctrl_meta), expect("none")},
        {binding("KeyQ"), expect("potential", kSingleCharacter)},
        {binding("KeyQ", meta), expect("potential", kSingleCharacter)},
        {binding("Digit5"), expect("potential", kSingleCharacter)},
        {binding("KeyQ", kShift), expect("none")},
        {binding("F9"), expect("none")},
        {binding("Numpad1"), expect("none")},
        {binding("Space"), expect("none")},
        {binding("PrintScreen", kCtrlAlt), expect("potential", kPrintScreen)},
        {binding("KeyK", kCtrlAlt), expect("potential", kAltGr)},
    };
    for (const auto& c : cases) EXPECT_EQ(probe(c.binding), c.expected) << debug_form(c.binding);
    EXPECT_TRUE(input.registered_hotkeys().empty()) << "every test registration is removed";
}

TEST_F(AvailabilityProbe, F12IsReservedBeforeAnythingIsRegistered) {
    // Ctrl+Alt is included because it would earn other keys the AltGr warning; for F12 the
    // reserved answer takes precedence.
    for (HotkeyModifiers m : {kNoModifiers, kCtrl, kCtrlAlt}) {
        EXPECT_EQ(probe(binding("F12", m)),
                  expect("reserved", "F12 is reserved by Windows debuggers and cannot be used."));
    }
    EXPECT_EQ(registrations.load(), 0);
}

TEST_F(AvailabilityProbe, WhatWindowsSaysToTheTestRegistration) {
    // The other program holds Ctrl+Shift+F9. The modifiers are part of what is held, so Ctrl+F9
    // below is still free.
    input.hold_hotkey_elsewhere(platform::hotkey_modifier::control | platform::hotkey_modifier::shift, platform::vk::f9);
    EXPECT_EQ(probe(binding("F9", kCtrlShift)), expect("registered", kRegistered));
    EXPECT_EQ(probe(binding("F9", kCtrl)), expect("none"));

    // A refusal for any reason other than an existing registration says nothing about the
    // shortcut, so the answer is "unavailable" and not "registered".
    machine->faults().fail_next(SimInput::kRegisterHotkey, errors::kAccessDenied);
    EXPECT_EQ(probe(binding("F9", kCtrl)), expect("unavailable", kUnavailable));

    // A refusal without a reason counts as acceptance: the warnings still apply.
    machine->faults().fail_next(SimInput::kRegisterHotkey, 0);
    EXPECT_EQ(probe(binding("KeyQ")), expect("potential", kSingleCharacter));

    // F9 is accepted elsewhere in this test; without a virtual key for its scan code it cannot be
    // registered at all and becomes invalid.
    machine->faults().fail_next(SimInput::kMapScanCode, errors::kInvalidParameter);
    EXPECT_EQ(probe(binding("F9")), expect("invalid", kInvalid));
    EXPECT_EQ(input.registered_hotkeys().size(), 1u) << "only the other program's hotkey is left";
}

TEST_F(AvailabilityProbe, UsesTheCallingThreadsLayoutNotTheForegroundOnes) {
    input.set_foreground_layout(platform::sim::SimKeyboardLayout::us().with(0x43, 0));
    EXPECT_EQ(probe(binding("F9")), expect("none"));
}

// Each probe holds its registration only inside the probe lock: two probes at once see neither
// the other's registration.
TEST_F(AvailabilityProbe, ConcurrentProbesRunOneAfterTheOther) {
    std::promise<void> first_registered;
    std::promise<void> release_first;
    auto release = release_first.get_future().share();
    std::atomic<int> calls{0};
    // The callback runs inside the first probe's registration, so blocking it there keeps that
    // probe's lock held for as long as the test wants. Later calls pass straight through.
    input.on_register_hotkey([&](std::int32_t) {
        if (calls++ == 0) {
            first_registered.set_value();
            release.wait();
        }
    });
    // The async policy is required: a deferred task would not start until get(), and the wait for
    // the first registration would never end.
    auto first = std::async(std::launch::async, [&] { return probe(binding("F9", kCtrlShift)); });
    first_registered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return probe(binding("F9", kCtrlShift)); });
    // The second probe waits for the lock while the first holds its registration.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    // The count shows that the second probe has not even tried to register, so it is stopped by
    // the lock and not by a refusal.
    EXPECT_EQ(calls.load(), 1);
    release_first.set_value();
    EXPECT_EQ(first.get(), expect("none"));
    EXPECT_EQ(second.get(), expect("none"));
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(input.registered_hotkeys().empty());
}

TEST_F(AvailabilityProbe, AProbeThatEndsAbnormallyDoesNotBlockTheNext) {
    input.on_register_hotkey([](std::int32_t) { throw std::runtime_error("the registration call blew up"); });
    EXPECT_THROW(probe(binding("F9", kCtrl)), std::runtime_error);
    input.on_register_hotkey({});
    // The next probe runs on a thread of its own with a time limit, so a lock left behind by the
    // exception shows up as a missed limit.
    auto next = std::async(std::launch::async, [&] { return probe(binding("F10", kCtrl)); });
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), expect("none"));
}

}  // namespace
}  // namespace ostrelle::hotkey
