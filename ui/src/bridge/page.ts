// What every page installs before it mounts: the context-menu policy, the platform marker, the
// handling of links that leave the program, and the drop guard.
import { render, type ComponentChild } from "preact";
import { openUrl } from "./connection";

const TEXT_INPUT_TYPES = new Set([
  "",
  "date",
  "datetime-local",
  "email",
  "month",
  "number",
  "password",
  "search",
  "tel",
  "text",
  "time",
  "url",
  "week",
]);

/** Whether a right click on `target` keeps the standard text menu (cut, copy, paste). */
export function isTextField(target: EventTarget | null): boolean {
  let el = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  for (; el; el = el.parentElement) {
    if (el instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has((el.getAttribute("type") ?? "").toLowerCase());
    if (el instanceof HTMLTextAreaElement) return true;
    if (el.getAttribute("role") === "textbox") return true;
    if (el instanceof HTMLElement && el.isContentEditable) return true;
  }
  return false;
}

export function installContextMenuPolicy(doc: Document = document): void {
  doc.addEventListener(
    "contextmenu",
    (e) => {
      if (!isTextField(e.target)) e.preventDefault();
    },
    { capture: true },
  );
}

export function markPlatform(doc: Document = document): void {
  doc.documentElement.setAttribute("data-platform", "windows");
}

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/i;

/** Links opening a new window go to the system's handler instead; the page never navigates. */
export function installLinkHandling(doc: Document = document): void {
  doc.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target.closest("a") : null;
    if (!target || target.getAttribute("target") !== "_blank") return;
    const href = target.getAttribute("href") ?? "";
    if (!EXTERNAL.test(href)) return;
    e.preventDefault();
    // Windows without the opener refuse the call; the click then does nothing.
    openUrl(href).catch(() => undefined);
  });
}

/** A file dropped on a page never navigates its window away. */
export function installDropGuard(win: Window = window): void {
  const stop = (e: DragEvent) => e.preventDefault();
  win.addEventListener("dragover", stop);
  win.addEventListener("drop", stop);
}

export function startPage(options: { errorLogger?: () => void }): void {
  installContextMenuPolicy();
  markPlatform();
  options.errorLogger?.();
  installLinkHandling();
  installDropGuard();
}

export function mount(id: string, view: ComponentChild): void {
  const el = document.getElementById(id);
  if (!el) throw new Error(`no element #${id} to mount the page in`);
  render(view, el);
}
