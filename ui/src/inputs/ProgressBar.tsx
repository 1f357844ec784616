/** A labelled progress bar; the fill animates to the percentage. */
export function ProgressBar({ label, percent }: { label: string; percent: number }) {
  const value = Math.max(0, Math.min(100, Math.round(percent)));
  return (
    <div class="ost-progress">
      <div class="ost-progress-row">
        <span class="ost-progress-label">{label}</span>
        <span class="ost-progress-value">{value}%</span>
      </div>
      <div class="ost-progress-track" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value}>
        <div class="ost-progress-fill" style={{ width: `${value}%` }} />
      </div>
    </div>
  );
}
