// The program's events as the pages hear them. A payload of the wrong shape is ignored with a
// warning; the handler never sees it.
import type { ListenTarget, Unlisten } from "@transport";
import { listenRaw } from "./connection";
import { bool, str, type Check } from "./shapes";
import * as t from "./types";

const anything: Check<unknown> = (v) => v;

export const EVENTS = {
  "audio-engine-status-changed": t.audioEngineStatus,
  "microphone-access-changed": t.microphoneAccess,
  "input-device-changed": str,
  "nc-enabled-changed": bool,
  "vad-enabled-changed": bool,
  "vad-gate-enabled-changed": bool,
  "mute-changed": bool,
  "devices-changed": anything,
  "input-fallback-active": str,
  "driver-installed": bool,
  "hotkey-captured": t.hotkeyBinding,
  "hotkey-capture-cancelled": anything,
  "virtual-mic-output-level-changed": t.outputLevel,
  "theme-preference-changed": t.themePreference,
  "audio-level": (v: unknown) => {
    if (typeof v !== "number" || Number.isNaN(v)) throw new Error("expected a number");
    return v;
  },
  "noise-metrics": t.audioMetrics,
  "main-window-shown": anything,
  "main-window-hidden": anything,
  "guide-opened": anything,
  "onboarding-persistence-error": str,
  "driver-wizard-opened": anything,
  "widget-visibility-changed": bool,
  "widget-lock-changed": bool,
} satisfies Record<string, Check<unknown>>;


export type EventName = keyof typeof EVENTS;
export type Payload<E extends EventName> = ReturnType<(typeof EVENTS)[E]>;

/** Hear the event from every window. */
export const ANY_WINDOW: ListenTarget = { kind: "any" };
/** Hear events sent to this page's own window (or to every window). */
export const CURRENT_WINDOW: ListenTarget = { kind: "window" };
/** Hear events sent to the window with this label (or to every window). */
export function toWindow(label: string): ListenTarget {
  return { kind: "label", label };
}

export function listen<E extends EventName>(
  event: E,
  handler: (payload: Payload<E>) => void,
  target: ListenTarget = ANY_WINDOW,
): Promise<Unlisten> {
  const check = EVENTS[event] as Check<Payload<E>>;
  return listenRaw(event, target, (e) => {
    let payload: Payload<E>;
    try {
      payload = check(e.payload);
    } catch (error) {
      console.warn(`Ignored a malformed "${event}" event:`, error instanceof Error ? error.message : String(error));
      return;
    }
    handler(payload);
  });
}
