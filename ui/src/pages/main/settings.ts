// The settings view's values and their changes. Each reply of the first load is taken on its own:
// a failed read leaves only its own value at the default, and the shortcut card, whose change
// writes the whole record, stays closed until its settings have been read.
import {
  Store,
  commands,
  errorText,
  toast,
  type HotkeySettings,
  type StartOnBootStatus,
  type ThemePreference,
  type VirtualMicOutputLevel,
} from "../../bridge";

export interface SettingsState {
  /** Null until `get_config` answered. */
  hotkey: HotkeySettings | null;
  /** Why the shortcut settings could not be read, while they could not. */
  hotkeyError: string | null;
  hotkeyLoading: boolean;
  startOnBoot: StartOnBootStatus;
  startMinimized: boolean;
  widgetEnabled: boolean;
  theme: ThemePreference;
  outputLevel: VirtualMicOutputLevel | null;
  loaded: boolean;
}

export const SETTINGS_BEFORE_LOAD: SettingsState = {
  hotkey: null,
  hotkeyError: null,
  hotkeyLoading: false,
  startOnBoot: "not_registered",
  startMinimized: false,
  widgetEnabled: true,
  theme: "system",
  outputLevel: null,
  loaded: false,
};

export type SettingsProgram = Pick<
  typeof commands,
  | "getConfig"
  | "getStartOnBoot"
  | "getStartMinimized"
  | "getWidgetEnabled"
  | "getThemePreference"
  | "setStartOnBoot"
  | "setStartMinimized"
  | "setThemePreference"
  | "setWidgetEnabled"
  | "openLoginItemsSettings"
>;

export class SettingsModel extends Store<SettingsState> {
  constructor(private readonly program: SettingsProgram) {
    super(SETTINGS_BEFORE_LOAD);
  }

  async load(): Promise<void> {
    const p = this.program;
    this.set({ hotkeyLoading: true });
    const [config, boot, minimized, widget, theme] = await Promise.allSettled([
      p.getConfig(),
      p.getStartOnBoot(),
      p.getStartMinimized(),
      p.getWidgetEnabled(),
      p.getThemePreference(),
    ]);
    const patch: Partial<SettingsState> = { loaded: true, hotkeyLoading: false };
    if (config.status === "fulfilled") patch.hotkey = config.value;
    else patch.hotkeyError = errorText(config.reason);
    if (boot.status === "fulfilled") patch.startOnBoot = boot.value;
    if (minimized.status === "fulfilled") patch.startMinimized = minimized.value;
    if (widget.status === "fulfilled") patch.widgetEnabled = widget.value;
    if (theme.status === "fulfilled") patch.theme = theme.value;
    this.set(patch);
    const failure = [config, boot, minimized, widget, theme].find((r) => r.status === "rejected");
    if (failure) {
      console.error("Failed to load settings:", failure.reason);
      toast.error("Failed to load settings");
    }
  }

  /** The shortcut card's "Retry" after its settings could not be read. */
  async retryHotkey(): Promise<void> {
    if (this.state.hotkeyLoading) return;
    this.set({ hotkeyLoading: true });
    try {
      const hotkey = await this.program.getConfig();
      this.set({ hotkey, hotkeyError: null, hotkeyLoading: false });
    } catch (error) {
      console.error("Failed to load settings:", error);
      this.set({ hotkeyError: errorText(error), hotkeyLoading: false });
    }
  }

  async setStartOnBoot(on: boolean): Promise<void> {
    const previous = this.state.startOnBoot;
    const minimizedWasOn = this.state.startMinimized;
    this.set({ startOnBoot: on ? "enabled" : "not_registered" });
    if (!on && minimizedWasOn) void this.setStartMinimized(false);
    try {
      this.set({ startOnBoot: await this.program.setStartOnBoot(on) });
    } catch (error) {
      console.error("Failed to save start-on-boot preference:", error);
      this.set({ startOnBoot: previous });
      toast.error("Couldn't change Start on boot", { description: errorText(error) });
    }
  }

  async refreshStartOnBoot(): Promise<void> {
    try {
      this.set({ startOnBoot: await this.program.getStartOnBoot() });
    } catch (error) {
      console.error("Failed to refresh start-at-login state:", error);
    }
  }

  async openLoginItems(): Promise<void> {
    try {
      await this.program.openLoginItemsSettings();
    } catch (error) {
      console.error("Failed to open login item settings:", error);
      toast.error("Couldn't open system settings", { description: errorText(error) });
    }
  }

  async setStartMinimized(on: boolean): Promise<void> {
    const previous = this.state.startMinimized;
    this.set({ startMinimized: on });
    try {
      await this.program.setStartMinimized(on);
    } catch (error) {
      console.error("Failed to save start-minimized preference:", error);
      this.set({ startMinimized: previous });
    }
  }

  async setTheme(preference: ThemePreference): Promise<void> {
    const previous = this.state.theme;
    this.set({ theme: preference });
    try {
      await this.program.setThemePreference(preference);
    } catch (error) {
      console.error("Failed to save theme preference:", error);
      this.set({ theme: previous });
      toast.error("Failed to save theme preference");
    }
  }

  async setWidgetEnabled(on: boolean): Promise<void> {
    const previous = this.state.widgetEnabled;
    this.set({ widgetEnabled: on });
    try {
      await this.program.setWidgetEnabled(on);
    } catch (error) {
      console.error("Failed to save widget enabled preference:", error);
      this.set({ widgetEnabled: previous });
    }
  }
}
