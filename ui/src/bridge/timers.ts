// A timer that each new value restarts; only the last value of a burst is acted on.
export class Debounce<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private value: T | undefined;

  constructor(
    private readonly delayMs: number,
    private readonly fire: (value: T) => void,
  ) {}

  push(value: T): void {
    this.value = value;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      const v = this.value as T;
      this.value = undefined;
      this.fire(v);
    }, this.delayMs);
  }

  get pending(): boolean {
    return this.timer !== null;
  }

  /** The value waiting for the timer, if any. */
  get pendingValue(): T | undefined {
    return this.timer !== null ? this.value : undefined;
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.value = undefined;
  }

  /** Acts on a waiting value now instead of when the timer fires. */
  flush(): void {
    if (this.timer === null) return;
    clearTimeout(this.timer);
    this.timer = null;
    const v = this.value as T;
    this.value = undefined;
    this.fire(v);
  }
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
