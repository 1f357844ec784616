// The main page's state and the work that fills it: the initial load, device and driver refreshes,
// events, and the spectrum demand. Snapshots and events are ordered by change counters, so a
// snapshot taken before an event never overwrites what the event brought.
import {
  ChangeCounter,
  NO_INPUT,
  Sequence,
  Store,
  retry,
  type AudioEngineStatus,
  type AudioMetrics,
  type InputDeviceInfo,
  type MicrophoneAccess,
  type RuntimeCapabilities,
  type StateSnapshot,
} from "../../bridge";

export type View = "home" | "settings";

export interface MainState {
  devices: InputDeviceInfo[];
  muted: boolean;
  ncEnabled: boolean;
  vadEnabled: boolean;
  vadGateEnabled: boolean;
  vadGateThreshold: number;
  vadGateReleaseMs: number;
  selectedDevice: string;
  initialized: boolean;
  driverInstalled: boolean;
  audioEngineStatus: AudioEngineStatus;
  microphoneAccess: MicrophoneAccess;
  runtimeCapabilities: RuntimeCapabilities | null;
  noiseMetrics: AudioMetrics | null;
  activeView: View;
  /** The window is shown, not minimised, and the document not hidden. */
  visible: boolean;
}

export const INITIAL_MAIN_STATE: MainState = {
  devices: [],
  muted: false,
  ncEnabled: false,
  vadEnabled: false,
  vadGateEnabled: false,
  vadGateThreshold: 0.5,
  vadGateReleaseMs: 300,
  selectedDevice: NO_INPUT,
  initialized: false,
  driverInstalled: true,
  audioEngineStatus: { state: "starting" },
  microphoneAccess: "granted",
  runtimeCapabilities: null,
  noiseMetrics: null,
  activeView: "home",
  visible: false,
};

export interface MainProgram {
  getState(): Promise<StateSnapshot>;
  getDevices(): Promise<InputDeviceInfo[]>;
  capabilities(): Promise<RuntimeCapabilities>;
  setVisualizationConsumer(consumer: "main-spectrum", active: boolean): Promise<null>;
}

/** Values that events also assign; each has its own counter. */
type Counted =
  | "selectedDevice"
  | "audioEngineStatus"
  | "muted"
  | "ncEnabled"
  | "vadEnabled"
  | "vadGateEnabled"
  | "microphoneAccess"
  | "driverInstalled";

export class MainStore extends Store<MainState> {
  private readonly counters: Record<Counted, ChangeCounter> = {
    selectedDevice: new ChangeCounter(),
    audioEngineStatus: new ChangeCounter(),
    muted: new ChangeCounter(),
    ncEnabled: new ChangeCounter(),
    vadEnabled: new ChangeCounter(),
    vadGateEnabled: new ChangeCounter(),
    microphoneAccess: new ChangeCounter(),
    driverInstalled: new ChangeCounter(),
  };
  private readonly loads = new Sequence();
  private newestApplied = 0;
  private initialLoadRunning: Promise<void> | null = null;

  // Spectrum demand.
  private pageReady = false;
  private lastDemand: boolean | null = null;

  constructor(private readonly program: MainProgram) {
    super(INITIAL_MAIN_STATE);
  }

  /** Assigns a value that events and snapshots both set, counting the assignment. */
  assign<K extends Counted>(key: K, value: MainState[K]): void {
    this.counters[key].bump();
    this.set({ [key]: value } as Partial<MainState>);
  }

  private noteCounters(): Record<Counted, number> {
    const noted = {} as Record<Counted, number>;
    for (const key of Object.keys(this.counters) as Counted[]) noted[key] = this.counters[key].note();
    return noted;
  }

  private unchanged(key: Counted, noted: Record<Counted, number>): boolean {
    return this.counters[key].unchangedSince(noted[key]);
  }

  /** The part of a snapshot that only the newest load applies. */
  private applyNewest(load: number, noted: Record<Counted, number>, snapshot: StateSnapshot, devices: InputDeviceInfo[]): void {
    if (load <= this.newestApplied) return;
    this.newestApplied = load;
    const patch: Partial<MainState> = { devices, initialized: true };
    if (this.unchanged("driverInstalled", noted)) patch.driverInstalled = snapshot.driver_installed;
    if (this.unchanged("selectedDevice", noted)) patch.selectedDevice = snapshot.selected_device;
    if (this.unchanged("audioEngineStatus", noted)) patch.audioEngineStatus = snapshot.audio_engine_status;
    this.set(patch);
  }

  /**
   * The initial state load: up to 50 attempts 100 ms apart, beside the capabilities. Runs once at
   * a time; the page starts it again while it is not initialized (window shown, focus).
   */
  initialLoad(): Promise<void> {
    this.initialLoadRunning ??= this.runInitialLoad().finally(() => {
      this.initialLoadRunning = null;
    });
    return this.initialLoadRunning;
  }

  private async runInitialLoad(): Promise<void> {
    const load = this.loads.next();
    const noted = this.noteCounters();
    const [{ snapshot, devices }, capabilities] = await Promise.all([
      retry(async () => {
        const [snapshot, devices] = await Promise.all([this.program.getState(), this.program.getDevices()]);
        return { snapshot, devices };
      }),
      this.program.capabilities(),
    ]);
    const patch: Partial<MainState> = {
      runtimeCapabilities: capabilities,
      vadGateThreshold: snapshot.vad_gate_threshold ?? this.state.vadGateThreshold,
      vadGateReleaseMs: snapshot.vad_gate_release_ms,
    };
    if (this.unchanged("muted", noted)) patch.muted = snapshot.muted;
    if (this.unchanged("ncEnabled", noted)) patch.ncEnabled = snapshot.nc_enabled;
    if (this.unchanged("vadEnabled", noted)) patch.vadEnabled = snapshot.vad_enabled;
    if (this.unchanged("vadGateEnabled", noted)) patch.vadGateEnabled = snapshot.vad_gate_enabled;
    if (this.unchanged("microphoneAccess", noted)) patch.microphoneAccess = snapshot.microphone_access;
    this.set(patch);
    this.applyNewest(load, noted, snapshot, devices);
  }

  /** "devices-changed" while the home view is shown. */
  async deviceRefresh(): Promise<void> {
    const load = this.loads.next();
    const noted = this.noteCounters();
    const [snapshot, devices] = await Promise.all([this.program.getState(), this.program.getDevices()]);
    this.applyNewest(load, noted, snapshot, devices);
  }

  /** The missing-driver overlay's "Refresh Status"; resolves with whether the driver is there. */
  async driverRefresh(): Promise<boolean> {
    const noted = this.noteCounters();
    const snapshot = await this.program.getState();
    const patch: Partial<MainState> = {};
    if (this.unchanged("driverInstalled", noted)) patch.driverInstalled = snapshot.driver_installed;
    if (this.unchanged("audioEngineStatus", noted)) patch.audioEngineStatus = snapshot.audio_engine_status;
    this.set(patch);
    return this.state.driverInstalled;
  }

  // --- spectrum demand -------------------------------------------------------------------------

  setPageReady(): void {
    this.pageReady = true;
    this.evaluateDemand();
  }

  setVisible(visible: boolean): void {
    this.set({ visible });
    this.evaluateDemand();
  }

  /** Forgets the demand last sent, so the next evaluation sends it again. */
  forgetDemand(): void {
    this.lastDemand = null;
  }

  showView(view: View): void {
    this.set({ activeView: view });
    this.evaluateDemand();
  }

  wanted(): boolean {
    return this.pageReady && this.state.visible && this.state.activeView === "home";
  }

  get demand(): boolean {
    return this.lastDemand === true;
  }

  evaluateDemand(): void {
    const wanted = this.wanted();
    if (wanted === this.lastDemand) return;
    this.lastDemand = wanted;
    if (!wanted) this.set({ noiseMetrics: null });
    this.program.setVisualizationConsumer("main-spectrum", wanted).catch((error: unknown) => {
      console.error("Failed to update visualization demand:", error);
    });
  }

  /** "noise-metrics" for the main window: kept only while the spectrum is wanted. */
  takeMetrics(metrics: AudioMetrics): void {
    if (this.lastDemand === true) this.set({ noiseMetrics: metrics });
  }
}
