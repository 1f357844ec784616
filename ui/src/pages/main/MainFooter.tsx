import { ArrowLeft, CircleHelp, Compass, Mail, Settings } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, openUrl, useStore } from "../../bridge";
import { SUPPORT_EMAIL } from "../../bridge/settings";
import { Button } from "../../frame";
import { footerStatus } from "./derived";
import type { MainStore } from "./store";

export function MainFooter({ store, view }: { store: MainStore; view: "home" | "settings" }) {
  const s = useStore(store);
  const status = footerStatus(s, view === "home");
  return (
    <footer class="ost-footer">
      <div class="ost-footer-controls">
        {view === "home" ? (
          <>
            <Button variant="ghost" size="nav" onClick={() => store.showView("settings")}>
              <Settings size={12} aria-hidden="true" />
              Settings
            </Button>
            <Button
              variant="ghost"
              size="nav"
              onClick={() => commands.openGuideWindow().catch((e: unknown) => console.error("Failed to open setup:", e))}
            >
              <Compass size={12} aria-hidden="true" />
              Setup
            </Button>
            <HelpMenu />
          </>
        ) : (
          <Button variant="ghost" size="nav" onClick={() => store.showView("home")}>
            <ArrowLeft size={12} aria-hidden="true" />
            Back
          </Button>
        )}
      </div>
      <div class="ost-footer-status" role="status">
        <span class={`ost-dot is-${status.tone}`} aria-hidden="true" />
        <span class={`ost-footer-status-text is-${status.tone}`}>{status.text}</span>
      </div>
    </footer>
  );
}

/** A menu of one item; it keeps the focus while open and gives it back to its button. */
function HelpMenu() {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const item = useRef<HTMLButtonElement>(null);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  useEffect(() => {
    if (!open) return;
    item.current?.focus();
    const outside = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !button.current?.contains(t)) close();
    };
    const keys = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        close();
      } else if (e.key === "Tab") {
        e.preventDefault();
        item.current?.focus();
      }
    };
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("keydown", keys, true);
    return () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("keydown", keys, true);
    };
  }, [open]);

  const contact = () => {
    close();
    openUrl(`mailto:${SUPPORT_EMAIL}`).catch((e: unknown) => console.error("Failed to open support link:", e));
  };

  return (
    <>
      <Button
        buttonRef={button}
        variant="ghost"
        size="nav"
        aria-label="Help and support"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <CircleHelp size={12} aria-hidden="true" />
        Help
      </Button>
      {open && (
        <div class="ost-help-menu" role="menu" aria-label="Help" ref={menu}>
          <button ref={item} type="button" role="menuitem" class="ost-menu-item" onClick={contact}>
            <Mail size={14} aria-hidden="true" />
            Contact Support
          </button>
        </div>
      )}
    </>
  );
}
