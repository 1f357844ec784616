// How shortcuts read on Windows, and the page's own warnings about risky ones.
import type { HotkeyBinding, HotkeyTrigger } from "../../bridge";

const LABELS: Record<string, string> = {
  Backspace: "Backspace",
  Tab: "Tab",
  Enter: "Enter",
  Pause: "Pause",
  CapsLock: "Caps Lock",
  Escape: "Escape",
  Space: "Space",
  PageUp: "Page Up",
  PageDown: "Page Down",
  End: "End",
  Home: "Home",
  ArrowLeft: "Left",
  ArrowUp: "Up",
  ArrowRight: "Right",
  ArrowDown: "Down",
  PrintScreen: "Print Screen",
  Insert: "Insert",
  Delete: "Delete",
  NumLock: "Num Lock",
  ScrollLock: "Scroll Lock",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
  NumpadMultiply: "Num *",
  NumpadAdd: "Num +",
  NumpadSubtract: "Num -",
  NumpadDecimal: "Num .",
  NumpadDivide: "Num /",
  NumpadEnter: "Num Enter",
  NumpadEqual: "Num =",
};

const MOUSE: Record<string, string> = { middle: "Mouse 3", x1: "Mouse 4", x2: "Mouse 5" };

export function keyLabel(code: string): string {
  const fixed = LABELS[code];
  if (fixed !== undefined) return fixed;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return `Num ${m[1]!}`;
  return code;
}

export function triggerLabel(trigger: HotkeyTrigger): string {
  return trigger.type === "keyboard" ? keyLabel(trigger.code) : (MOUSE[trigger.button] ?? trigger.button);
}

/** The parts of a binding: held modifiers in a fixed order, then the trigger. */
export function bindingParts(binding: HotkeyBinding): string[] {
  const parts: string[] = [];
  if (binding.modifiers.ctrl) parts.push("Ctrl");
  if (binding.modifiers.shift) parts.push("Shift");
  if (binding.modifiers.alt) parts.push("Alt");
  if (binding.modifiers.meta) parts.push("Win");
  parts.push(triggerLabel(binding.trigger));
  return parts;
}

export function bindingText(binding: HotkeyBinding | null): string {
  return binding ? bindingParts(binding).join(" ") : "Not assigned";
}

const CTRL_SHORTCUTS_OF_OTHER_APPS = new Set(["KeyA", "KeyB", "KeyC", "KeyF", "KeyI", "KeyN", "KeyO", "KeyP", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"]);

/** The page's own warning for a binding, or null. */
export function bindingWarning(binding: HotkeyBinding | null): string | null {
  if (!binding || binding.trigger.type !== "keyboard") return null;
  const { code } = binding.trigger;
  const { ctrl, shift, alt, meta } = binding.modifiers;
  if (code === "PrintScreen") return "Print Screen may continue to activate the Windows screenshot tool.";
  if (ctrl && !shift && !alt && !meta && CTRL_SHORTCUTS_OF_OTHER_APPS.has(code)) return "Other apps use this shortcut too.";
  if (/^(Key[A-Z]|Digit[0-9])$/.test(code) && !ctrl && !shift && !alt) {
    return "Single-character shortcuts can activate while typing.";
  }
  return null;
}

export function sameBinding(a: HotkeyBinding | null, b: HotkeyBinding | null): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}
