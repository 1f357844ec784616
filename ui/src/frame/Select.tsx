// The select dropdown: a button that opens a list of options below it. Arrow keys, Home and End
// move through the options, Enter or Space chooses, Escape or a press outside closes.
import { ChevronDown } from "lucide-preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  options: readonly SelectOption[];
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  placeholder?: string;
  label: string;
}

export function Select({ options, value, onChange, disabled = false, placeholder = "Select…", label }: SelectProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();
  const current = options.find((o) => o.value === value);
  const shown = current?.label ?? placeholder;

  useEffect(() => {
    if (!open) return;
    const outside = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside, true);
    // The chosen option (or the first) takes the focus when the list opens.
    const items = list.current?.querySelectorAll<HTMLButtonElement>("[role=option]");
    const index = Math.max(0, options.findIndex((o) => o.value === value));
    items?.[index]?.focus();
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [open]);

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  const choose = (v: string) => {
    close(true);
    if (v !== value) onChange(v);
  };

  const onListKey = (e: KeyboardEvent) => {
    const items = [...(list.current?.querySelectorAll<HTMLButtonElement>("[role=option]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => items[(i + items.length) % items.length]?.focus();
    if (e.key === "ArrowDown") focus(at + 1);
    else if (e.key === "ArrowUp") focus(at - 1);
    else if (e.key === "Home") focus(0);
    else if (e.key === "End") focus(items.length - 1);
    else if (e.key === "Escape") close(true);
    else if (e.key === "Tab") setOpen(false);
    else return;
    if (e.key !== "Tab") {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  return (
    <div class="ost-select" ref={root}>
      <button
        ref={button}
        type="button"
        class="ost-select-button"
        disabled={disabled}
        title={shown}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        onClick={() => setOpen(!open)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            setOpen(true);
          }
        }}
      >
        <span class={`ost-select-value${current ? "" : " is-placeholder"}`}>{shown}</span>
        <ChevronDown size={14} class={`ost-select-chevron${open ? " is-open" : ""}`} aria-hidden="true" />
      </button>
      {open && (
        <div class="ost-select-list" role="listbox" id={listId} aria-label={label} ref={list} onKeyDown={onListKey}>
          {options.map((o) => (
            <button
              key={o.value}
              type="button"
              role="option"
              aria-selected={o.value === value}
              class={`ost-select-option${o.value === value ? " is-selected" : ""}`}
              title={o.label}
              onClick={() => choose(o.value)}
            >
              <span class="ost-select-option-label">{o.label}</span>
              {o.value === value && <span class="ost-select-dot" aria-hidden="true" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
