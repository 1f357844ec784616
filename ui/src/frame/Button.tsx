import type { ComponentChildren, JSX, Ref } from "preact";

export type ButtonVariant = "surface" | "outline" | "soft" | "solid" | "ghost";
export type ButtonTone = "neutral" | "primary" | "warning" | "danger";
export type ButtonSize = "micro" | "compact" | "sm" | "md" | "nav" | "icon";

export interface ButtonProps extends Omit<JSX.HTMLAttributes<HTMLButtonElement>, "size"> {
  variant?: ButtonVariant;
  tone?: ButtonTone;
  size?: ButtonSize;
  busy?: boolean;
  pressed?: boolean;
  disabled?: boolean;
  type?: "button" | "submit";
  buttonRef?: Ref<HTMLButtonElement>;
  children?: ComponentChildren;
}

/** The shared page button: five variants in four tones and six sizes. */
export function Button({
  variant = "surface",
  tone = "neutral",
  size = "md",
  busy = false,
  pressed,
  disabled = false,
  type = "button",
  class: extra,
  buttonRef,
  children,
  ...rest
}: ButtonProps) {
  return (
    <button
      {...rest}
      ref={buttonRef}
      type={type}
      class={`ost-btn ost-btn-${variant} ost-tone-${tone} ost-size-${size}${busy ? " is-busy" : ""}${extra ? ` ${String(extra)}` : ""}`}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      aria-pressed={pressed}
    >
      {children}
    </button>
  );
}
