// The widget's wave meter: eight bars that chase targets set from the level, at most 20 frames a
// second, and no frames at all while hidden or while nothing moves.
export const BARS = 8;
export const FRAME_MS = 50;
const SILENCE = 0.02;
const RETARGET = 0.005;
const SNAP = 0.001;
const RISE = 22;
const FALL = 7;
const SILENCE_DECAY = 4;
const MUTE_DECAY = 9;

function clamp01(v: number): number {
  return v < 0 ? 0 : v > 1 ? 1 : v;
}

function approach(rate: number, dt: number): number {
  return 1 - Math.exp(-rate * dt);
}

export function barTarget(level: number, i: number, r: number): number {
  return clamp01(level * 1.2 * (0.55 + 0.45 * Math.sin((Math.PI * (i + 0.5)) / BARS)) * (0.45 + 0.55 * r));
}

/** The bars' state; `frame` is one animation frame's work and says whether to keep going. */
export class WaveMeter {
  bars = new Array<number>(BARS).fill(0);
  targets = new Array<number>(BARS).fill(0);
  private lastLevel = 0;
  private lastMuted = false;

  constructor(private readonly random: () => number = Math.random) {}

  reset(muted: boolean): void {
    this.bars.fill(0);
    this.targets.fill(0);
    this.lastLevel = 0;
    this.lastMuted = muted;
  }

  /** One frame: returns whether a bar changed, and whether the meter must keep running. */
  frame(rawLevel: number, muted: boolean, dt: number): { changed: boolean; running: boolean } {
    const level = clamp01(Number.isFinite(rawLevel) ? rawLevel : 0);
    if (!muted && level > SILENCE && (Math.abs(level - this.lastLevel) > RETARGET || muted !== this.lastMuted)) {
      for (let i = 0; i < BARS; i += 1) this.targets[i] = barTarget(level, i, this.random());
      this.lastLevel = level;
      this.lastMuted = muted;
    }
    let changed = false;
    for (let i = 0; i < BARS; i += 1) {
      const v = this.bars[i]!;
      let next: number;
      if (muted) {
        next = v + (0 - v) * approach(MUTE_DECAY, dt);
        if (next < SNAP) next = 0;
      } else if (level > SILENCE) {
        const t = this.targets[i]!;
        next = v + (t - v) * approach(t > v ? RISE : FALL, dt);
      } else {
        next = v + (0 - v) * approach(SILENCE_DECAY, dt);
        if (next < SNAP) next = 0;
      }
      if (next !== v) changed = true;
      this.bars[i] = next;
    }
    const atRest = this.bars.every((b) => b === 0);
    return { changed, running: !((muted || level <= SILENCE) && atRest) };
  }
}

/**
 * Paces the meter: an animation frame after a timer, so at most one frame every 50 ms, and none
 * while hidden or at rest.
 */
export class MeterLoop {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private frameRequest: number | null = null;
  private clock = 0;
  private lastFrame = 0;

  constructor(
    private readonly meter: WaveMeter,
    private readonly read: () => { level: number; muted: boolean; visible: boolean },
    private readonly draw: (bars: readonly number[], muted: boolean) => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  get running(): boolean {
    return this.timer !== null || this.frameRequest !== null;
  }

  start(): void {
    if (!this.read().visible || this.running) return;
    const t = this.now();
    this.clock = t;
    this.lastFrame = t;
    this.frameRequest = requestAnimationFrame(() => this.onFrame());
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.frameRequest !== null) cancelAnimationFrame(this.frameRequest);
    this.timer = null;
    this.frameRequest = null;
  }

  private onFrame(): void {
    this.frameRequest = null;
    const { level, muted, visible } = this.read();
    if (!visible) return;
    const t = this.now();
    const dt = Math.max(0, (t - this.lastFrame) / 1000);
    this.lastFrame = t;
    const { changed, running } = this.meter.frame(level, muted, dt);
    if (changed) this.draw(this.meter.bars, muted);
    if (!running) return;
    this.clock += FRAME_MS;
    if (this.clock <= t) this.clock = t + FRAME_MS;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.frameRequest = requestAnimationFrame(() => this.onFrame());
    }, this.clock - t);
  }
}
