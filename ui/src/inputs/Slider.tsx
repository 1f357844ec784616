// A range slider on the theme's slider colours, with an optional live fill and marker drawn over
// its track (the voice probability on the gate threshold) and optional tick marks.
export interface SliderProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  disabled?: boolean;
  onInput: (value: number) => void;
  live?: { value: number; open: boolean } | null;
  marker?: number;
}

export function Slider({ label, value, min, max, step, disabled = false, onInput, live, marker }: SliderProps) {
  const fraction = (v: number) => (Math.max(min, Math.min(max, v)) - min) / (max - min);
  return (
    <div class={`ost-slider${disabled ? " is-disabled" : ""}`} style={{ "--ost-slider-pos": `${fraction(value) * 100}%` }}>
      <div class="ost-slider-track" aria-hidden="true">
        <div class="ost-slider-fill" />
        {live && (
          <>
            <div class={`ost-slider-live${live.open ? " is-open" : ""}`} style={{ width: `${fraction(live.value) * 100}%` }} />
            <div class={`ost-slider-live-marker${live.open ? " is-open" : ""}`} style={{ left: `${fraction(live.value) * 100}%` }} />
          </>
        )}
        {marker !== undefined && <div class="ost-slider-marker" style={{ left: `${fraction(marker) * 100}%` }} />}
      </div>
      <input
        type="range"
        class="ost-slider-input"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onInput={(e) => onInput(Number((e.currentTarget as HTMLInputElement).value))}
      />
    </div>
  );
}
