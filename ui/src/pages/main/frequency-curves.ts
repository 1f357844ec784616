// The home view's live spectrum: targets from the measured spectra (or a synthetic profile from
// the levels), eased toward frame by frame, and drawn on a canvas in the theme's meter colours.
import type { AudioMetrics } from "../../bridge";

export const BINS = 32;
const MAX_DT = 0.05;
const PHASE_RATE = 2.2;
const RISE_RATE = 16;
const FALL_RATE = 5;

function clamp01(v: number): number {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

function finite(v: number | null | undefined): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/** A measured spectrum as 32 values in 0..1: taken bin by bin, or linearly resampled. */
export function resampleTo32(values: readonly number[]): number[] {
  const clamped = values.map((v) => clamp01(finite(v)));
  if (clamped.length === BINS) return clamped;
  if (clamped.length === 1) return new Array<number>(BINS).fill(clamped[0]!);
  const out: number[] = [];
  for (let k = 0; k < BINS; k += 1) {
    const pos = (k * (clamped.length - 1)) / (BINS - 1);
    const i = Math.floor(pos);
    const frac = pos - i;
    const a = clamped[i]!;
    const b = clamped[Math.min(i + 1, clamped.length - 1)]!;
    out.push(a + (b - a) * frac);
  }
  return out;
}

/** The profile drawn where a measured spectrum is missing: a voice-like shape scaled by the level. */
export function syntheticProfile(level: number, phase: number): number[] {
  const l = finite(level);
  const out: number[] = [];
  for (let k = 0; k < BINS; k += 1) {
    const e = k / (BINS - 1);
    const shape = 0.22 + 0.62 * Math.exp(-(((e - 0.33) / 0.18) ** 2)) + 0.28 * Math.exp(-(((e - 0.56) / 0.24) ** 2));
    const wobble = 0.92 + 0.08 * Math.sin(phase + 0.55 * k);
    out.push(clamp01(l * shape * wobble));
  }
  return out;
}

export interface SpectrumInputs {
  metrics: AudioMetrics | null;
  driverMissing: boolean;
  muted: boolean;
  processingActive: boolean;
}

export function targets(inputs: SpectrumInputs, phase: number): { input: number[]; output: number[] } {
  const m = inputs.metrics;
  if (!m || inputs.driverMissing || !m.inUse || inputs.muted) {
    return { input: new Array<number>(BINS).fill(0), output: new Array<number>(BINS).fill(0) };
  }
  const inputLevel = finite(m.inputLevel);
  const outputLevel = m.outputLevel === null ? inputLevel : finite(m.outputLevel);
  const input = m.inputSpectrum && m.inputSpectrum.length > 0 ? resampleTo32(m.inputSpectrum) : syntheticProfile(inputLevel, phase);
  if (!inputs.processingActive) return { input, output: input.slice() };
  const output =
    m.outputSpectrum && m.outputSpectrum.length > 0 ? resampleTo32(m.outputSpectrum) : syntheticProfile(outputLevel, phase + 0.4);
  return { input, output };
}

/** Eases each value toward its target: quickly up, slowly down. */
export function smooth(values: number[], target: readonly number[], dt: number): void {
  for (let k = 0; k < values.length; k += 1) {
    const t = target[k] ?? 0;
    const v = values[k]!;
    const rate = t > v ? RISE_RATE : FALL_RATE;
    values[k] = v + (t - v) * Math.min(1, dt * rate);
  }
}

export class SpectrumState {
  input = new Array<number>(BINS).fill(0);
  output = new Array<number>(BINS).fill(0);
  phase = 0;
  private last: number | null = null;

  /** One frame at `nowMs`: advances the phase and eases toward the targets. */
  step(nowMs: number, inputs: SpectrumInputs): void {
    const dt = this.last === null ? 0 : Math.min(MAX_DT, Math.max(0, (nowMs - this.last) / 1000));
    this.last = nowMs;
    this.phase += dt * PHASE_RATE;
    const t = targets(inputs, this.phase);
    smooth(this.input, t.input, dt);
    smooth(this.output, t.output, dt);
  }

  /** Restarts the frame clock (after the loop was stopped). */
  pause(): void {
    this.last = null;
  }
}

/** "#rrggbb" (or "#rrggbbaa") at alpha a as rgba(); other colour forms pass unchanged. */
export function withAlpha(color: string, alpha: number): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})(?:[0-9a-f]{2})?$/i.exec(color.trim());
  if (!m) return color.trim();
  return `rgba(${parseInt(m[1]!, 16)}, ${parseInt(m[2]!, 16)}, ${parseInt(m[3]!, 16)}, ${alpha})`;
}

export interface MeterColors {
  input: string;
  output: string;
  outputStrong: string;
  grid: string;
}

export function readMeterColors(el: Element): MeterColors {
  const s = getComputedStyle(el);
  return {
    input: s.getPropertyValue("--ost-meter-input"),
    output: s.getPropertyValue("--ost-meter-output"),
    outputStrong: s.getPropertyValue("--ost-meter-output-strong"),
    grid: s.getPropertyValue("--ost-meter-grid"),
  };
}

/** Value across the width, interpolated over the 32 bins. */
function valueAt(values: readonly number[], x: number, width: number): number {
  const pos = (x / Math.max(1, width)) * (values.length - 1);
  const i = Math.floor(pos);
  const a = values[i] ?? 0;
  const b = values[Math.min(i + 1, values.length - 1)] ?? 0;
  return a + (b - a) * (pos - i);
}

function curve(values: readonly number[], width: number, height: number): Array<[number, number]> {
  const points: Array<[number, number]> = [];
  for (let x = 0; x <= width; x += 2) points.push([x, height - 1 - valueAt(values, x, width) * (height - 5)]);
  if (points[points.length - 1]![0] !== width) points.push([width, height - 1 - valueAt(values, width, width) * (height - 5)]);
  return points;
}

export function drawSpectrum(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  state: SpectrumState,
  colors: MeterColors,
  reducing: boolean,
): void {
  ctx.clearRect(0, 0, width, height);
  ctx.lineJoin = "round";
  ctx.strokeStyle = colors.grid.trim();
  ctx.lineWidth = 1;
  for (const f of [0.2, 0.4, 0.6, 0.8]) {
    const x = Math.round(width * f) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, height);
    ctx.stroke();
  }
  const inPts = curve(state.input, width, height);
  const outPts = curve(state.output, width, height);
  const path = (pts: Array<[number, number]>) => {
    ctx.moveTo(pts[0]![0], pts[0]![1]);
    for (const [x, y] of pts.slice(1)) ctx.lineTo(x, y);
  };

  ctx.beginPath();
  path(inPts);
  ctx.lineTo(width, height);
  ctx.lineTo(0, height);
  ctx.closePath();
  ctx.fillStyle = withAlpha(colors.input, 0.12);
  ctx.fill();
  ctx.beginPath();
  path(inPts);
  ctx.strokeStyle = withAlpha(colors.input, 0.58);
  ctx.lineWidth = 1.2;
  ctx.stroke();

  if (reducing) {
    ctx.beginPath();
    path(inPts);
    for (const [x, y] of outPts.slice().reverse()) ctx.lineTo(x, y);
    ctx.closePath();
    ctx.fillStyle = withAlpha(colors.output, 0.12);
    ctx.fill();
  }

  const gradient = ctx.createLinearGradient(0, 0, 0, height);
  gradient.addColorStop(0, withAlpha(colors.output, reducing ? 0.52 : 0.25));
  gradient.addColorStop(0.65, withAlpha(colors.outputStrong, reducing ? 0.18 : 0.08));
  gradient.addColorStop(1, withAlpha(colors.output, 0.02));
  ctx.beginPath();
  path(outPts);
  ctx.lineTo(width, height);
  ctx.lineTo(0, height);
  ctx.closePath();
  ctx.fillStyle = gradient;
  ctx.fill();
  ctx.beginPath();
  path(outPts);
  ctx.strokeStyle = reducing ? colors.output.trim() : withAlpha(colors.output, 0.55);
  ctx.lineWidth = 1.7;
  ctx.stroke();
}
