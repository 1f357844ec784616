// The virtual microphone's output level in the settings view: a move shows at once, the program
// hears it 75 ms after the slider rests, and only the latest write's reply is shown.
import { Debounce, Sequence, type VirtualMicOutputLevel } from "../../bridge";

export const OUTPUT_LEVEL_DELAY_MS = 75;

export function optimisticLevel(value: number): VirtualMicOutputLevel {
  const percent = Math.max(0, Math.min(200, value));
  return { percent, decibels: percent === 0 ? -96 : 20 * Math.log10(percent / 100) };
}

/** The value the row reads: "—" while unknown, "200%+" above 200, else the rounded percent. */
export function levelText(level: VirtualMicOutputLevel | null): string {
  if (level === null) return "—";
  if (level.percent > 200.001) return "200%+";
  return `${Math.round(level.percent)}%`;
}

export interface OutputLevelProgram {
  get(): Promise<VirtualMicOutputLevel>;
  set(percent: number): Promise<VirtualMicOutputLevel>;
  failed(): void;
}

export class OutputLevel {
  private readonly writes = new Sequence();
  private readonly timer = new Debounce<number>(OUTPUT_LEVEL_DELAY_MS, (p) => this.write(p));

  constructor(
    private readonly program: OutputLevelProgram,
    private readonly show: (level: VirtualMicOutputLevel | null) => void,
  ) {}

  move(value: number): void {
    const level = optimisticLevel(value);
    // A reply to an earlier write would pull the slider back under the person's hand.
    this.writes.invalidate();
    this.show(level);
    this.timer.push(level.percent);
  }

  private write(percent: number): void {
    const n = this.writes.next();
    this.program.set(percent).then(
      (level) => {
        if (this.writes.isCurrent(n)) this.show(level);
      },
      (error: unknown) => {
        if (!this.writes.isCurrent(n)) return;
        console.error("Failed to set virtual microphone output level:", error);
        this.program.failed();
        this.program.get().then(
          (level) => this.show(level),
          (e: unknown) => {
            console.error("Failed to refresh virtual microphone output level:", e);
            this.show(null);
          },
        );
      },
    );
  }

  /** Leaving the view: a level still waiting is sent at once, without waiting for the reply. */
  leave(): void {
    const pending = this.timer.pendingValue;
    this.timer.cancel();
    if (pending !== undefined) this.program.set(pending).catch(() => undefined);
  }
}
