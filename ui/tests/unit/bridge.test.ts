import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defaultWorld } from "../../src/bridge/mock/world";
import { installFakeTransport, type FakeTransport } from "./fake-transport";

// The bridge keeps one connection per page; each test gets fresh modules and a fresh program.
let fake: FakeTransport;
let bridge: typeof import("../../src/bridge");

beforeEach(async () => {
  vi.resetModules();
  fake = installFakeTransport();
  bridge = await import("../../src/bridge");
});

afterEach(() => {
  vi.useRealTimers();
  globalThis.__OSTRELLE_TRANSPORT__ = undefined;
});

describe("rejection to text", () => {
  const cases: Array<[string, unknown, string]> = [
    ["update issue gives its message", { code: "network", message: "Couldn't reach the update service.", retryable: true }, "Couldn't reach the update service."],
    ["coded string unchanged", "DriverMissing: Virtual microphone driver is not installed", "DriverMissing: Virtual microphone driver is not installed"],
    ["error object gives its message", new Error("boom"), "boom"],
    ["object missing retryable is not an issue", { code: "x", message: "m" }, "[object Object]"],
    ["number in its string form", 42, "42"],
    ["null in its string form", null, "null"],
  ];
  it.each(cases)("%s", async (_name, reason, text) => {
    expect(bridge.errorText(reason)).toBe(text);
  });
});

describe("commands", () => {
  it("sends the argument keys the program reads and returns the checked reply", async () => {
    fake.answers.set("set_vad_gate", () => null);
    fake.answers.set("get_devices", () => [{ id: "a", name: "Mic A", is_default: true }]);
    await bridge.commands.setVadGate(true, 0.4, 300);
    expect(fake.calls[0]).toEqual({ command: "set_vad_gate", args: { enabled: true, threshold: 0.4, releaseMs: 300 } });
    await expect(bridge.commands.getDevices()).resolves.toEqual([{ id: "a", name: "Mic A", is_default: true }]);
  });

  it("fails a call whose reply has the wrong shape", async () => {
    fake.answers.set("get_devices", () => [{ id: "a", name: 7, is_default: true }]);
    fake.answers.set("get_start_minimized", () => "yes");
    await expect(bridge.commands.getDevices()).rejects.toThrow(/Unexpected reply to get_devices: expected text at \[0\]\.name/);
    await expect(bridge.commands.getStartMinimized()).rejects.toThrow(/get_start_minimized/);
  });

  it("passes the program's rejection through unchanged", async () => {
    const issue = { code: "busy", message: "An update is already running.", retryable: false };
    fake.answers.set("install_update_action", () => {
      throw issue;
    });
    await expect(bridge.commands.installUpdateAction("install", "3.4.0")).rejects.toBe(issue);
  });
});

describe("lost connection", () => {
  it("rejects pending and later calls with one text, logged once", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const pending = [bridge.commands.getState(), bridge.commands.getDevices()];
    await Promise.resolve();
    await Promise.resolve();
    fake.dropConnection("socket closed");
    fake.dropConnection("socket closed again");
    for (const p of pending) await expect(p).rejects.toBe(bridge.CONNECTION_LOST);
    await expect(bridge.commands.getConfig()).rejects.toBe("Connection to Ostrelle was lost");
    expect(error).toHaveBeenCalledTimes(1);
  });
});

describe("events", () => {
  it("delivers good payloads and ignores a malformed one with a warning", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const heard: boolean[] = [];
    await bridge.listen("mute-changed", (muted) => heard.push(muted));
    fake.emit("mute-changed", true);
    fake.emit("mute-changed", "yes");
    fake.emit("mute-changed", false);
    expect(heard).toEqual([true, false]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]![0])).toContain("mute-changed");
  });

  it("checks nested records: a metrics payload with a text level is dropped", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const heard: unknown[] = [];
    await bridge.listen("audio-engine-status-changed", (s) => heard.push(s.state));
    fake.emit("audio-engine-status-changed", { state: "driver_busy" });
    fake.emit("audio-engine-status-changed", { state: "on fire" });
    expect(heard).toEqual(["driver_busy"]);
  });
});

describe("runtime-capabilities loader", () => {
  const capabilities = defaultWorld().capabilities;

  async function loaderFailing(failures: number) {
    vi.useFakeTimers();
    let attempts = 0;
    fake.answers.set("get_runtime_capabilities", () => {
      attempts += 1;
      if (attempts <= failures) throw `not ready ${attempts}`;
      return capabilities;
    });
    const { waitForCapabilities } = await import("../../src/shared/capabilities");
    const result = waitForCapabilities().then(
      (v) => ({ ok: v, at: Date.now() }),
      (e: unknown) => ({ error: e, at: Date.now() }),
    );
    const start = Date.now();
    await vi.runAllTimersAsync();
    return { outcome: await result, start, attempts: () => attempts };
  }

  it("resolves when the 50th attempt succeeds", async () => {
    const { outcome, attempts } = await loaderFailing(49);
    expect(outcome).toMatchObject({ ok: { platform: "windows" } });
    expect(attempts()).toBe(50);
  });

  it("rejects with the 50th error after 4.9 s of waiting", async () => {
    const { outcome, start, attempts } = await loaderFailing(50);
    expect(outcome).toMatchObject({ error: "not ready 50" });
    expect(outcome.at - start).toBe(4900);
    expect(attempts()).toBe(50);
  });
});
