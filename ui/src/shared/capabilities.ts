// Waits for the program's runtime capabilities: up to 50 tries, 100 ms apart. They do not change
// while the program runs, so a page asks once; a failed wait may be started again.
import { commands, retry, type RuntimeCapabilities } from "../bridge";

let loading: Promise<RuntimeCapabilities> | null = null;

export function waitForCapabilities(): Promise<RuntimeCapabilities> {
  loading ??= retry(() => commands.getRuntimeCapabilities(), 50, 100).catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}
