import type { ComponentChildren } from "preact";
import { currentWindow } from "../bridge";

/** Pressing the primary button on the bar (not on its buttons) moves the window. */
export function dragWindow(e: MouseEvent): void {
  if (e.button !== 0) return;
  if (e.target instanceof Element && e.target.closest("button, a, input, select, [role=menu]")) return;
  currentWindow.startDragging().catch(() => undefined);
}

export function TitleBar({ label, children, class: extra }: { label?: string | undefined; children?: ComponentChildren; class?: string }) {
  return (
    <header class={`ost-titlebar${extra ? ` ${extra}` : ""}`} onMouseDown={dragWindow}>
      {label !== undefined && <span class="ost-titlebar-label">{label}</span>}
      <span class="ost-titlebar-drag" />
      {children}
    </header>
  );
}
