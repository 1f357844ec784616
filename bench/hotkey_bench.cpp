// Costs on the shortcut's hot paths: a hook procedure per key event (it runs inside the system's
// input path for every event of the desktop), a poller cycle (every 5 ms while a keyboard shortcut
// is bound) and a state-machine step.
#include <benchmark/benchmark.h>

#include <chrono>

#include "hotkey/hook/hook_procedures.h"
#include "hotkey/hook/keyboard_poller.h"
#include "hotkey/machine/hotkey_machine.h"

namespace {

using namespace ostrelle;
using namespace ostrelle::hotkey;

HotkeySettings f9_settings(bool suppress) {
    HotkeySettings s;
    s.enabled = true;
    s.binding = HotkeyBinding{KeyboardTrigger{"F9"}, {}};
    s.suppress_input = suppress;
    return s;
}

platform::KeyboardHookEvent key(std::uint32_t scan, std::uint32_t vk, bool up) {
    return {up ? platform::input_message::key_up : platform::input_message::key_down, vk, scan,
            up ? platform::key_flag::up : 0u, 0};
}

// A desktop that answers at once: the poller's own cost, without a simulation's locks.
class FixedInput final : public platform::Input {
public:
    platform::ModuleHandle module_handle() override { return 1; }
    platform::SystemResult<platform::HookHandle> install_keyboard_hook(platform::KeyboardHookProc,
                                                                       platform::ModuleHandle) override {
        return 1;
    }
    platform::SystemResult<platform::HookHandle> install_mouse_hook(platform::MouseHookProc,
                                                                    platform::ModuleHandle) override {
        return 2;
    }
    platform::SystemStatus remove_hook(platform::HookHandle) override { return {}; }
    void message_loop() override {}
    std::uint16_t async_key_state(std::uint32_t vk) override {
        return vk == platform::vk::f9 && f9_down ? platform::key_state_down : 0;
    }
    platform::WindowHandle foreground_window() override { return 0x10010; }
    std::uint32_t window_thread_id(platform::WindowHandle) override { return 7001; }
    platform::KeyboardLayout keyboard_layout(std::uint32_t) override { return 0x04090409; }
    std::uint32_t scan_code_to_vk(std::uint32_t, platform::KeyboardLayout) override { return platform::vk::f9; }
    std::uint32_t scan_code_to_vk(std::uint32_t) override { return platform::vk::f9; }
    platform::SystemStatus register_hotkey(std::int32_t, std::uint32_t, std::uint32_t) override { return {}; }
    platform::SystemStatus unregister_hotkey(std::int32_t) override { return {}; }

    bool f9_down = false;
};

// A key the shortcut does not care about: marks, no report, pass.
void BM_KeyboardHookOtherKey(benchmark::State& state) {
    auto [tx, rx] = base::unbounded<HotkeyRuntimeCommand>();
    FixedInput input;
    HookThreadState hook{tx, HotkeySharedState{}, &input, 0, std::nullopt, std::nullopt, std::nullopt};
    publish_hotkey_binding(hook.shared, f9_settings(state.range(0) != 0));
    bool up = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard_hook_step(hook, key(0x1E, 'A', up)));
        up = !up;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyboardHookOtherKey)->ArgName("suppress")->Arg(0)->Arg(1);

// The bound key with suppression: marked and swallowed.
void BM_KeyboardHookSwallowedKey(benchmark::State& state) {
    auto [tx, rx] = base::unbounded<HotkeyRuntimeCommand>();
    FixedInput input;
    HookThreadState hook{tx, HotkeySharedState{}, &input, 0, std::nullopt, std::nullopt, std::nullopt};
    publish_hotkey_binding(hook.shared, f9_settings(true));
    bool up = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard_hook_step(hook, key(0x43, platform::vk::f9, up)));
        up = !up;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyboardHookSwallowedKey);

// While capturing every key is reported: a name lookup and a send per event.
void BM_KeyboardHookReportingKey(benchmark::State& state) {
    auto [tx, rx] = base::unbounded<HotkeyRuntimeCommand>();
    FixedInput input;
    HookThreadState hook{tx, HotkeySharedState{}, &input, 0, std::nullopt, std::nullopt, std::nullopt};
    hook.shared.capture_active->store(true);
    bool up = false;
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(keyboard_hook_step(hook, key(0x1E, 'A', up)));
        up = !up;
        if (++n % 256 == 0) {
            while (rx.try_recv()) {
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyboardHookReportingKey);

// One cycle with the shortcut bound and unchanged (the common case), and with it changing every
// cycle (a report each time).
void BM_PollerCycle(benchmark::State& state) {
    auto [tx, rx] = base::unbounded<HotkeyRuntimeCommand>();
    FixedInput input;
    HotkeySharedState shared;
    publish_hotkey_binding(shared, f9_settings(false));
    KeyboardPoller poller(tx, shared, input);
    const bool toggling = state.range(0) != 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        if (toggling) input.f9_down = !input.f9_down;
        benchmark::DoNotOptimize(poller.cycle());
        if (++n % 256 == 0) {
            while (rx.try_recv()) {
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollerCycle)->ArgName("changing")->Arg(0)->Arg(1);

void BM_MachineStep(benchmark::State& state) {
    HotkeySettings settings = f9_settings(false);
    settings.mode = HotkeyMode::PushToTalk;
    HotkeyMachine machine(settings);
    const HotkeyInputEvent events[] = {
        {KeyboardTrigger{"ControlLeft"}, std::nullopt, false},
        {KeyboardTrigger{"F9"}, HotkeyModifiers{}, false},
        {KeyboardTrigger{"F9"}, HotkeyModifiers{}, true},
        {KeyboardTrigger{"ControlLeft"}, std::nullopt, true},
    };
    auto now = base::TimePoint{} + std::chrono::hours(1);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(machine.hotkey_machine_step(events[i], now));
        i = (i + 1) % 4;
        now += std::chrono::milliseconds(1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MachineStep);

}  // namespace

BENCHMARK_MAIN();
