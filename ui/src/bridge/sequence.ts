// Counters that order overlapping work: the newest action wins, older replies are dropped.

/** Numbers work as it starts; a reply is kept only while its number is still the latest. */
export class Sequence {
  private latest = 0;

  next(): number {
    this.latest += 1;
    return this.latest;
  }

  isCurrent(n: number): boolean {
    return n === this.latest;
  }

  /** Drops whatever is running without starting anything new. */
  invalidate(): void {
    this.latest += 1;
  }

  get value(): number {
    return this.latest;
  }
}

/**
 * Counts assignments of one value, so that a snapshot taken before an event does not overwrite
 * what the event brought: note the count, and apply the snapshot only if it has not moved.
 */
export class ChangeCounter {
  private count = 0;

  bump(): void {
    this.count += 1;
  }

  note(): number {
    return this.count;
  }

  unchangedSince(noted: number): boolean {
    return this.count === noted;
  }
}
