// What the home view shows, computed from the page's state.
import type { MainState } from "./store";

export { guideChoices as inputChoices } from "../../guide/choices";

export interface Derived {
  driverMissing: boolean;
  accessBlocked: boolean;
  controlsDisabled: boolean;
  ncShownOn: boolean;
  gateShownOn: boolean;
  slidersDisabled: boolean;
  deviceAvailable: boolean;
  inUse: boolean;
  processingActive: boolean;
  reducing: boolean;
  gated: boolean;
}

export function derive(s: MainState): Derived {
  const driverMissing = !s.driverInstalled;
  const controlsDisabled = !s.initialized || driverMissing;
  const ncShownOn = !controlsDisabled && s.ncEnabled;
  const gateShownOn = !controlsDisabled && s.vadGateEnabled;
  const m = s.noiseMetrics;
  const inUse = m?.inUse === true;
  const processingActive = s.ncEnabled && !driverMissing;
  return {
    driverMissing,
    accessBlocked: s.microphoneAccess === "denied" || s.microphoneAccess === "restricted",
    controlsDisabled,
    ncShownOn,
    gateShownOn,
    slidersDisabled: controlsDisabled || !gateShownOn,
    deviceAvailable:
      s.selectedDevice === "default" ? s.devices.some((d) => d.is_default) : s.devices.some((d) => d.id === s.selectedDevice),
    inUse,
    processingActive,
    reducing: inUse && processingActive && m?.active === true && !s.muted,
    gated: inUse && !s.muted && m?.vadGateOpen === false,
  };
}

export type Tone = "warning" | "danger" | "idle" | "success" | "quiet";

export interface ProcessingStatus {
  text: string;
  dot: Tone;
  textTone: "warning" | "danger" | "muted" | "warning-soft";
}

export function processingStatus(s: MainState, d: Derived): ProcessingStatus {
  if (d.driverMissing) return { text: "Driver missing", dot: "warning", textTone: "warning" };
  if (s.muted) return { text: "Muted", dot: "danger", textTone: "danger" };
  if (!d.inUse) return { text: "Not in use", dot: "idle", textTone: "muted" };
  if (d.gated) return { text: "Gated", dot: "warning", textTone: "warning-soft" };
  if (d.reducing) return { text: "Reducing noise", dot: "success", textTone: "muted" };
  if (d.processingActive) return { text: "Warming up", dot: "quiet", textTone: "muted" };
  return { text: "Passthrough", dot: "quiet", textTone: "muted" };
}

/** The footer's status, for the home view (`setupRequired` shown) and the settings view. */
export function footerStatus(s: MainState, withSetup: boolean): { text: string; tone: "danger" | "danger-soft" | "success" | "idle" } {
  if (withSetup && !s.driverInstalled) return { text: "Setup required", tone: "danger" };
  if (s.muted) return { text: "Muted", tone: "danger-soft" };
  if (s.ncEnabled) return { text: "Active", tone: "success" };
  return { text: "Standby", tone: "idle" };
}

/** Whether the threshold slider shows the live voice probability, and in which colour. */
export function liveThreshold(s: MainState, d: Derived): { value: number; open: boolean } | null {
  const m = s.noiseMetrics;
  if (!d.gateShownOn || !m?.inUse || m.vadProbability === null) return null;
  const open = m.vadGateOpen !== null ? m.vadGateOpen : m.vadProbability >= s.vadGateThreshold;
  return { value: Math.max(0, Math.min(1, m.vadProbability)) * 100, open };
}
