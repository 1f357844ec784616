import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DriverInstallResult } from "../../src/bridge";
import { DriverWizard, isCancellation, taskState, type WizardProgram } from "../../src/pages/driver/wizard";
import { deferred, type Deferred } from "./support";

describe("cancellation words", () => {
  it.each<[string | null, boolean]>([
    ["Administrator permission was cancelled", true],
    ["The operation was canceled by the user.", true],
    ["Setup CANCELLED BY THE USER", true],
    ["install failed: operation was cancelled (1223)", true],
    ["Operation was canceled", true],
    ["The driver package is not signed", false],
    ["cancelled", false],
    ["", false],
    [null, false],
  ])("%j is a cancellation: %s", (text, expected) => expect(isCancellation(text)).toBe(expected));
});

describe("install wizard", () => {
  let installs: Array<Deferred<DriverInstallResult>>;
  let program: WizardProgram;
  beforeEach(() => {
    vi.useFakeTimers();
    installs = [];
    program = {
      installDriver: () => {
        const d = deferred<DriverInstallResult>();
        installs.push(d);
        return d.promise;
      },
      getVirtualMicUpdate: () => Promise.resolve(null),
      continueAfterCorvane: () => Promise.resolve({} as never),
      hideWindow: () => Promise.resolve(),
    } as unknown as WizardProgram;
  });
  afterEach(() => vi.useRealTimers());

  const done = { status: "complete", restart_required: false } as DriverInstallResult;

  it("paces the display, and a reply stops every later timer", async () => {
    const w = new DriverWizard(program);
    const install = w.install();
    expect(w.state).toMatchObject({ stage: "installing", phase: "requesting-admin", progress: 8 });
    await vi.advanceTimersByTimeAsync(700);
    expect(w.state).toMatchObject({ phase: "installing", progress: 28, currentTask: 1 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.state).toMatchObject({ progress: 54, currentTask: 2 });
    installs[0]!.resolve(done);
    await install;
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.state).toMatchObject({ stage: "done", phase: "done", progress: 100, currentTask: 4 });
    expect([0, 3].map((i) => taskState(i, w.state))).toEqual(["done", "done"]);
  });

  it("a fast reply jumps from 8 % to done", async () => {
    const w = new DriverWizard(program);
    const install = w.install();
    await vi.advanceTimersByTimeAsync(100);
    installs[0]!.resolve(done);
    await install;
    await vi.advanceTimersByTimeAsync(3000);
    expect(w.state).toMatchObject({ stage: "done", progress: 100 });
  });

  it.each<[string, DriverInstallResult, string]>([
    ["restart", { status: "complete", restart_required: true } as DriverInstallResult, "restart"],
    ["hand-off", { status: "handed_off_to_system_installer", restart_required: false } as DriverInstallResult, "handoff"],
  ])("a %s reply", async (_n, reply, stage) => {
    const w = new DriverWizard(program);
    const install = w.install();
    installs[0]!.resolve(reply);
    await install;
    expect(w.state).toMatchObject({ stage, phase: "idle" });
  });

  it("a failure shows its text and rewinds the progress", async () => {
    const w = new DriverWizard(program);
    const install = w.install();
    await vi.advanceTimersByTimeAsync(2000);
    installs[0]!.reject("Administrator permission was cancelled");
    await install;
    expect(w.state).toMatchObject({ stage: "error", error: "Administrator permission was cancelled", progress: 0, currentTask: 0 });
  });

  it("a reset during an install starts no second install, and the reply still moves the wizard", async () => {
    const w = new DriverWizard(program);
    const first = w.install();
    w.reset();
    expect(w.state).toMatchObject({ stage: "review", progress: 0 });
    await vi.advanceTimersByTimeAsync(3000);
    expect(w.state.progress).toBe(0);
    await w.install();
    expect(installs).toHaveLength(1);
    installs[0]!.resolve(done);
    await first;
    expect(w.state.stage).toBe("done");
    const again = w.install();
    expect(installs).toHaveLength(2);
    installs[1]!.resolve(done);
    await again;
  });

  it("close is ignored while busy", async () => {
    const hide = vi.fn(() => Promise.resolve());
    const w = new DriverWizard({ ...program, hideWindow: hide });
    const install = w.install();
    w.close();
    expect(hide).not.toHaveBeenCalled();
    installs[0]!.resolve(done);
    await install;
    w.close();
    expect(hide).toHaveBeenCalledTimes(1);
  });
});
