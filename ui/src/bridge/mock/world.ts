// The mock program's state: what its commands read and change, with the values of a fresh
// installation on Windows with the driver present.
import type {
  AudioEngineStatus,
  HotkeySettings,
  InputDeviceInfo,
  MicrophoneAccess,
  MonitorState,
  RuntimeCapabilities,
  StartOnBootStatus,
  ThemePreference,
  UpdateOffer,
  VirtualMicOutputLevel,
} from "../types";

export interface World {
  muted: boolean;
  ncEnabled: boolean;
  vadEnabled: boolean;
  vadGateEnabled: boolean;
  vadGateThreshold: number;
  vadGateReleaseMs: number;
  selectedDevice: string;
  devices: InputDeviceInfo[];
  driverInstalled: boolean;
  endpointName: string | null;
  engineStatus: AudioEngineStatus & { process_count?: number };
  microphoneAccess: MicrophoneAccess;
  /** What asking for access turns "not_determined" into. */
  accessAnswer: MicrophoneAccess;
  capabilities: RuntimeCapabilities;
  hotkey: HotkeySettings;
  capturing: boolean;
  startOnBoot: StartOnBootStatus;
  startMinimized: boolean;
  widgetEnabled: boolean;
  widgetLocked: boolean;
  theme: ThemePreference;
  outputLevel: VirtualMicOutputLevel;
  monitor: MonitorState;
  consumers: Set<string>;
  updateOffer: UpdateOffer & Record<string, unknown>;
  driverVersions: { installedVersion: string; bundledVersion: string } | null;
  onboarding: "completed" | "dismissed" | null;
  recording: boolean;
  modelActive: boolean;
  version: string;
  windowVisible: boolean;
  windowMinimized: boolean;
  windowPosition: { x: number; y: number };
}

export function defaultWorld(): World {
  return {
    muted: false,
    ncEnabled: true,
    vadEnabled: true,
    vadGateEnabled: false,
    vadGateThreshold: 0.5,
    vadGateReleaseMs: 300,
    selectedDevice: "default",
    devices: [
      { id: "Headset Microphone (USB Audio)", name: "Headset Microphone (USB Audio)", is_default: true },
      { id: "Microphone Array (Realtek Audio)", name: "Microphone Array (Realtek Audio)", is_default: false },
    ],
    driverInstalled: true,
    endpointName: "Microphone (Ostrelle)",
    engineStatus: { state: "ready" },
    microphoneAccess: "granted",
    accessAnswer: "granted",
    capabilities: {
      platform: "windows",
      virtualMicrophone: {
        displayName: "Microphone (Ostrelle)",
        installation: "in_app",
        outputLevel: "system_endpoint",
        muteSync: "external_endpoint",
        localMonitor: true,
      },
      hotkeys: {
        globalHotkeys: true,
        inputSuppression: "optional",
        mouseTriggers: true,
        metaModifier: false,
        suggestedBinding: { trigger: { type: "keyboard", code: "F9" }, modifiers: { ctrl: true, shift: true, alt: false, meta: false } },
      },
      updates: { delivery: "in_app" },
      widgetSupported: true,
    },
    hotkey: {
      enabled: true,
      mode: "toggle_mute",
      binding: { trigger: { type: "keyboard", code: "F9" }, modifiers: { ctrl: true, shift: true, alt: false, meta: false } },
      release_delay_ms: 150,
      suppress_input: false,
      sound_feedback: true,
    },
    capturing: false,
    startOnBoot: "enabled",
    startMinimized: false,
    widgetEnabled: true,
    widgetLocked: false,
    theme: "system",
    outputLevel: { percent: 100, decibels: 0 },
    monitor: { enabled: false, volume: 1, lastError: null },
    consumers: new Set(),
    updateOffer: {
      current_version: "3.3.0",
      channel: "stable",
      target: "windows",
      arch: "x86_64",
      latest_public: null,
      message: "You are up to date.",
      issue: null,
      actions: [],
    },
    driverVersions: null,
    onboarding: null,
    recording: false,
    modelActive: true,
    version: "3.3.0",
    windowVisible: true,
    windowMinimized: false,
    windowPosition: { x: 850, y: 944 },
  };
}
