import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HotkeySettings, InputDeviceInfo, RuntimeCapabilities, StateSnapshot, VirtualMicOutputLevel } from "../../src/bridge";
import { defaultWorld } from "../../src/bridge/mock/world";
import { GateSliders } from "../../src/pages/main/gate";
import { OutputLevel, levelText, optimisticLevel } from "../../src/pages/main/output-level";
import { SettingsModel, type SettingsProgram } from "../../src/pages/main/settings";
import { ShortcutCard } from "../../src/pages/main/shortcut";
import { INITIAL_MAIN_STATE, MainStore, type MainProgram } from "../../src/pages/main/store";
import { deferred, settle, type Deferred } from "./support";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

const snapshot = (patch: Partial<StateSnapshot> = {}): StateSnapshot => ({
  muted: false,
  nc_enabled: true,
  vad_enabled: false,
  vad_gate_enabled: true,
  vad_gate_threshold: 0.4,
  vad_gate_release_ms: 300,
  selected_device: "default",
  driver_installed: true,
  audio_engine_status: { state: "ready" },
  microphone_access: "granted",
  ...patch,
});

/** A program whose getters answer only when the test says so. */
function scriptedMain() {
  const states: Array<Deferred<StateSnapshot>> = [];
  const deviceLists: Array<Deferred<InputDeviceInfo[]>> = [];
  const demand: boolean[] = [];
  const program: MainProgram = {
    getState: () => {
      const d = deferred<StateSnapshot>();
      states.push(d);
      return d.promise;
    },
    getDevices: () => {
      const d = deferred<InputDeviceInfo[]>();
      deviceLists.push(d);
      return d.promise;
    },
    capabilities: () => Promise.resolve(defaultWorld().capabilities as RuntimeCapabilities),
    setVisualizationConsumer: (_c, on) => {
      demand.push(on);
      return Promise.resolve(null);
    },
  };
  return { program, states, deviceLists, demand };
}

describe("main page state: newer events win over older snapshots", () => {
  it.each<[string, (s: MainStore) => void, Partial<typeof INITIAL_MAIN_STATE>]>([
    ["mute", (s) => s.assign("muted", true), { muted: true }],
    ["noise suppression", (s) => s.assign("ncEnabled", false), { ncEnabled: false }],
    ["voice gate", (s) => s.assign("vadGateEnabled", false), { vadGateEnabled: false }],
    ["microphone access", (s) => s.assign("microphoneAccess", "denied"), { microphoneAccess: "denied" }],
    ["selected device", (s) => s.assign("selectedDevice", "usb"), { selectedDevice: "usb" }],
    ["engine status", (s) => s.assign("audioEngineStatus", { state: "driver_busy" }), { audioEngineStatus: { state: "driver_busy" } }],
    ["driver installed", (s) => s.assign("driverInstalled", true), { driverInstalled: true }],
  ])("an event for %s during the initial load is kept", async (_name, event, expected) => {
    const m = scriptedMain();
    const store = new MainStore(m.program);
    const load = store.initialLoad();
    event(store);
    await settle();
    m.states[0]!.resolve(snapshot({ selected_device: "default", driver_installed: false }));
    m.deviceLists[0]!.resolve([{ id: "usb", name: "USB", is_default: true }]);
    await load;
    expect(store.state).toMatchObject({ initialized: true, ...expected });
  });

  it("applies the snapshot where no event came", async () => {
    const m = scriptedMain();
    const store = new MainStore(m.program);
    const load = store.initialLoad();
    await settle();
    m.states[0]!.resolve(snapshot({ muted: true, microphone_access: "denied", selected_device: "usb" }));
    m.deviceLists[0]!.resolve([]);
    await load;
    expect(store.state).toMatchObject({ muted: true, microphoneAccess: "denied", selectedDevice: "usb", vadGateThreshold: 0.4 });
  });

  it.each<[string, (s: MainStore) => Promise<unknown>]>([
    ["device refresh", (s) => s.deviceRefresh()],
    ["Refresh Status", (s) => s.driverRefresh()],
  ])("a %s answered before \"driver installed\" arrived keeps the driver installed", async (_name, refresh) => {
    const m = scriptedMain();
    const store = new MainStore(m.program);
    store.set({ driverInstalled: false });
    const pending = refresh(store);
    await settle();
    store.assign("driverInstalled", true);
    m.states[0]!.resolve(snapshot({ driver_installed: false }));
    m.deviceLists[0]?.resolve([]);
    await pending;
    expect(store.state.driverInstalled).toBe(true);
  });

  it("drops a device refresh that a newer one overtook", async () => {
    const m = scriptedMain();
    const store = new MainStore(m.program);
    const older = store.deviceRefresh();
    const newer = store.deviceRefresh();
    await settle();
    m.states[1]!.resolve(snapshot({ selected_device: "new" }));
    m.deviceLists[1]!.resolve([{ id: "new", name: "New", is_default: false }]);
    await newer;
    m.states[0]!.resolve(snapshot({ selected_device: "old" }));
    m.deviceLists[0]!.resolve([{ id: "old", name: "Old", is_default: false }]);
    await older;
    expect(store.state.selectedDevice).toBe("new");
    expect(store.state.devices.map((d) => d.id)).toEqual(["new"]);
  });

  it("keeps retrying a failing load and runs one load at a time", async () => {
    const m = scriptedMain();
    const store = new MainStore(m.program);
    const first = store.initialLoad();
    expect(store.initialLoad()).toBe(first);
    await settle();
    for (let i = 0; i < 20; i += 1) {
      m.states.at(-1)!.reject("engine starting");
      m.deviceLists.at(-1)!.resolve([]);
      await vi.advanceTimersByTimeAsync(100);
    }
    m.states.at(-1)!.resolve(snapshot());
    m.deviceLists.at(-1)!.resolve([]);
    await first;
    expect(store.state.initialized).toBe(true);
    expect(m.states).toHaveLength(21);
  });

  it("spectrum demand: on only while ready, visible and home; leaving clears the metrics", () => {
    const m = scriptedMain();
    const store = new MainStore(m.program);
    store.setPageReady();
    store.setVisible(true);
    store.takeMetrics({ inUse: true } as never);
    expect(store.state.noiseMetrics).not.toBeNull();
    store.showView("settings");
    expect(store.state.noiseMetrics).toBeNull();
    store.takeMetrics({ inUse: true } as never);
    expect(store.state.noiseMetrics).toBeNull();
    store.showView("home");
    store.forgetDemand();
    store.evaluateDemand();
    expect(m.demand).toEqual([false, true, false, true, true]);
  });
});

describe("debounced writes", () => {
  it("voice gate: moves within 150 ms send one save with the last values", async () => {
    const store = new MainStore(scriptedMain().program);
    store.set({ initialized: true, vadGateEnabled: true, driverInstalled: true });
    const saves: Array<[boolean, number, number]> = [];
    const gate = new GateSliders(store, (...a) => {
      saves.push(a);
      return Promise.resolve(null);
    });
    gate.moveThreshold(30);
    await vi.advanceTimersByTimeAsync(100);
    gate.moveRelease(450);
    await vi.advanceTimersByTimeAsync(149);
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toEqual([[true, 0.3, 450]]);
    gate.moveThreshold(60);
    gate.cancel();
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toHaveLength(1);
  });

  it("voice gate: sliders do nothing while the gate is off", async () => {
    const store = new MainStore(scriptedMain().program);
    store.set({ initialized: true, vadGateEnabled: false });
    const saves: unknown[] = [];
    new GateSliders(store, (...a) => {
      saves.push(a);
      return Promise.resolve(null);
    }).moveThreshold(30);
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toEqual([]);
    expect(store.state.vadGateThreshold).toBe(0.5);
  });

  it("output level: one write 75 ms after the slider rests; only the latest reply is shown", async () => {
    const writes: Array<{ percent: number; reply: Deferred<VirtualMicOutputLevel> }> = [];
    const shown: Array<VirtualMicOutputLevel | null> = [];
    const level = new OutputLevel(
      {
        get: () => Promise.resolve({ percent: 90, decibels: -0.9 }),
        set: (percent) => {
          const reply = deferred<VirtualMicOutputLevel>();
          writes.push({ percent, reply });
          return reply.promise;
        },
        failed: () => undefined,
      },
      (l) => shown.push(l),
    );
    for (const v of [110, 120, 130]) {
      level.move(v);
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(25);
    expect(writes.map((w) => w.percent)).toEqual([130]);
    level.move(150);
    await vi.advanceTimersByTimeAsync(75);
    writes[1]!.reply.resolve({ percent: 150, decibels: 3.5 });
    writes[0]!.reply.resolve({ percent: 130, decibels: 2.3 });
    await settle();
    expect(shown.at(-1)).toEqual({ percent: 150, decibels: 3.5 });
  });

  it("output level: the reply to an earlier write does not move the slider during a drag", async () => {
    const writes: Array<Deferred<VirtualMicOutputLevel>> = [];
    const shown: Array<VirtualMicOutputLevel | null> = [];
    const level = new OutputLevel(
      {
        get: () => Promise.resolve({ percent: 90, decibels: -0.9 }),
        set: () => {
          const reply = deferred<VirtualMicOutputLevel>();
          writes.push(reply);
          return reply.promise;
        },
        failed: () => undefined,
      },
      (l) => shown.push(l),
    );
    level.move(130);
    await vi.advanceTimersByTimeAsync(75);
    level.move(160);
    writes[0]!.resolve({ percent: 130, decibels: 2.3 });
    await settle();
    expect(shown.at(-1)?.percent).toBe(160);
    await vi.advanceTimersByTimeAsync(75);
    writes[1]!.resolve({ percent: 160, decibels: 4.1 });
    await settle();
    expect(shown.at(-1)).toEqual({ percent: 160, decibels: 4.1 });
  });

  it("output level: a failed latest write restores the program's level", async () => {
    const failed = vi.fn();
    const shown: Array<VirtualMicOutputLevel | null> = [];
    const level = new OutputLevel(
      { get: () => Promise.resolve({ percent: 90, decibels: -0.9 }), set: () => Promise.reject("endpoint gone"), failed },
      (l) => shown.push(l),
    );
    level.move(140);
    expect(shown.at(-1)?.percent).toBe(140);
    await vi.advanceTimersByTimeAsync(75);
    await settle();
    expect(failed).toHaveBeenCalledTimes(1);
    expect(shown.at(-1)).toEqual({ percent: 90, decibels: -0.9 });
  });

  it.each([
    [null, "—"],
    [optimisticLevel(100), "100%"],
    [optimisticLevel(0), "0%"],
    [{ percent: 99.6, decibels: 0 }, "100%"],
    [{ percent: 250, decibels: 8 }, "200%+"],
  ])("output level %j reads %s", (l, text) => {
    expect(levelText(l)).toBe(text);
  });

  it("release delay: the slider saves the whole record 250 ms after it rests", async () => {
    const saved: HotkeySettings[] = [];
    const settings = defaultWorld().hotkey;
    const card = new ShortcutCard(
      {
        setHotkey: (s) => {
          saved.push(s);
          return Promise.resolve(null);
        },
        validateHotkeyBinding: () => Promise.resolve(null),
      },
      settings,
      () => undefined,
    );
    card.moveDelay(200);
    await vi.advanceTimersByTimeAsync(200);
    card.moveDelay(320);
    await vi.advanceTimersByTimeAsync(249);
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved).toEqual([{ ...settings, release_delay_ms: 320 }]);
  });
});

describe("settings load", () => {
  function program(fail: Partial<Record<keyof SettingsProgram, string>>): SettingsProgram {
    const answer = <T>(name: keyof SettingsProgram, value: T) => () => (fail[name] ? Promise.reject(fail[name]) : Promise.resolve(value));
    return {
      getConfig: answer("getConfig", defaultWorld().hotkey),
      getStartOnBoot: answer("getStartOnBoot", "enabled" as const),
      getStartMinimized: answer("getStartMinimized", true),
      getWidgetEnabled: answer("getWidgetEnabled", false),
      getThemePreference: answer("getThemePreference", "light" as const),
      setStartOnBoot: (on: boolean) => Promise.resolve(on ? ("enabled" as const) : ("not_registered" as const)),
      setStartMinimized: () => Promise.resolve(null),
      setThemePreference: () => Promise.resolve(null),
      setWidgetEnabled: () => Promise.resolve(null),
      openLoginItemsSettings: () => Promise.resolve(null),
    } as unknown as SettingsProgram;
  }

  it("one failed getter keeps every other reply", async () => {
    const model = new SettingsModel(program({ getWidgetEnabled: "no store" }));
    await model.load();
    expect(model.state).toMatchObject({ startOnBoot: "enabled", startMinimized: true, widgetEnabled: true, theme: "light", hotkeyError: null });
    expect(model.state.hotkey).toEqual(defaultWorld().hotkey);
  });

  it("a failed get_config leaves the shortcut unread with its reason until a retry reads it", async () => {
    const fails: Partial<Record<keyof SettingsProgram, string>> = { getConfig: "config.toml is locked" };
    const model = new SettingsModel(program(fails));
    await model.load();
    expect(model.state).toMatchObject({ hotkey: null, hotkeyError: "config.toml is locked", theme: "light" });
    delete fails.getConfig;
    await model.retryHotkey();
    expect(model.state).toMatchObject({ hotkey: defaultWorld().hotkey, hotkeyError: null });
  });

  it("switching start on boot off also switches start minimized off", async () => {
    const model = new SettingsModel(program({}));
    await model.load();
    await model.setStartOnBoot(false);
    expect(model.state).toMatchObject({ startOnBoot: "not_registered", startMinimized: false });
  });
});
