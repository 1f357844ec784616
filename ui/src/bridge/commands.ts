// The program's commands as the pages call them: argument keys as the program reads them, and each
// reply checked against the record the page reads. A reply of the wrong shape fails its call.
import { invokeRaw } from "./connection";
import { ShapeError, bool, nothing, nullable, str, type Check } from "./shapes";
import * as t from "./types";

export async function call<T>(command: string, args: Record<string, unknown>, check: Check<T>): Promise<T> {
  const reply = await invokeRaw(command, args);
  try {
    return check(reply);
  } catch (error) {
    if (error instanceof ShapeError) {
      throw new Error(`Unexpected reply to ${command}: ${error.message}`);
    }
    throw error;
  }
}

const none: Check<null> = nothing;
// Replies the pages ignore are still answers of the program; anything goes.
const ignored: Check<unknown> = (v) => v;

export const commands = {
  getState: () => call("get_state", {}, t.stateSnapshot),
  getDevices: () => call("get_devices", {}, t.inputDevices),
  getRuntimeCapabilities: () => call("get_runtime_capabilities", {}, t.runtimeCapabilities),
  setMuted: (muted: boolean) => call("set_muted", { muted }, none),
  setDevice: (deviceId: string) => call("set_device", { deviceId }, str),
  setNcEnabled: (enabled: boolean) => call("set_nc_enabled", { enabled }, none),
  setVadGate: (enabled: boolean, threshold: number, releaseMs: number) =>
    call("set_vad_gate", { enabled, threshold, releaseMs }, none),
  getVirtualMicMonitorState: () => call("get_virtual_mic_monitor_state", {}, t.monitorState),
  setVirtualMicMonitorEnabled: (enabled: boolean) => call("set_virtual_mic_monitor_enabled", { enabled }, t.monitorState),
  setVisualizationConsumer: (consumer: "main-spectrum", active: boolean) =>
    call("set_visualization_consumer", { consumer, active }, none),
  retryAudioEngine: () => call("retry_audio_engine", {}, ignored),
  closeLegacyOstrelleAndRetry: () => call("close_legacy_ostrelle_and_retry", {}, ignored),
  requestMicrophoneAccess: () => call("request_microphone_access", {}, t.microphoneAccess),
  openMicrophonePrivacySettings: () => call("open_microphone_privacy_settings", {}, ignored),
  openDriverWizardWindow: () => call("open_driver_wizard_window", {}, ignored),
  openGuideWindow: () => call("open_guide_window", {}, ignored),
  getConfig: () => call("get_config", {}, t.hotkeySettings),
  setHotkey: (settings: t.HotkeySettings) => call("set_hotkey", { settings }, none),
  validateHotkeyBinding: (binding: t.HotkeyBinding) => call("validate_hotkey_binding", { binding }, nullable(str)),
  checkHotkeyConflict: (binding: t.HotkeyBinding) => call("check_hotkey_conflict", { binding }, t.hotkeyConflict),
  beginHotkeyCapture: () => call("begin_hotkey_capture", {}, none),
  cancelHotkeyCapture: () => call("cancel_hotkey_capture", {}, none),
  getStartOnBoot: () => call("get_start_on_boot", {}, t.startOnBootStatus),
  setStartOnBoot: (enabled: boolean) => call("set_start_on_boot", { enabled }, t.startOnBootStatus),
  openLoginItemsSettings: () => call("open_login_items_settings", {}, ignored),
  getStartMinimized: () => call("get_start_minimized", {}, bool),
  setStartMinimized: (enabled: boolean) => call("set_start_minimized", { enabled }, none),
  getThemePreference: () => call("get_theme_preference", {}, t.themePreference),
  setThemePreference: (preference: t.ThemePreference) => call("set_theme_preference", { preference }, none),
  getWidgetEnabled: () => call("get_widget_enabled", {}, bool),
  setWidgetEnabled: (enabled: boolean) => call("set_widget_enabled", { enabled }, none),
  getVirtualMicOutputLevel: () => call("get_virtual_mic_output_level", {}, t.outputLevel),
  setVirtualMicOutputLevel: (percent: number) => call("set_virtual_mic_output_level", { percent }, t.outputLevel),
  getUpdateOffer: () => call("get_update_offer", {}, t.updateOffer),
  installUpdateAction: (kind: string, version: string) => call("install_update_action", { kind, version }, ignored),
  getVirtualMicrophoneInfo: () => call("get_virtual_microphone_info", {}, t.virtualMicInfo),
  completeOnboarding: () => call("complete_onboarding", {}, ignored),
  dismissOnboarding: () => call("dismiss_onboarding", {}, ignored),
  startGuideInputMonitor: (deviceId: string) => call("start_guide_input_monitor", { deviceId }, ignored),
  stopGuideInputMonitor: () => call("stop_guide_input_monitor", {}, ignored),
  startGuideRecording: (deviceId: string, maxDurationMs: number, discardInitialMs: number) =>
    call("start_guide_recording", { deviceId, maxDurationMs, discardInitialMs }, ignored),
  stopGuideRecording: (stopEarly: boolean) => call("stop_guide_recording", { stopEarly }, t.guideRecording),
  processGuideRecording: (recordingWavBase64: string, environment: string) =>
    call("process_guide_recording", { recordingWavBase64, environment }, t.guideSampleResult),
  installDriver: () => call("install_driver", {}, t.driverInstallResult),
  getVirtualMicUpdate: () => call("get_virtual_mic_update", {}, t.driverVersions),
  continueAfterCorvane: () => call("continue_after_corvane", {}, t.guidePresentation),
  getWidgetConfig: () => call("get_widget_config", {}, t.widgetUiConfig),
  saveWidgetPosition: (x: number, y: number) => call("save_widget_position", { x, y }, ignored),
  showWidgetContextMenu: () => call("show_widget_context_menu", {}, ignored),
  logFrontendError: (window: string, error: string, stack: string | null) =>
    call("log_frontend_error", { window, error, stack }, ignored),
  logFrontendWarn: (window: string, message: string) => call("log_frontend_warn", { window, message }, ignored),
};
