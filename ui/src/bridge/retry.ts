import { sleep } from "./timers";

/** Tries `attempt` up to `attempts` times, `delayMs` apart; the last failure rejects. */
export async function retry<T>(attempt: () => Promise<T>, attempts = 50, delayMs = 100): Promise<T> {
  for (let i = 1; ; i += 1) {
    try {
      return await attempt();
    } catch (error) {
      if (i >= attempts) throw error;
      await sleep(delayMs);
    }
  }
}
