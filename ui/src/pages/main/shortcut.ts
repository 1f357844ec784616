// The microphone shortcut: the settings card (each change saves the whole record) and the editor
// that records a new binding through the program's capture mode.
import {
  Debounce,
  Sequence,
  Store,
  errorText,
  toast,
  type HotkeyBinding,
  type HotkeyConflict,
  type HotkeySettings,
  type RuntimeCapabilities,
} from "../../bridge";
import { bindingWarning, sameBinding } from "./keys";

export const RELEASE_DELAY_SAVE_MS = 250;

export interface ShortcutProgram {
  setHotkey(settings: HotkeySettings): Promise<unknown>;
  validateHotkeyBinding(binding: HotkeyBinding): Promise<string | null>;
}

export interface CardState {
  settings: HotkeySettings;
  saving: boolean;
  /** The release-delay slider's own value, kept while a change is pending. */
  delay: number;
  programMessage: string | null;
}

const TITLES = {
  mode: "Could not update microphone shortcut mode",
  enabled: "Could not update microphone shortcut",
  suppress_input: "Could not update shortcut passthrough",
  sound_feedback: "Could not update shortcut feedback sounds",
  release_delay_ms: "Could not update release delay",
} as const;

type CardField = keyof typeof TITLES;

export class ShortcutCard extends Store<CardState> {
  private readonly validations = new Sequence();
  private readonly delayTimer = new Debounce<number>(RELEASE_DELAY_SAVE_MS, (v) => this.saveDelay(v));

  constructor(
    private readonly program: ShortcutProgram,
    settings: HotkeySettings,
    private readonly openEditor: () => void,
  ) {
    super({ settings, saving: false, delay: settings.release_delay_ms, programMessage: null });
    this.validate();
  }

  /** The warning under the shortcut row, shown while the shortcut is on. */
  warning(): string | null {
    const { settings, programMessage } = this.state;
    if (!settings.enabled) return null;
    return programMessage ?? bindingWarning(settings.binding);
  }

  private change<K extends CardField>(field: K, value: HotkeySettings[K]): Promise<boolean> {
    const { settings, saving } = this.state;
    if (saving || settings[field] === value) return Promise.resolve(false);
    const next: HotkeySettings = { ...settings, [field]: value };
    this.set({ saving: true });
    return this.program.setHotkey(next).then(
      () => {
        this.adopt(next);
        return true;
      },
      (error: unknown) => {
        console.error(`${TITLES[field]}:`, error);
        toast.error(TITLES[field], { description: errorText(error) });
        this.set({ saving: false });
        return false;
      },
    );
  }

  /** Takes settings the program stored (after a change, or the editor's save). */
  adopt(settings: HotkeySettings): void {
    const bindingChanged = !sameBinding(settings.binding, this.state.settings.binding);
    this.set({ settings, saving: false, ...(this.delayTimer.pending ? {} : { delay: settings.release_delay_ms }) });
    if (bindingChanged) this.validate();
  }

  setEnabled(on: boolean): void {
    if (this.state.saving) return;
    if (on && !this.state.settings.binding) {
      this.openEditor();
      return;
    }
    void this.change("enabled", on);
  }

  setMode(mode: HotkeySettings["mode"]): void {
    void this.change("mode", mode);
  }

  setSuppressInput(on: boolean): void {
    void this.change("suppress_input", on);
  }

  setSoundFeedback(on: boolean): void {
    void this.change("sound_feedback", on);
  }

  moveDelay(ms: number): void {
    if (this.state.saving) return;
    this.set({ delay: ms });
    this.delayTimer.push(ms);
  }

  private saveDelay(ms: number): void {
    void this.change("release_delay_ms", ms).then((saved) => {
      if (!saved) this.set({ delay: this.state.settings.release_delay_ms });
    });
  }

  private validate(): void {
    const binding = this.state.settings.binding;
    const n = this.validations.next();
    this.set({ programMessage: null });
    if (!binding) return;
    this.program.validateHotkeyBinding(binding).then(
      (message) => {
        if (this.validations.isCurrent(n)) this.set({ programMessage: message });
      },
      (error: unknown) => console.error("Failed to validate shortcut:", error),
    );
  }

  dispose(): void {
    this.delayTimer.cancel();
    this.validations.invalidate();
  }
}

// --- the editor ---------------------------------------------------------------------------------

export interface EditorProgram {
  beginHotkeyCapture(): Promise<unknown>;
  cancelHotkeyCapture(): Promise<unknown>;
  checkHotkeyConflict(binding: HotkeyBinding): Promise<HotkeyConflict>;
  setHotkey(settings: HotkeySettings): Promise<unknown>;
}

export interface EditorState {
  candidate: HotkeyBinding | null;
  capturing: boolean;
  checking: boolean;
  conflict: HotkeyConflict | null;
  error: string | null;
  saving: boolean;
}

export interface KeyPress {
  key: string;
  code: string;
  repeat: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "AltGraph", "Meta", "Tab"]);

export type KeyOutcome = "ignored" | "consumed" | "cancel";

export class ShortcutEditor extends Store<EditorState> {
  private readonly checks = new Sequence();
  private ownPauses = 0;
  private lastKeyboard: HotkeyBinding | null = null;
  private closing = false;

  constructor(
    private readonly program: EditorProgram,
    private readonly capabilities: RuntimeCapabilities["hotkeys"],
    private readonly settings: HotkeySettings,
    private readonly hooks: { saved(settings: HotkeySettings): void; close(): void; focusCaptureArea(): void },
  ) {
    super({ candidate: settings.binding, capturing: false, checking: false, conflict: null, error: null, saving: false });
  }

  /** Called once the dialog is open: capture resumes and a present candidate is checked. */
  opened(): void {
    this.hooks.focusCaptureArea();
    this.resume();
    if (this.state.candidate) this.check(this.state.candidate);
  }

  get saveDisabled(): boolean {
    const { saving, checking, conflict } = this.state;
    return saving || checking || conflict?.kind === "reserved" || conflict?.kind === "invalid";
  }

  resume(): void {
    const { capturing, saving } = this.state;
    if (capturing || saving || this.closing) return;
    this.set({ capturing: true, error: null });
    this.program.beginHotkeyCapture().catch((error: unknown) => {
      this.set({ capturing: false, error: errorText(error) });
      console.error("Failed to begin shortcut capture:", error);
    });
  }

  pause(): void {
    if (!this.state.capturing) return;
    this.set({ capturing: false });
    this.ownPauses += 1;
    this.program.cancelHotkeyCapture().catch((error: unknown) => {
      this.ownPauses -= 1;
      console.error("Failed to pause shortcut capture:", error);
    });
  }

  /** A key seen by the page while capturing, before any other handler. */
  key(e: KeyPress): KeyOutcome {
    if (!this.state.capturing) return "ignored";
    if (e.repeat || MODIFIER_KEYS.has(e.key)) return "ignored";
    if (e.key === "Escape") return "cancel";
    if (e.metaKey && !this.capabilities.metaModifier) {
      this.set({ error: "That modifier key can't be used in shortcuts on this platform." });
      return "consumed";
    }
    if (!e.code || e.code === "Unidentified") {
      this.set({ error: "That key cannot be used as a shortcut." });
      return "consumed";
    }
    const binding: HotkeyBinding = {
      trigger: { type: "keyboard", code: e.code },
      modifiers: { ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey, meta: e.metaKey },
    };
    this.lastKeyboard = binding;
    this.set({ candidate: binding });
    this.check(binding);
    return "consumed";
  }

  /** "hotkey-captured" from the program. */
  captured(binding: HotkeyBinding): void {
    if (this.closing) return;
    if (binding.trigger.type === "mouse" && !this.capabilities.mouseTriggers) return;
    const own = this.lastKeyboard;
    const candidate =
      binding.trigger.type === "keyboard" && own?.trigger.type === "keyboard" && own.trigger.code === binding.trigger.code ? own : binding;
    this.lastKeyboard = null;
    this.set({ candidate });
    this.check(candidate);
  }

  /** "hotkey-capture-cancelled": the answer to our own pause, or the user ended capture. */
  captureCancelled(): void {
    if (this.ownPauses > 0) {
      this.ownPauses -= 1;
      return;
    }
    this.cancel();
  }

  check(binding: HotkeyBinding): void {
    const n = this.checks.next();
    this.set({ checking: true, error: null, conflict: null });
    this.program.checkHotkeyConflict(binding).then(
      (conflict) => {
        if (this.checks.isCurrent(n)) this.set({ conflict, checking: false });
      },
      (error: unknown) => {
        console.error("Failed to check shortcut availability:", error);
        if (this.checks.isCurrent(n)) {
          this.set({
            conflict: { kind: "unavailable", message: "Could not verify whether this shortcut is already registered." },
            checking: false,
          });
        }
      },
    );
  }

  reset(): void {
    const suggested = this.capabilities.suggestedBinding;
    this.set({ candidate: suggested });
    this.check(suggested);
  }

  clear(): void {
    this.checks.invalidate();
    this.set({ checking: false, conflict: null, candidate: null });
  }

  /** The record a save stores. */
  settingsToSave(): HotkeySettings {
    const candidate = this.state.candidate;
    const current = this.settings;
    return {
      ...current,
      enabled: candidate !== null && (current.binding ? current.enabled : true),
      binding: candidate,
      suppress_input: candidate !== null && (this.capabilities.inputSuppression === "always" || current.suppress_input),
    };
  }

  save(): void {
    if (this.saveDisabled || this.closing) return;
    this.set({ saving: true });
    this.pause();
    const settings = this.settingsToSave();
    this.program.setHotkey(settings).then(
      () => {
        this.hooks.saved(settings);
        this.close();
      },
      (error: unknown) => {
        console.error("Failed to save shortcut:", error);
        toast.error(errorText(error));
        this.set({ saving: false });
        this.hooks.focusCaptureArea();
        this.resume();
      },
    );
  }

  cancel(): void {
    if (this.closing) return;
    this.pause();
    this.close();
  }

  /** Every way out ends capture in the program once more, without waiting. */
  close(): void {
    if (this.closing) return;
    this.closing = true;
    this.checks.invalidate();
    this.hooks.close();
    this.program.cancelHotkeyCapture().catch(() => undefined);
  }

  get isClosing(): boolean {
    return this.closing;
  }
}
