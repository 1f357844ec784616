import { afterEach, describe, expect, it, vi } from "vitest";
import { BARS, FRAME_MS, MeterLoop, WaveMeter, barTarget } from "../../src/pages/widget/meter";

const a = (rate: number, dt: number) => 1 - Math.exp(-rate * dt);

describe("wave meter", () => {
  it("targets follow the bar's place and the random draw", () => {
    expect(barTarget(0.5, 0, 1)).toBeCloseTo(0.5 * 1.2 * (0.55 + 0.45 * Math.sin(Math.PI / 16)), 12);
    expect(barTarget(0.5, 3, 0)).toBeCloseTo(0.5 * 1.2 * (0.55 + 0.45 * Math.sin((Math.PI * 3.5) / 8)) * 0.45, 12);
    expect(barTarget(1, 4, 1)).toBe(1);
  });

  it("rises at 22/s, and a constant level does not retarget", () => {
    const draws = vi.fn(() => 1);
    const m = new WaveMeter(draws);
    m.frame(0.5, false, 0.05);
    expect(draws).toHaveBeenCalledTimes(BARS);
    expect(m.bars[0]).toBeCloseTo(barTarget(0.5, 0, 1) * a(22, 0.05), 12);
    m.frame(0.503, false, 0.05);
    m.frame(0.5, false, 0.05);
    expect(draws).toHaveBeenCalledTimes(BARS);
    m.frame(0.6, false, 0.05);
    expect(draws).toHaveBeenCalledTimes(2 * BARS);
  });

  it("falls toward a lower target at 7/s", () => {
    let r = 1;
    const m = new WaveMeter(() => r);
    m.frame(0.8, false, 10);
    const top = m.bars[2]!;
    r = 0;
    m.frame(0.4, false, 0.05);
    const target = barTarget(0.4, 2, 0);
    expect(m.bars[2]).toBeCloseTo(top + (target - top) * a(7, 0.05), 12);
  });

  it.each([
    ["muted falls at 9/s", true, 0.5, 9],
    ["silence decays at 4/s", false, 0.01, 4],
    ["exactly 0.02 counts as silent", false, 0.02, 4],
  ])("%s", (_name, muted, level, rate) => {
    const m = new WaveMeter(() => 1);
    m.frame(0.8, false, 10);
    const before = m.bars[3]!;
    m.frame(level, muted, 0.05);
    expect(m.bars[3]).toBeCloseTo(before * (1 - a(rate, 0.05)), 12);
  });

  it("snaps to zero below 0.001 and then stops", () => {
    const m = new WaveMeter(() => 1);
    m.frame(0.8, false, 10);
    let result = m.frame(0, false, 0.05);
    for (let i = 0; i < 200 && result.running; i += 1) result = m.frame(0, false, 0.05);
    expect(result.running).toBe(false);
    expect(m.bars.every((b) => b === 0)).toBe(true);
    expect(m.frame(0, false, 0.05)).toEqual({ changed: false, running: false });
  });

  it("a non-finite level counts as silence", () => {
    const m = new WaveMeter(() => 1);
    expect(m.frame(Number.NaN, false, 0.05)).toEqual({ changed: false, running: false });
  });
});

describe("meter pacing", () => {
  afterEach(() => vi.useRealTimers());

  function loop(input: { level: number; muted: boolean; visible: boolean }) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
    const draws: number[] = [];
    const meter = new MeterLoop(new WaveMeter(() => 1), () => input, () => draws.push(performance.now()));
    return { meter, draws };
  }

  it("at most one frame every 50 ms while there is signal", async () => {
    // A level that keeps moving, so every frame redraws.
    let n = 0;
    const input = {
      get level() {
        n += 1;
        return n % 2 ? 0.3 : 0.7;
      },
      muted: false,
      visible: true,
    };
    const { meter, draws } = loop(input);
    meter.start();
    await vi.advanceTimersByTimeAsync(3000);
    expect(draws.length).toBeGreaterThanOrEqual(45);
    // Frames land on display refreshes, so single gaps jitter; over any second there are at most 20.
    for (let i = 20; i < draws.length; i += 1) expect(draws[i]! - draws[i - 20]!).toBeGreaterThanOrEqual(20 * FRAME_MS - 16);
    meter.stop();
  });

  it("no frames while hidden, and none once the bars rest", async () => {
    const input = { level: 0.6, muted: false, visible: false };
    const { meter, draws } = loop(input);
    meter.start();
    await vi.advanceTimersByTimeAsync(500);
    expect(draws).toEqual([]);
    expect(meter.running).toBe(false);
    input.visible = true;
    meter.start();
    await vi.advanceTimersByTimeAsync(300);
    input.level = 0;
    await vi.advanceTimersByTimeAsync(5000);
    expect(meter.running).toBe(false);
    const count = draws.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(draws.length).toBe(count);
  });
});
