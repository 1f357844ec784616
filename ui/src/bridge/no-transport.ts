// Stands in for the program's transport module in a build made before that module exists: every
// call then fails as a lost connection would.
import type { Transport } from "@transport";

export function connect(): Promise<Transport> {
  return Promise.reject(new Error("this build of the pages has no transport to the program"));
}
