// The records the pages read from the program, each with the check its replies and payloads pass.
import { arrayOf, bool, nullable, num, oneOf, record, str, type Check } from "./shapes";

export const NO_INPUT = "__ostrelle_no_input__";

export const ENGINE_STATES = ["starting", "ready", "driver_missing", "legacy_conflict", "driver_busy", "unavailable"] as const;
export type EngineState = (typeof ENGINE_STATES)[number];
export interface AudioEngineStatus {
  state: EngineState;
}
export const audioEngineStatus: Check<AudioEngineStatus> = record({ state: oneOf(ENGINE_STATES) });

export const MICROPHONE_ACCESS = ["granted", "not_determined", "denied", "restricted"] as const;
export type MicrophoneAccess = (typeof MICROPHONE_ACCESS)[number];
export const microphoneAccess: Check<MicrophoneAccess> = oneOf(MICROPHONE_ACCESS);

export interface StateSnapshot {
  muted: boolean;
  nc_enabled: boolean;
  vad_enabled: boolean;
  vad_gate_enabled: boolean;
  vad_gate_threshold: number | null;
  vad_gate_release_ms: number;
  selected_device: string;
  driver_installed: boolean;
  audio_engine_status: AudioEngineStatus;
  microphone_access: MicrophoneAccess;
}
export const stateSnapshot: Check<StateSnapshot> = record({
  muted: bool,
  nc_enabled: bool,
  vad_enabled: bool,
  vad_gate_enabled: bool,
  vad_gate_threshold: nullable(num),
  vad_gate_release_ms: num,
  selected_device: str,
  driver_installed: bool,
  audio_engine_status: audioEngineStatus,
  microphone_access: microphoneAccess,
});

export interface InputDeviceInfo {
  id: string;
  name: string;
  is_default: boolean;
}
export const inputDevices: Check<InputDeviceInfo[]> = arrayOf(record({ id: str, name: str, is_default: bool }));

export const MOUSE_BUTTONS = ["middle", "x1", "x2"] as const;
export type MouseButton = (typeof MOUSE_BUTTONS)[number];
export type HotkeyTrigger = { type: "keyboard"; code: string } | { type: "mouse"; button: MouseButton };
export interface HotkeyModifiers {
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
  meta: boolean;
}
export interface HotkeyBinding {
  trigger: HotkeyTrigger;
  modifiers: HotkeyModifiers;
}
const hotkeyTrigger: Check<HotkeyTrigger> = (v, at) => {
  const tagged = record({ type: oneOf(["keyboard", "mouse"]) })(v, at);
  if (tagged.type === "keyboard") return { type: "keyboard", code: record({ code: str })(v, at).code };
  return { type: "mouse", button: record({ button: oneOf(MOUSE_BUTTONS) })(v, at).button };
};
export const hotkeyBinding: Check<HotkeyBinding> = record({
  trigger: hotkeyTrigger,
  modifiers: record({ ctrl: bool, shift: bool, alt: bool, meta: bool }),
});

export const HOTKEY_MODES = ["toggle_mute", "push_to_talk", "push_to_mute"] as const;
export type HotkeyMode = (typeof HOTKEY_MODES)[number];
export interface HotkeySettings {
  enabled: boolean;
  mode: HotkeyMode;
  binding: HotkeyBinding | null;
  release_delay_ms: number;
  suppress_input: boolean;
  sound_feedback: boolean;
}
export const hotkeySettings: Check<HotkeySettings> = record({
  enabled: bool,
  mode: oneOf(HOTKEY_MODES),
  binding: nullable(hotkeyBinding),
  release_delay_ms: num,
  suppress_input: bool,
  sound_feedback: bool,
});

export const CONFLICT_KINDS = ["none", "invalid", "registered", "potential", "reserved", "unavailable"] as const;
export type ConflictKind = (typeof CONFLICT_KINDS)[number];
export interface HotkeyConflict {
  kind: ConflictKind;
  message: string;
}
export const hotkeyConflict: Check<HotkeyConflict> = record({ kind: oneOf(CONFLICT_KINDS), message: str });

export interface RuntimeCapabilities {
  platform: "windows" | "macos" | "other";
  virtualMicrophone: {
    displayName: string;
    installation: "in_app" | "system_package" | "unsupported";
    outputLevel: "system_endpoint" | "software" | "unsupported";
    muteSync: "external_endpoint" | "application_only";
    localMonitor: boolean;
  };
  hotkeys: {
    globalHotkeys: boolean;
    inputSuppression: "optional" | "always" | "unavailable";
    mouseTriggers: boolean;
    metaModifier: boolean;
    suggestedBinding: HotkeyBinding;
  };
  updates: { delivery: "in_app" | "system_package" | "unsupported" };
  widgetSupported: boolean;
}
export const runtimeCapabilities: Check<RuntimeCapabilities> = record({
  platform: oneOf(["windows", "macos", "other"]),
  virtualMicrophone: record({
    displayName: str,
    installation: oneOf(["in_app", "system_package", "unsupported"]),
    outputLevel: oneOf(["system_endpoint", "software", "unsupported"]),
    muteSync: oneOf(["external_endpoint", "application_only"]),
    localMonitor: bool,
  }),
  hotkeys: record({
    globalHotkeys: bool,
    inputSuppression: oneOf(["optional", "always", "unavailable"]),
    mouseTriggers: bool,
    metaModifier: bool,
    suggestedBinding: hotkeyBinding,
  }),
  updates: record({ delivery: oneOf(["in_app", "system_package", "unsupported"]) }),
  widgetSupported: bool,
});

export interface MonitorState {
  enabled: boolean;
  volume: number | null;
  lastError: string | null;
}
export const monitorState: Check<MonitorState> = record({ enabled: bool, volume: nullable(num), lastError: nullable(str) });

export interface VirtualMicOutputLevel {
  percent: number;
  decibels: number | null;
}
export const outputLevel: Check<VirtualMicOutputLevel> = record({ percent: num, decibels: nullable(num) });

export interface VirtualMicInfo {
  installed: boolean;
  endpoint_name: string | null;
}
export const virtualMicInfo: Check<VirtualMicInfo> = record({ installed: bool, endpoint_name: nullable(str) });

export const START_ON_BOOT = ["enabled", "blocked", "not_registered"] as const;
export type StartOnBootStatus = (typeof START_ON_BOOT)[number];
export const startOnBootStatus: Check<StartOnBootStatus> = oneOf(START_ON_BOOT);

export const THEME_PREFERENCES = ["system", "light", "dark"] as const;
export type ThemePreference = (typeof THEME_PREFERENCES)[number];
export const themePreference: Check<ThemePreference> = oneOf(THEME_PREFERENCES);

export interface AudioMetrics {
  inUse: boolean;
  active: boolean;
  inputLevel: number | null;
  outputLevel: number | null;
  reductionDb: number | null;
  inputSpectrum: number[] | null;
  outputSpectrum: number[] | null;
  vadProbability: number | null;
  vadGateOpen: boolean | null;
}
export const audioMetrics: Check<AudioMetrics> = record({
  inUse: bool,
  active: bool,
  inputLevel: nullable(num),
  outputLevel: nullable(num),
  reductionDb: nullable(num),
  inputSpectrum: nullable(arrayOf(num)),
  outputSpectrum: nullable(arrayOf(num)),
  vadProbability: nullable(num),
  vadGateOpen: nullable(bool),
});

export interface UpdateIssue {
  code: string;
  message: string;
  retryable: boolean;
}
export const updateIssue: Check<UpdateIssue> = record({ code: str, message: str, retryable: bool });
export interface UpdateAction {
  kind: string;
  version: string | null;
  label: string;
  primary: boolean;
  enabled: boolean;
  warning: string | null;
  disabled_reason: string | null;
}
export interface UpdateOffer {
  issue: UpdateIssue | null;
  actions: UpdateAction[];
}
export const updateOffer: Check<UpdateOffer> = record({
  issue: nullable(updateIssue),
  actions: arrayOf(
    record({
      kind: str,
      version: nullable(str),
      label: str,
      primary: bool,
      enabled: bool,
      warning: nullable(str),
      disabled_reason: nullable(str),
    }),
  ),
});

export const onboardingState: Check<{ seen: boolean }> = record({ seen: bool });

export interface DriverInstallResult {
  status: "complete" | "handed_off_to_system_installer";
  restart_required: boolean;
}
export const driverInstallResult: Check<DriverInstallResult> = record({
  status: oneOf(["complete", "handed_off_to_system_installer"]),
  restart_required: bool,
});

export interface DriverVersions {
  installedVersion: string;
  bundledVersion: string;
}
export const driverVersions: Check<DriverVersions | null> = nullable(record({ installedVersion: str, bundledVersion: str }));

export const guidePresentation = oneOf(["none", "driver_recovery", "onboarding"]);

export interface GuideRecording {
  wavBase64: string;
  waveform: number[];
}
export const guideRecording: Check<GuideRecording> = record({ wavBase64: str, waveform: arrayOf(num) });

export interface GuideSampleResult {
  originalWavBase64: string;
  cleanWavBase64: string;
  originalWaveform: number[];
  cleanWaveform: number[];
  modelActive: boolean;
}
export const guideSampleResult: Check<GuideSampleResult> = record({
  originalWavBase64: str,
  cleanWavBase64: str,
  originalWaveform: arrayOf(num),
  cleanWaveform: arrayOf(num),
  modelActive: bool,
});

export const widgetUiConfig: Check<{ locked: boolean }> = record({ locked: bool });
