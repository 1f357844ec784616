// The virtual-microphone install wizard: stages, the paced progress while the program installs,
// and the outcome. An install keeps running through a reset; until its reply no second install
// starts, and its reply still moves the wizard.
import { Store, errorText, commands, type DriverVersions } from "../../bridge";

export type Stage = "review" | "installing" | "handoff" | "restart" | "error" | "done";
export type Phase = "idle" | "requesting-admin" | "installing" | "verifying" | "done";

export interface WizardState {
  stage: Stage;
  phase: Phase;
  progress: number;
  currentTask: number;
  error: string | null;
  continuing: boolean;
  versions: DriverVersions | null;
  /** `install_driver` has not answered yet; survives resets. */
  installing: boolean;
}

const CANCELLATION_WORDS = [
  "administrator permission was cancelled",
  "operation was canceled",
  "operation was cancelled",
  "canceled by the user",
  "cancelled by the user",
];

export function isCancellation(error: string | null): boolean {
  if (!error) return false;
  const text = error.toLowerCase();
  return CANCELLATION_WORDS.some((w) => text.includes(w));
}

export function taskLabels(displayName: string): string[] {
  return ["Copying driver files", "Registering the virtual microphone", `Creating “${displayName}”`, "Finishing up"];
}

export type TaskState = "done" | "active" | "pending";

export function taskState(index: number, s: Pick<WizardState, "stage" | "currentTask">): TaskState {
  if (s.stage === "done" || index < s.currentTask) return "done";
  if (index === s.currentTask && s.stage === "installing") return "active";
  return "pending";
}

export function statusText(phase: Phase): string {
  switch (phase) {
    case "requesting-admin":
      return "Waiting for administrator permission to return.";
    case "installing":
      return "Installing the virtual microphone.";
    case "verifying":
      return "Verifying that Windows can see the Ostrelle microphone.";
    case "done":
      return "Installation verified.";
    default:
      return "Ready to install.";
  }
}

/** The paced progress shown while the program installs: after ms, the display moves to this. */
export const PACING: ReadonlyArray<{ afterMs: number; phase?: Phase; progress: number; task: number }> = [
  { afterMs: 700, phase: "installing", progress: 28, task: 1 },
  { afterMs: 1700, progress: 54, task: 2 },
  { afterMs: 2800, phase: "verifying", progress: 82, task: 3 },
];

export type WizardProgram = Pick<typeof commands, "installDriver" | "getVirtualMicUpdate" | "continueAfterCorvane"> & {
  hideWindow(): Promise<void>;
};

const REVIEW: Omit<WizardState, "installing" | "versions"> = {
  stage: "review",
  phase: "idle",
  progress: 0,
  currentTask: 0,
  error: null,
  continuing: false,
};

export class DriverWizard extends Store<WizardState> {
  private timers: ReturnType<typeof setTimeout>[] = [];

  constructor(private readonly program: WizardProgram) {
    super({ ...REVIEW, versions: null, installing: false });
  }

  get busy(): boolean {
    return this.state.stage === "installing" || this.state.continuing;
  }

  private cancelTimers(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
  }

  reset(): void {
    this.cancelTimers();
    this.set({ ...REVIEW, versions: null });
    this.program.getVirtualMicUpdate().then(
      (versions) => this.set({ versions }),
      () => undefined,
    );
  }

  async install(): Promise<void> {
    if (this.state.installing) return;
    this.cancelTimers();
    this.set({ error: null, stage: "installing", phase: "requesting-admin", progress: 8, currentTask: 0, installing: true });
    for (const step of PACING) {
      this.timers.push(
        setTimeout(() => {
          this.set({ progress: step.progress, currentTask: step.task, ...(step.phase ? { phase: step.phase } : {}) });
        }, step.afterMs),
      );
    }
    try {
      const result = await this.program.installDriver();
      this.cancelTimers();
      if (result.status === "handed_off_to_system_installer") this.set({ phase: "idle", stage: "handoff" });
      else if (result.restart_required) this.set({ phase: "idle", stage: "restart" });
      else this.set({ phase: "done", progress: 100, currentTask: 4, stage: "done" });
    } catch (error) {
      this.cancelTimers();
      this.set({ error: errorText(error), stage: "error", phase: "idle", progress: 0, currentTask: 0 });
    } finally {
      this.set({ installing: false });
    }
  }

  back(): void {
    this.set({ stage: "review", error: null });
  }

  async finish(): Promise<void> {
    if (this.state.continuing) return;
    this.set({ continuing: true, error: null });
    try {
      const presentation = await this.program.continueAfterCorvane();
      console.log("Virtual microphone setup complete:", presentation);
    } catch (error) {
      this.set({ error: errorText(error), stage: "error", phase: "idle" });
    } finally {
      this.set({ continuing: false });
    }
  }

  close(): void {
    if (this.busy) return;
    this.cancelTimers();
    this.program.hideWindow().catch((error: unknown) => console.error("Failed to hide driver wizard window:", error));
  }

  dispose(): void {
    this.cancelTimers();
  }
}
