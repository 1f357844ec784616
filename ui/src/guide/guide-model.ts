// The setup guide's state and work: refreshes ordered by counters, the microphone choice kept
// until Finish, and Finish and dismissal with the window hidden afterwards.
import {
  ChangeCounter,
  NO_INPUT,
  Sequence,
  Store,
  errorText,
  type AudioEngineStatus,
  type InputDeviceInfo,
  type MicrophoneAccess,
  commands,
} from "../bridge";

export interface GuideState {
  devices: InputDeviceInfo[];
  selectedDevice: string;
  savedDevice: string;
  deviceDirty: boolean;
  loading: boolean;
  savingMicrophone: boolean;
  deviceError: string | null;
  micName: string | null;
  micInstalled: boolean;
  firstCheckPending: boolean;
  micError: string | null;
  engineStatus: AudioEngineStatus;
  microphoneAccess: MicrophoneAccess;
  chosenGuide: string | null;
  searchText: string;
  viewedGuides: ReadonlySet<string>;
  demoSession: number;
  windowVisible: boolean;
  busy: boolean;
  footerError: string | null;
}

export const INITIAL_GUIDE_STATE: GuideState = {
  devices: [],
  selectedDevice: NO_INPUT,
  savedDevice: NO_INPUT,
  deviceDirty: false,
  loading: true,
  savingMicrophone: false,
  deviceError: null,
  micName: null,
  micInstalled: false,
  firstCheckPending: true,
  micError: null,
  engineStatus: { state: "starting" },
  microphoneAccess: "granted",
  chosenGuide: null,
  searchText: "",
  viewedGuides: new Set(),
  demoSession: 0,
  windowVisible: false,
  busy: false,
  footerError: null,
};

export type GuideProgram = Pick<
  typeof commands,
  "getState" | "getDevices" | "getVirtualMicrophoneInfo" | "setDevice" | "completeOnboarding" | "dismissOnboarding"
> & { hideWindow(): Promise<void> };

const SAVE_FAILED = "Could not save setup progress. Please try again.";
const NOT_CLOSED = "Setup progress was saved, but the window could not close. Please try again.";
const NO_INSPECTION = "Could not inspect the Ostrelle virtual microphone.";

export class GuideModel extends Store<GuideState> {
  private readonly refreshes = new Sequence();
  private deviceEdits = 0;
  private readonly statusEvents = new ChangeCounter();
  private readonly accessEvents = new ChangeCounter();

  constructor(private readonly program: GuideProgram) {
    super(INITIAL_GUIDE_STATE);
  }

  get micReady(): boolean {
    return this.state.micInstalled && this.state.micName !== null;
  }

  statusChanged(status: AudioEngineStatus): void {
    this.statusEvents.bump();
    this.set({ engineStatus: status });
  }

  accessChanged(access: MicrophoneAccess): void {
    this.accessEvents.bump();
    this.set({ microphoneAccess: access });
  }

  async refresh(): Promise<void> {
    const n = this.refreshes.next();
    const edits = this.deviceEdits;
    const status = this.statusEvents.note();
    const access = this.accessEvents.note();
    this.set({ loading: true });
    const info = this.program.getVirtualMicrophoneInfo().then(
      (value) => ({ ok: true as const, value }),
      (error: unknown) => ({ ok: false as const, error }),
    );
    let snapshot;
    let devices;
    try {
      [snapshot, devices] = await Promise.all([this.program.getState(), this.program.getDevices()]);
    } catch (error) {
      await info;
      if (!this.refreshes.isCurrent(n)) return;
      console.error("Failed to load onboarding devices:", error);
      this.set({
        deviceError: "Could not load microphones. Try reopening setup.",
        micName: null,
        micInstalled: false,
        micError: NO_INSPECTION,
        loading: false,
        firstCheckPending: false,
      });
      return;
    }
    const mic = await info;
    if (!this.refreshes.isCurrent(n)) return;
    const s = this.state;
    const patch: Partial<GuideState> = { devices, savedDevice: snapshot.selected_device, deviceError: null };
    if (this.statusEvents.unchangedSince(status)) patch.engineStatus = snapshot.audio_engine_status;
    if (this.accessEvents.unchangedSince(access)) patch.microphoneAccess = snapshot.microphone_access;
    if (!s.deviceDirty && !s.savingMicrophone && this.deviceEdits === edits) patch.selectedDevice = snapshot.selected_device;
    if (mic.ok) {
      const name = mic.value.endpoint_name?.trim() ?? "";
      patch.micName = name === "" ? null : name;
      patch.micInstalled = mic.value.installed;
      patch.micError = null;
    } else {
      console.error("Failed to load virtual microphone information:", mic.error);
      patch.micName = null;
      patch.micInstalled = false;
      patch.micError = NO_INSPECTION;
    }
    patch.loading = false;
    patch.firstCheckPending = false;
    this.set(patch);
  }

  chooseDevice(value: string): void {
    if (this.state.savingMicrophone) return;
    this.deviceEdits += 1;
    this.set({ selectedDevice: value, deviceDirty: value !== this.state.savedDevice, deviceError: null });
  }

  chooseGuide(id: string | null): void {
    const viewed = new Set(this.state.viewedGuides);
    if (id !== null && id !== "generic") viewed.add(id);
    this.set({ chosenGuide: id, searchText: "", viewedGuides: viewed });
  }

  search(text: string): void {
    this.set({ searchText: text });
  }

  reset(): void {
    this.deviceEdits += 1;
    this.set({
      chosenGuide: null,
      searchText: "",
      viewedGuides: new Set(),
      selectedDevice: this.state.savedDevice,
      deviceDirty: false,
      deviceError: null,
      footerError: null,
      demoSession: this.state.demoSession + 1,
    });
  }

  /** "guide-opened": the program showed the guide again. */
  opened(): void {
    this.set({ windowVisible: true });
    this.reset();
    void this.refresh();
  }

  private async hideAndReset(failureLog: string): Promise<void> {
    try {
      await this.program.hideWindow();
    } catch (error) {
      console.error(failureLog, error);
      this.set({ footerError: NOT_CLOSED });
      return;
    }
    this.set({ windowVisible: false });
    this.reset();
  }

  async finish(): Promise<void> {
    const s = this.state;
    if (s.busy || s.savingMicrophone) return;
    this.set({ busy: true, footerError: null, savingMicrophone: true });
    try {
      const stored = await this.program.setDevice(s.selectedDevice);
      this.deviceEdits += 1;
      this.set({ selectedDevice: stored, savedDevice: stored, deviceDirty: false, savingMicrophone: false });
    } catch (error) {
      console.error("Failed to save onboarding microphone:", error);
      this.set({ deviceError: errorText(error), busy: false, savingMicrophone: false });
      return;
    }
    try {
      await this.program.completeOnboarding();
    } catch (error) {
      console.error("Failed to save onboarding completion:", error);
      this.set({ footerError: SAVE_FAILED, busy: false });
      return;
    }
    await this.hideAndReset("Failed to hide onboarding after completion:");
    this.set({ busy: false });
  }

  async dismiss(): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, footerError: null });
    try {
      await this.program.dismissOnboarding();
    } catch (error) {
      console.error("Failed to save onboarding dismissal:", error);
      this.set({ footerError: SAVE_FAILED, busy: false });
      return;
    }
    await this.hideAndReset("Failed to hide onboarding after dismissal:");
    this.set({ busy: false });
  }
}
