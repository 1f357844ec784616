// Sends the page's uncaught errors, unhandled rejections, console errors and console warnings to
// the program's log. The console still prints them. A failing log call is dropped: no retry and
// no second report of it.
import { commands, currentWindow } from "../bridge";

function describe(arg: unknown): string {
  if (arg instanceof Error) return arg.message;
  if (typeof arg === "string") return arg;
  try {
    const json = JSON.stringify(arg);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

/** Console error arguments as one line: errors by message, strings as they are, others as JSON. */
export function consoleErrorText(args: readonly unknown[]): { error: string; stack: string | null } {
  const first = args[0];
  return {
    error: args.map(describe).join(" "),
    stack: first instanceof Error ? (first.stack ?? null) : null,
  };
}

/** Console warning arguments as one line: strings as they are, others as JSON. */
export function consoleWarnText(args: readonly unknown[]): string {
  return args
    .map((a) => {
      if (typeof a === "string") return a;
      try {
        const json = JSON.stringify(a);
        return json === undefined ? String(a) : json;
      } catch {
        return String(a);
      }
    })
    .join(" ");
}

export function uncaughtText(error: unknown, message: string | undefined): { error: string; stack: string | null } {
  const err = error instanceof Error ? error : null;
  return { error: err?.message || message || "Unknown error", stack: err?.stack ?? null };
}

export function rejectionText(reason: unknown): { error: string; stack: string | null } {
  if (reason instanceof Error) return { error: reason.message, stack: reason.stack ?? null };
  if (typeof reason === "string") return { error: reason, stack: null };
  return { error: "Unhandled promise rejection", stack: null };
}

let installed = false;

export function installErrorLogger(): void {
  if (installed) return;
  installed = true;
  const label = currentWindow.label().catch(() => "unknown");
  // A failing log call is dropped; nothing on that path logs through here again, so there is no loop.
  const sendError = (text: { error: string; stack: string | null }) => {
    void label.then((window) => commands.logFrontendError(window, text.error, text.stack)).catch(() => undefined);
  };
  const sendWarn = (message: string) => {
    void label.then((window) => commands.logFrontendWarn(window, message)).catch(() => undefined);
  };

  window.addEventListener("error", (e) => sendError(uncaughtText(e.error, e.message)));
  window.addEventListener("unhandledrejection", (e) => sendError(rejectionText(e.reason)));

  const error = console.error.bind(console);
  const warn = console.warn.bind(console);
  console.error = (...args: unknown[]) => {
    error(...args);
    sendError(consoleErrorText(args));
  };
  console.warn = (...args: unknown[]) => {
    warn(...args);
    sendWarn(consoleWarnText(args));
  };
}
