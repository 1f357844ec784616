import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GuideRecording, GuideSampleResult } from "../../src/bridge";
import { BAR_COUNT, MicDemo, NO_MODEL, barHeight, elapsedAt, fillBars, formatTime, lastBar, type DemoEnvironment } from "../../src/guide/demo";

describe("demo times and bars", () => {
  it.each([
    [0, "0:00"],
    [0.99, "0:00"],
    [1, "0:01"],
    [5, "0:05"],
    [-2, "0:00"],
  ])("%s s reads %s", (s, text) => expect(formatTime(s)).toBe(text));

  it.each([
    [0, 0],
    [300, 0],
    [1300, 1],
    [5300, 5],
    [9000, 5],
  ])("%s ms after the start is %s s recorded", (ms, s) => expect(elapsedAt(ms)).toBeCloseTo(s, 12));

  it.each([
    [0, 0],
    [0.08, 1],
    [2.5, 32],
    [5, 63],
  ])("at %s s the last lit bar is %s", (elapsed, bar) => expect(lastBar(elapsed)).toBe(bar));

  it("fills unset bars with the level's height and keeps filled ones until the final fill", () => {
    const quiet = fillBars(new Array(BAR_COUNT).fill(0), 0.5, 0.04, false);
    const h = 0.04 + 0.96 * Math.sqrt(0.04);
    expect(quiet.slice(0, 7)).toEqual(new Array(7).fill(h));
    expect(quiet[7]).toBe(0);
    const loud = fillBars(quiet, 1, 1, false);
    expect(loud[0]).toBe(h);
    expect(loud[12]).toBe(1);
    const final = fillBars(quiet, 0.5, 1, true);
    expect(final[0]).toBe(1);
  });

  it.each([
    [0, 7],
    [0.05, 7],
    [0.5, 46],
    [1, 92],
  ])("a bar of %s is %s %% high", (v, pct) => expect(barHeight(v)).toBeCloseTo(pct, 12));
});

describe("demo recording", () => {
  const recording: GuideRecording = { wavBase64: "UklGRg==", sampleRate: 48000, durationMs: 100, waveform: [0.1, 0.2] } as GuideRecording;
  const result = (modelActive: boolean) =>
    ({ modelActive, originalWavBase64: "a", cleanWavBase64: "b", originalWaveform: [0.1], cleanWaveform: [0.05] }) as unknown as GuideSampleResult;

  let env: DemoEnvironment;
  let program: Record<string, ReturnType<typeof vi.fn>>;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    program = {
      startGuideInputMonitor: vi.fn(() => Promise.resolve(null)),
      stopGuideInputMonitor: vi.fn(() => Promise.resolve(null)),
      startGuideRecording: vi.fn(() => Promise.resolve(null)),
      stopGuideRecording: vi.fn(() => Promise.resolve(recording)),
      processGuideRecording: vi.fn(() => Promise.resolve(result(true))),
    };
    env = {
      program: program as unknown as DemoEnvironment["program"],
      source: (b) => ({ url: `blob:${b}`, dispose: () => undefined }),
      player: () => {
        throw new Error("no playback here");
      },
      now: () => Date.now(),
      everyFrame: () => () => undefined,
    };
  });
  afterEach(() => vi.useRealTimers());

  async function advance(ms: number) {
    await vi.advanceTimersByTimeAsync(ms);
  }

  it("a stop after 0.1 s counts as 0.25 s, and the comparison waits 1.2 s", async () => {
    const demo = new MicDemo(env, 0);
    demo.setDevice("usb");
    await demo.record();
    expect(program.startGuideRecording).toHaveBeenCalledWith("usb", 5000, 300);
    // The clock ticks every 75 ms; the first 300 ms are discarded.
    for (let i = 0; i < 6; i += 1) await advance(75);
    expect(demo.state.elapsed).toBeCloseTo(0.15, 12);
    demo.press();
    expect(demo.state.stage).toBe("processing");
    expect(demo.state.duration).toBe(0.25);
    expect(program.stopGuideRecording).toHaveBeenCalledWith(true);
    await advance(1100);
    expect(demo.state.stage).toBe("processing");
    expect(demo.state.returnedBars).toEqual([0.1, 0.2]);
    await advance(100);
    expect(demo.state.stage).toBe("done");
    expect(program.processGuideRecording).toHaveBeenCalledWith("UklGRg==", "room");
  });

  it("stops by itself at 5.3 s without stopEarly", async () => {
    const demo = new MicDemo(env, 0);
    demo.setDevice("usb");
    await demo.record();
    await advance(5400);
    expect(program.stopGuideRecording).toHaveBeenCalledWith(false);
    expect(demo.state.duration).toBe(5);
  });

  it("without the model the demo ends in the error", async () => {
    program.processGuideRecording!.mockResolvedValue(result(false));
    const demo = new MicDemo(env, 0);
    demo.setDevice("usb");
    await demo.record();
    await advance(600);
    demo.press();
    await advance(1500);
    expect(demo.state).toMatchObject({ stage: "error", error: NO_MODEL });
  });

  it("no recording without a real microphone", async () => {
    const demo = new MicDemo(env, 0);
    for (const device of ["", "__ostrelle_no_input__"]) {
      demo.setDevice(device);
      await demo.record();
      await demo.monitor(device);
    }
    expect(program.startGuideRecording).not.toHaveBeenCalled();
    expect(program.startGuideInputMonitor).not.toHaveBeenCalled();
  });

  it("a reset during the start stops the recording the program then began", async () => {
    let started!: () => void;
    program.startGuideRecording!.mockReturnValue(new Promise<null>((ok) => (started = () => ok(null))));
    const demo = new MicDemo(env, 0);
    demo.setDevice("usb");
    const recordingStarts = demo.record();
    demo.reset();
    started();
    await recordingStarts;
    expect(demo.state.stage).toBe("idle");
    expect(program.stopGuideRecording).toHaveBeenCalledWith(true);
  });

  it("closing during a recording stops it on the program side", async () => {
    const demo = new MicDemo(env, 3);
    demo.setDevice("usb");
    await demo.record();
    demo.remove();
    expect(program.stopGuideRecording).toHaveBeenCalledWith(true);
    expect(demo.state.sentence).toBe(3);
  });
});
