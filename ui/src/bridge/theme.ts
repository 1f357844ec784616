// The colour mode of a page: the preference (system, light, dark) turned into a class on the root,
// its colour scheme and the theme-colour meta value, switched without animated transitions.
import { useEffect } from "preact/hooks";
import { commands } from "./commands";
import { listen } from "./events";
import { THEME_PREFERENCES, type ThemePreference } from "./types";

export type Mode = "light" | "dark";
const STORAGE_KEY = "ostrelle.theme-preference";

export function effectiveMode(preference: ThemePreference, systemPrefersLight: boolean): Mode {
  if (preference === "system") return systemPrefersLight ? "light" : "dark";
  return preference;
}

export function storedPreference(storage: Pick<Storage, "getItem"> | null): ThemePreference {
  let value: string | null = null;
  try {
    value = storage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    value = null;
  }
  return (THEME_PREFERENCES as readonly string[]).includes(value ?? "") ? (value as ThemePreference) : "system";
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function lightQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: light)") : null;
}

export function applyMode(mode: Mode, colors: { dark: string; light: string }): void {
  const root = document.documentElement;
  const block = document.createElement("style");
  block.textContent = "*,*::before,*::after{transition:none!important}";
  document.head.appendChild(block);
  root.classList.remove(mode === "dark" ? "light" : "dark");
  root.classList.add(mode);
  root.style.colorScheme = mode;
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement("meta");
    meta.name = "theme-color";
    document.head.appendChild(meta);
  }
  meta.content = mode === "dark" ? colors.dark : colors.light;
  // One style recalculation without transitions, then they are back.
  void window.getComputedStyle(root).color;
  block.remove();
}

export class ThemeController {
  private preference: ThemePreference;
  private readonly query = lightQuery();
  private readonly onSystemChange = () => this.apply();

  constructor(private readonly colors: { dark: string; light: string }) {
    this.preference = storedPreference(storage());
    this.query?.addEventListener("change", this.onSystemChange);
    this.apply();
  }

  set(preference: ThemePreference): void {
    this.preference = preference;
    try {
      storage()?.setItem(STORAGE_KEY, preference);
    } catch {
      // A page without storage still follows the program's preference.
    }
    this.apply();
  }

  private apply(): void {
    applyMode(effectiveMode(this.preference, this.query?.matches ?? false), this.colors);
  }

  dispose(): void {
    this.query?.removeEventListener("change", this.onSystemChange);
  }
}

/** Mounted once at the root of each page. */
export function ThemeService({ dark = "#0a0a0a", light = "#f8fafc" }: { dark?: string; light?: string }) {
  useEffect(() => {
    const theme = new ThemeController({ dark, light });
    let unlisten: (() => void) | null = null;
    let gone = false;
    commands.getThemePreference().then(
      (p) => !gone && theme.set(p),
      (error: unknown) => console.error("Failed to load theme preference:", error),
    );
    listen("theme-preference-changed", (p) => theme.set(p)).then(
      (u) => (gone ? u() : (unlisten = u)),
      (error: unknown) => console.error("Failed to listen for theme preference changes:", error),
    );
    return () => {
      gone = true;
      unlisten?.();
      theme.dispose();
    };
  }, [dark, light]);
  return null;
}
