import { describe, expect, it } from "vitest";
import { BINS, SpectrumState, resampleTo32, smooth, syntheticProfile, targets, type SpectrumInputs } from "../../src/pages/main/frequency-curves";
import type { AudioMetrics } from "../../src/bridge";

const metrics = (m: Partial<AudioMetrics>): AudioMetrics =>
  ({ inUse: true, active: true, inputLevel: 0.5, outputLevel: 0.4, inputSpectrum: null, outputSpectrum: null, vadProbability: null, vadGateOpen: null, ...m }) as AudioMetrics;

describe("spectrum resampling", () => {
  it("takes 32 values bin by bin and clamps them", () => {
    const values = Array.from({ length: 32 }, (_, k) => k / 31);
    values[3] = 1.7;
    values[4] = -0.2;
    values[5] = Number.NaN;
    const out = resampleTo32(values);
    expect(out[0]).toBe(0);
    expect(out[31]).toBe(1);
    expect(out.slice(3, 6)).toEqual([1, 0, 0]);
    expect(out[10]).toBeCloseTo(10 / 31, 12);
  });

  it.each([
    ["16 values", Array.from({ length: 16 }, (_, i) => i / 15)],
    ["2 values", [0, 1]],
    ["64 values", Array.from({ length: 64 }, (_, i) => i / 63)],
  ])("stretches %s linearly over 32 bins", (_name, ramp) => {
    // A straight ramp stays a straight ramp whatever its length.
    const out = resampleTo32(ramp);
    expect(out).toHaveLength(BINS);
    out.forEach((v, k) => expect(v).toBeCloseTo(k / 31, 12));
  });

  it("interpolates between neighbours, not nearest", () => {
    const out = resampleTo32([0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1]);
    // Bin 1 sits at 15/31 of the way between source values 0 and 1.
    expect(out[1]).toBeCloseTo(15 / 31, 12);
    expect(out[31]).toBe(1);
  });

  it("spreads a single value over every bin", () => {
    expect(resampleTo32([0.3])).toEqual(new Array(32).fill(0.3));
  });
});

describe("synthetic profile", () => {
  const shape = (k: number) => {
    const e = k / 31;
    return 0.22 + 0.62 * Math.exp(-(((e - 0.33) / 0.18) ** 2)) + 0.28 * Math.exp(-(((e - 0.56) / 0.24) ** 2));
  };
  it.each([
    [0.5, 0, 0],
    [0.5, 10, 1.3],
    [0.8, 31, 2],
  ])("level %s, bin %s, phase %s", (level, k, phase) => {
    const wobble = 0.92 + 0.08 * Math.sin(phase + 0.55 * k);
    expect(syntheticProfile(level, phase)[k]).toBeCloseTo(level * shape(k) * wobble, 12);
  });

  it("clamps to 1 and treats a non-finite level as silence", () => {
    expect(Math.max(...syntheticProfile(5, 0))).toBe(1);
    expect(syntheticProfile(Number.NaN, 0)).toEqual(new Array(32).fill(0));
  });

  it("the output profile uses the input level when the output level is absent, half a step later", () => {
    const inputs: SpectrumInputs = { metrics: metrics({ outputLevel: null }), driverMissing: false, muted: false, processingActive: true };
    const t = targets(inputs, 1);
    expect(t.output).toEqual(syntheticProfile(0.5, 1.4));
    expect(t.input).toEqual(syntheticProfile(0.5, 1));
  });
});

describe("targets", () => {
  const base: SpectrumInputs = { metrics: metrics({ inputSpectrum: new Array(32).fill(0.6), outputSpectrum: new Array(32).fill(0.2) }), driverMissing: false, muted: false, processingActive: true };
  it.each<[string, Partial<SpectrumInputs>, number, number]>([
    ["measured spectra", {}, 0.6, 0.2],
    ["not in use: flat", { metrics: metrics({ inUse: false, inputSpectrum: new Array(32).fill(0.6) }) }, 0, 0],
    ["muted: flat", { muted: true }, 0, 0],
    ["driver missing: flat", { driverMissing: true }, 0, 0],
    ["no metrics: flat", { metrics: null }, 0, 0],
    ["processing off: output follows input", { processingActive: false }, 0.6, 0.6],
  ])("%s", (_name, patch, input, output) => {
    const t = targets({ ...base, ...patch }, 0);
    expect(new Set(t.input)).toEqual(new Set([input]));
    expect(new Set(t.output)).toEqual(new Set([output]));
  });
});

describe("smoothing", () => {
  it.each([
    ["rises at 16/s", 0, 1, 0.01, 0.16],
    ["falls at 5/s", 1, 0, 0.01, 0.95],
    ["a long frame reaches the target, never beyond", 0, 1, 0.5, 1],
  ])("%s", (_name, from, to, dt, expected) => {
    const values = [from];
    smooth(values, [to], dt);
    expect(values[0]).toBeCloseTo(expected, 12);
  });

  it("caps a frame at 50 ms and starts from rest after a pause", () => {
    const state = new SpectrumState();
    const inputs: SpectrumInputs = { metrics: metrics({ inputSpectrum: new Array(32).fill(1), outputSpectrum: new Array(32).fill(1) }), driverMissing: false, muted: false, processingActive: true };
    state.step(0, inputs);
    expect(state.input[0]).toBe(0); // the first frame has no elapsed time
    state.step(1000, inputs); // a second-long gap counts as 50 ms
    expect(state.input[0]).toBeCloseTo(0.8, 12);
    state.pause();
    state.step(5000, inputs);
    expect(state.input[0]).toBeCloseTo(0.8, 12);
  });
});
