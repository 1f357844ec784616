import { describe, expect, it } from "vitest";
import type { HotkeyBinding } from "../../src/bridge";
import { bindingText, bindingWarning, keyLabel } from "../../src/pages/main/keys";

const key = (code: string, mods: Partial<HotkeyBinding["modifiers"]> = {}): HotkeyBinding => ({
  trigger: { type: "keyboard", code },
  modifiers: { ctrl: false, shift: false, alt: false, meta: false, ...mods },
});

describe("key labels", () => {
  it.each([
    ["KeyM", "M"],
    ["Digit7", "7"],
    ["Numpad4", "Num 4"],
    ["NumpadEnter", "Num Enter"],
    ["ArrowLeft", "Left"],
    ["PageDown", "Page Down"],
    ["Backquote", "`"],
    ["Backslash", "\\"],
    ["CapsLock", "Caps Lock"],
    ["F13", "F13"],
    ["IntlBackslash", "IntlBackslash"],
  ])("%s reads %s", (code, label) => expect(keyLabel(code)).toBe(label));

  it.each<[HotkeyBinding | null, string]>([
    [null, "Not assigned"],
    [key("F9", { ctrl: true, shift: true }), "Ctrl Shift F9"],
    [key("KeyM", { meta: true, alt: true, shift: true, ctrl: true }), "Ctrl Shift Alt Win M"],
    [{ trigger: { type: "mouse", button: "x1" }, modifiers: { ctrl: false, shift: false, alt: true, meta: false } }, "Alt Mouse 4"],
    [{ trigger: { type: "mouse", button: "middle" }, modifiers: { ctrl: false, shift: false, alt: false, meta: false } }, "Mouse 3"],
    [{ trigger: { type: "mouse", button: "x2" }, modifiers: { ctrl: false, shift: false, alt: false, meta: false } }, "Mouse 5"],
  ])("binding %j reads %s", (binding, text) => expect(bindingText(binding)).toBe(text));
});

describe("shortcut warnings", () => {
  const other = "Other apps use this shortcut too.";
  const single = "Single-character shortcuts can activate while typing.";
  it.each<[string, HotkeyBinding | null, string | null]>([
    ["no binding", null, null],
    ["Ctrl+S", key("KeyS", { ctrl: true }), other],
    ["Ctrl+Z", key("KeyZ", { ctrl: true }), other],
    ["Ctrl+M is free", key("KeyM", { ctrl: true }), null],
    ["Ctrl+Shift+S", key("KeyS", { ctrl: true, shift: true }), null],
    ["K alone", key("KeyK"), single],
    ["5 alone", key("Digit5"), single],
    ["Win+K still types", key("KeyK", { meta: true }), single],
    ["Shift+K", key("KeyK", { shift: true }), null],
    ["Alt+1", key("Digit1", { alt: true }), null],
    ["F9 alone", key("F9"), null],
    ["Numpad 5 alone", key("Numpad5"), null],
    ["Print Screen", key("PrintScreen", { ctrl: true }), "Print Screen may continue to activate the Windows screenshot tool."],
    ["mouse button", { trigger: { type: "mouse", button: "x1" }, modifiers: { ctrl: true, shift: false, alt: false, meta: false } }, null],
  ])("%s", (_name, binding, warning) => expect(bindingWarning(binding)).toBe(warning));
});
