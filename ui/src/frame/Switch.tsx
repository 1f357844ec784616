/** The toggle switch's picture; the control around it carries the switch role and the click. */
export function SwitchGraphic({ on, disabled = false }: { on: boolean; disabled?: boolean }) {
  return (
    <span class={`ost-switch${on ? " is-on" : ""}${disabled ? " is-disabled" : ""}`} aria-hidden="true">
      <span class="ost-switch-knob" />
    </span>
  );
}
