// A scripted stand-in for the program, with the transport's shape. It keeps a small world (the
// state the commands read and change), answers every command the pages use with the reply shapes
// of the program, and lets a test script replies, failures, delays, held calls and events.
// It is used by `npm run dev` and by the page tests; it is never part of the page set.
import type { ListenTarget, MessageDialogOptions, PhysicalPosition, Transport, TransportEvent, Unlisten, WindowOps } from "@transport";
import { defaultWorld, type World } from "./world";
import { processedSample, recording } from "./audio";

const DRIVER_MISSING = "DriverMissing: Virtual microphone driver is not installed";

/** What a scripted call does instead of the default behaviour. */
export interface Step {
  reply?: unknown;
  fail?: unknown;
  delayMs?: number;
  /** Keeps the call pending until the test releases it. */
  hold?: boolean;
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
  at: number;
}

interface Held {
  command: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
  proceed: () => Promise<unknown>;
}

interface Listener {
  id: number;
  event: string;
  target: ListenTarget;
  handler: (e: TransportEvent) => void;
}

export interface MockConfig {
  label?: string;
  world?: Partial<World>;
  scripts?: Record<string, Step[]>;
  always?: Record<string, Step>;
  /** Registrations of these events fail. */
  failListen?: string[];
  failWindow?: Partial<Record<keyof WindowOps | "appVersion", unknown>>;
}

function clone<T>(v: T): T {
  return v === undefined ? v : (JSON.parse(JSON.stringify(v)) as T);
}

export class MockProgram implements Transport {
  readonly label: string;
  world: World;
  readonly calls: Call[] = [];
  readonly opened: Array<{ url: string; openWith?: string }> = [];
  readonly dialogs: Array<{ message: string; options: MessageDialogOptions }> = [];
  readonly dialogAnswers: string[] = [];
  readonly dragStarts: number[] = [];
  private readonly scripts = new Map<string, Step[]>();
  private readonly persistent = new Map<string, Step>();
  private readonly held: Held[] = [];
  private listeners: Listener[] = [];
  private nextListener = 1;
  private lostHandlers: Array<(reason: string) => void> = [];
  private lost = false;
  private readonly failListen: Set<string>;
  private readonly failWindow: MockConfig["failWindow"];
  private focusHandlers: Array<(f: boolean) => void> = [];
  private resizeHandlers: Array<() => void> = [];
  private moveHandlers: Array<(p: PhysicalPosition) => void> = [];
  private monitorTimer: ReturnType<typeof setInterval> | null = null;

  constructor(config: MockConfig = {}) {
    this.label = config.label ?? "main";
    this.world = { ...defaultWorld(), ...clone(config.world ?? {}) };
    for (const [command, steps] of Object.entries(config.scripts ?? {})) this.scripts.set(command, [...steps]);
    for (const [command, step] of Object.entries(config.always ?? {})) this.persistent.set(command, step);
    this.failListen = new Set(config.failListen ?? []);
    this.failWindow = config.failWindow ?? {};
  }

  // --- scripting --------------------------------------------------------------------------------

  /** The next call of `command` does `step` (queued one after another). */
  script(command: string, ...steps: Step[]): void {
    this.scripts.set(command, [...(this.scripts.get(command) ?? []), ...steps]);
  }

  /** Every call of `command` does `step` until cleared. */
  always(command: string, step: Step | null): void {
    if (step === null) this.persistent.delete(command);
    else this.persistent.set(command, step);
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  heldCount(command?: string): number {
    return this.held.filter((h) => command === undefined || h.command === command).length;
  }

  /** Lets a held call go: with its scripted outcome, or with the default behaviour. */
  release(command: string, outcome: Step = {}, which: "first" | "last" = "first"): void {
    const list = this.held.filter((h) => h.command === command);
    const h = which === "first" ? list[0] : list[list.length - 1];
    if (!h) throw new Error(`no held call of ${command}`);
    this.held.splice(this.held.indexOf(h), 1);
    if ("fail" in outcome) h.reject(outcome.fail);
    else if ("reply" in outcome) h.resolve(outcome.reply);
    else h.proceed().then(h.resolve, h.reject);
  }

  /** Emits an event as the program would: to every window (default) or to one label. */
  emit(event: string, payload: unknown = null, to: string = "all"): void {
    for (const l of [...this.listeners]) {
      if (l.event !== event) continue;
      const t = l.target;
      const hears = t.kind === "any" || to === "all" || (t.kind === "label" ? t.label === to : to === this.label);
      if (hears) l.handler({ event, id: l.id, payload: clone(payload) });
    }
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  loseConnection(reason = "socket closed"): void {
    if (this.lost) return;
    this.lost = true;
    for (const h of this.lostHandlers) h(reason);
    this.held.splice(0);
  }

  setWindow(state: Partial<Pick<World, "windowVisible" | "windowMinimized" | "windowPosition">>): void {
    Object.assign(this.world, state);
  }

  focus(focused: boolean): void {
    for (const h of this.focusHandlers) h(focused);
  }

  resized(): void {
    for (const h of this.resizeHandlers) h();
  }

  moved(position: PhysicalPosition): void {
    this.world.windowPosition = position;
    for (const h of this.moveHandlers) h(position);
  }

  // --- the transport ----------------------------------------------------------------------------

  private gone(): Promise<never> {
    return Promise.reject("socket closed");
  }

  invoke(command: string, args: Readonly<Record<string, unknown>>): Promise<unknown> {
    if (this.lost) return this.gone();
    this.calls.push({ command, args: clone({ ...args }), at: Date.now() });
    const queue = this.scripts.get(command);
    const step = queue && queue.length > 0 ? queue.shift()! : this.persistent.get(command);
    const proceed = () => this.run(command, { ...args });
    if (!step) return proceed();
    const outcome = (): Promise<unknown> => {
      if ("fail" in step) return Promise.reject(clone(step.fail));
      if ("reply" in step) return Promise.resolve(clone(step.reply));
      return proceed();
    };
    if (step.hold) {
      return new Promise((resolve, reject) => {
        this.held.push({ command, resolve, reject, proceed: outcome });
      });
    }
    if (step.delayMs !== undefined) {
      return new Promise((resolve, reject) => setTimeout(() => outcome().then(resolve, reject), step.delayMs));
    }
    return outcome();
  }

  listen(event: string, target: ListenTarget, handler: (e: TransportEvent) => void): Promise<Unlisten> {
    if (this.lost) return this.gone();
    if (this.failListen.has(event)) return Promise.reject(`event.listen not allowed for ${event}`);
    const l: Listener = { id: this.nextListener++, event, target, handler };
    this.listeners.push(l);
    return Promise.resolve(() => {
      this.listeners = this.listeners.filter((x) => x !== l);
    });
  }

  onConnectionLost(handler: (reason: string) => void): Unlisten {
    this.lostHandlers.push(handler);
    return () => {
      this.lostHandlers = this.lostHandlers.filter((h) => h !== handler);
    };
  }

  private windowOp<T>(name: keyof WindowOps | "appVersion", run: () => T): Promise<T> {
    if (this.lost) return this.gone();
    if (name in (this.failWindow ?? {})) return Promise.reject(this.failWindow![name]);
    return Promise.resolve(run());
  }

  readonly window: WindowOps = {
    label: () => this.windowOp("label", () => this.label),
    minimize: () =>
      this.windowOp("minimize", () => {
        if (this.label !== "main") throw new Error("window.minimize not allowed");
        this.world.windowMinimized = true;
      }),
    hide: () =>
      this.windowOp("hide", () => {
        this.world.windowVisible = false;
        // The program ends a shortcut capture whenever the main window is hidden.
        if (this.label === "main" && this.world.capturing) {
          this.world.capturing = false;
          setTimeout(() => this.emit("hotkey-capture-cancelled"), 0);
        }
      }),
    isVisible: () => this.windowOp("isVisible", () => this.world.windowVisible),
    isMinimized: () => this.windowOp("isMinimized", () => this.world.windowMinimized),
    outerPosition: () => this.windowOp("outerPosition", () => ({ ...this.world.windowPosition })),
    startDragging: () =>
      this.windowOp("startDragging", () => {
        this.dragStarts.push(Date.now());
      }),
    onFocusChanged: (h) =>
      this.windowOp("onFocusChanged", () => {
        this.focusHandlers.push(h);
        return () => (this.focusHandlers = this.focusHandlers.filter((x) => x !== h));
      }),
    onResized: (h) =>
      this.windowOp("onResized", () => {
        this.resizeHandlers.push(h);
        return () => (this.resizeHandlers = this.resizeHandlers.filter((x) => x !== h));
      }),
    onMoved: (h) =>
      this.windowOp("onMoved", () => {
        this.moveHandlers.push(h);
        return () => (this.moveHandlers = this.moveHandlers.filter((x) => x !== h));
      }),
  };

  appVersion(): Promise<string> {
    return this.windowOp("appVersion", () => this.world.version);
  }

  openUrl(url: string, openWith?: string): Promise<void> {
    if (this.lost) return this.gone();
    if (this.label !== "main") return Promise.reject("opener.open_url not allowed on window " + this.label);
    if (!/^(mailto:|tel:)\w.|^https?:\/\/\w./.test(url)) return Promise.reject(`refused to open ${url}`);
    this.opened.push(openWith === undefined ? { url } : { url, openWith });
    return Promise.resolve();
  }

  messageDialog(message: string, options: MessageDialogOptions): Promise<string> {
    if (this.lost) return this.gone();
    if (this.label !== "main") return Promise.reject("dialog.message not allowed on window " + this.label);
    this.dialogs.push({ message, options: { ...options } });
    return Promise.resolve(this.dialogAnswers.shift() ?? options.okLabel);
  }

  // --- the program's default behaviour ----------------------------------------------------------

  private later(event: string, payload: unknown, to = "all"): void {
    setTimeout(() => this.emit(event, payload, to), 0);
  }

  private snapshot() {
    const w = this.world;
    return {
      muted: w.muted,
      nc_enabled: w.ncEnabled,
      vad_enabled: w.vadEnabled,
      vad_gate_enabled: w.vadGateEnabled,
      vad_gate_threshold: w.vadGateThreshold,
      vad_gate_release_ms: w.vadGateReleaseMs,
      selected_device: w.selectedDevice,
      driver_installed: w.driverInstalled,
      audio_engine_status: clone(w.engineStatus),
      microphone_access: w.microphoneAccess,
    };
  }

  private needDriver(): void {
    if (!this.world.driverInstalled) throw DRIVER_MISSING;
  }

  private async run(command: string, a: Record<string, unknown>): Promise<unknown> {
    return this.answer(command, a, this.world);
  }

  private answer(command: string, a: Record<string, unknown>, w: World): unknown {
    switch (command) {
      case "get_state":
        return this.snapshot();
      case "get_devices":
        return clone(w.devices);
      case "get_runtime_capabilities":
        return clone(w.capabilities);
      case "set_muted":
        w.muted = Boolean(a.muted);
        this.later("mute-changed", w.muted);
        return null;
      case "set_device": {
        const id = String(a.deviceId ?? "");
        const accepted = id === "" ? "__ostrelle_no_input__" : id;
        if (accepted !== "default" && accepted !== "__ostrelle_no_input__" && !w.devices.some((d) => d.id === accepted)) {
          throw `Input device '${accepted}' not found`;
        }
        w.selectedDevice = accepted;
        this.later("input-device-changed", accepted);
        return accepted;
      }
      case "set_nc_enabled":
        this.needDriver();
        w.ncEnabled = Boolean(a.enabled);
        return null;
      case "set_vad_gate":
        this.needDriver();
        w.vadGateEnabled = Boolean(a.enabled);
        w.vadGateThreshold = Math.min(0.95, Math.max(0.05, Number(a.threshold)));
        w.vadGateReleaseMs = Math.min(2000, Number(a.releaseMs));
        return null;
      case "get_virtual_mic_monitor_state":
        return clone(w.monitor);
      case "set_virtual_mic_monitor_enabled":
        if (a.enabled) this.needDriver();
        w.monitor.enabled = Boolean(a.enabled);
        return clone(w.monitor);
      case "set_visualization_consumer":
        if (a.active) w.consumers.add(String(a.consumer));
        else w.consumers.delete(String(a.consumer));
        return null;
      case "retry_audio_engine":
        return null;
      case "close_legacy_ostrelle_and_retry":
        return 1;
      case "request_microphone_access": {
        const before = w.microphoneAccess;
        if (before === "not_determined") w.microphoneAccess = w.accessAnswer;
        if (w.microphoneAccess !== before) this.later("microphone-access-changed", w.microphoneAccess);
        return w.microphoneAccess;
      }
      case "open_microphone_privacy_settings":
      case "open_login_items_settings":
      case "open_guide_window":
      case "show_widget_context_menu":
      case "save_widget_position":
      case "log_frontend_error":
      case "log_frontend_warn":
      case "start_guide_input_monitor":
        if (command === "start_guide_input_monitor") this.startMonitor();
        return null;
      case "stop_guide_input_monitor":
        this.stopMonitor();
        return null;
      case "open_driver_wizard_window":
        return null;
      case "get_config":
        return clone(w.hotkey);
      case "set_hotkey":
        w.hotkey = clone(a.settings) as World["hotkey"];
        return null;
      case "validate_hotkey_binding":
        return policyError(a.binding);
      case "check_hotkey_conflict": {
        const error = policyError(a.binding);
        if (error) return { kind: error.startsWith("F12") ? "reserved" : "invalid", message: error };
        return { kind: "none", message: "" };
      }
      case "begin_hotkey_capture":
        w.capturing = true;
        return null;
      case "cancel_hotkey_capture":
        if (w.capturing) {
          w.capturing = false;
          this.later("hotkey-capture-cancelled", null);
        }
        return null;
      case "get_start_on_boot":
        return w.startOnBoot;
      case "set_start_on_boot":
        w.startOnBoot = a.enabled ? "enabled" : "not_registered";
        return w.startOnBoot;
      case "get_start_minimized":
        return w.startMinimized;
      case "set_start_minimized":
        w.startMinimized = Boolean(a.enabled);
        return null;
      case "get_theme_preference":
        return w.theme;
      case "set_theme_preference":
        w.theme = a.preference as World["theme"];
        this.later("theme-preference-changed", w.theme);
        return null;
      case "get_widget_enabled":
        return w.widgetEnabled;
      case "set_widget_enabled":
        w.widgetEnabled = Boolean(a.enabled);
        return null;
      case "get_virtual_mic_output_level":
        return clone(w.outputLevel);
      case "set_virtual_mic_output_level": {
        this.needDriver();
        const percent = Math.min(200, Math.max(0, Number(a.percent)));
        w.outputLevel = { percent, decibels: percent === 0 ? -96 : 20 * Math.log10(percent / 100) };
        this.later("virtual-mic-output-level-changed", w.outputLevel);
        return clone(w.outputLevel);
      }
      case "get_update_offer":
        return clone(w.updateOffer);
      case "install_update_action":
        return null;
      case "get_virtual_microphone_info":
        return { installed: w.driverInstalled, endpoint_name: w.driverInstalled ? w.endpointName : null };
      case "complete_onboarding":
      case "dismiss_onboarding":
        w.onboarding = command === "complete_onboarding" ? "completed" : "dismissed";
        return { current_version: 1, version_seen: 1, result: w.onboarding, exited_at: "2026-01-01T00:00:00Z", seen: true };
      case "start_guide_recording":
        w.recording = true;
        return null;
      case "stop_guide_recording":
        if (!w.recording) throw "Guide recording failed: No guide recording session is active";
        w.recording = false;
        return recording();
      case "process_guide_recording":
        return processedSample(w.modelActive);
      case "install_driver":
        w.driverInstalled = true;
        w.endpointName = w.endpointName ?? "Microphone (Ostrelle)";
        this.later("driver-installed", true);
        return { status: "complete", installed_version: "1.0.0", restart_required: false };
      case "get_virtual_mic_update":
        return clone(w.driverVersions);
      case "continue_after_corvane":
        return "none";
      case "get_widget_config":
        return { locked: w.widgetLocked };
      default:
        throw `Command ${command} not found`;
    }
  }

  private startMonitor(): void {
    this.stopMonitor();
    let phase = 0;
    this.monitorTimer = setInterval(() => {
      phase += 1;
      this.emit("audio-level", 0.35 + 0.25 * Math.sin(phase / 3), "guide");
    }, 50);
  }

  private stopMonitor(): void {
    if (this.monitorTimer !== null) clearInterval(this.monitorTimer);
    this.monitorTimer = null;
  }
}

function policyError(binding: unknown): string | null {
  const b = binding as { trigger?: { type?: string; code?: string }; modifiers?: { meta?: boolean } } | null;
  if (b?.modifiers?.meta) return "That modifier key can't be used in shortcuts on this platform.";
  if (b?.trigger?.type === "keyboard" && b.trigger.code === "F12") return "F12 is reserved by Windows debuggers and cannot be used.";
  return null;
}
