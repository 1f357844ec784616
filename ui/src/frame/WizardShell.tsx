// The frame of the two wizard pages: its own title bar with a close button, an optional hero,
// the body and a footer. Escape closes unless closing is disabled.
import type { ComponentChildren } from "preact";
import { X } from "lucide-preact";
import { useEffect, useRef } from "preact/hooks";
import { TitleBar } from "./TitleBar";

export interface WizardShellProps {
  titlebarLabel?: string;
  closeLabel?: string;
  closeDisabled?: boolean;
  centerBody?: boolean;
  bodyScrollable?: boolean;
  onClose?: () => void;
  labelledBy?: string;
  hero?: ComponentChildren;
  footer?: ComponentChildren;
  overlay?: ComponentChildren;
  children: ComponentChildren;
}

export function WizardShell({
  titlebarLabel,
  closeLabel = "Close wizard",
  closeDisabled = false,
  centerBody = false,
  bodyScrollable = true,
  onClose,
  labelledBy,
  hero,
  footer,
  overlay,
  children,
}: WizardShellProps) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (closeDisabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) close.current?.();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [closeDisabled]);

  return (
    <div class="ost-wizard" role="dialog" aria-labelledby={labelledBy}>
      <TitleBar label={titlebarLabel}>
        <button
          type="button"
          class="ost-titlebar-button ost-titlebar-close"
          aria-label={closeLabel}
          disabled={closeDisabled}
          onClick={() => onClose?.()}
        >
          <X size={14} aria-hidden="true" />
        </button>
      </TitleBar>
      {hero}
      <div class={`ost-wizard-body${bodyScrollable ? " is-scrollable" : ""}${centerBody ? " is-centered" : ""}`}>
        <div class="ost-wizard-body-inner">{children}</div>
      </div>
      {footer}
      {overlay}
    </div>
  );
}

export function WizardFooter({
  left,
  center,
  centerText,
  right,
}: {
  left?: ComponentChildren;
  center?: ComponentChildren;
  centerText?: string | null;
  right?: ComponentChildren;
}) {
  return (
    <footer class="ost-wizard-footer">
      <div class="ost-wizard-footer-left">{left}</div>
      <div class="ost-wizard-footer-center">{center ?? (centerText ? <span class="ost-wizard-footer-text">{centerText}</span> : null)}</div>
      <div class="ost-wizard-footer-right">{right}</div>
    </footer>
  );
}
