// The voice gate's sliders: each move shows at once; the program hears the last values of a burst,
// 150 ms after the slider came to rest.
import { Debounce } from "../../bridge";
import { derive } from "./derived";
import type { MainStore } from "./store";

export const GATE_SAVE_DELAY_MS = 150;

export class GateSliders {
  private readonly timer = new Debounce<null>(GATE_SAVE_DELAY_MS, () => this.save());

  constructor(
    private readonly store: MainStore,
    private readonly setVadGate: (enabled: boolean, threshold: number, releaseMs: number) => Promise<unknown>,
  ) {}

  moveThreshold(percent: number): void {
    if (derive(this.store.state).slidersDisabled) return;
    this.store.set({ vadGateThreshold: percent / 100 });
    this.timer.push(null);
  }

  moveRelease(ms: number): void {
    if (derive(this.store.state).slidersDisabled) return;
    this.store.set({ vadGateReleaseMs: ms });
    this.timer.push(null);
  }

  /** Leaving the view drops a save that has not fired. */
  cancel(): void {
    this.timer.cancel();
  }

  private save(): void {
    const s = this.store.state;
    this.setVadGate(s.vadGateEnabled, s.vadGateThreshold, s.vadGateReleaseMs).catch((error: unknown) =>
      console.error("Failed to save voice-gate settings:", error),
    );
  }
}
