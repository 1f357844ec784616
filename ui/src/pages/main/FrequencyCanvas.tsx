import { useEffect, useRef } from "preact/hooks";
import type { MainStore } from "./store";
import { derive } from "./derived";
import { SpectrumState, drawSpectrum, readMeterColors } from "./frequency-curves";

/** The live spectrum: one frame per display refresh while the window is visible. */
export function Spectrum({ store, visible }: { store: MainStore; visible: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const state = useRef(new SpectrumState());

  useEffect(() => {
    if (!visible) return;
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    let frame = 0;
    const draw = (now: number) => {
      const s = store.state;
      const d = derive(s);
      state.current.step(now, { metrics: s.noiseMetrics, driverMissing: d.driverMissing, muted: s.muted, processingActive: d.processingActive });
      const ratio = Math.min(2, window.devicePixelRatio || 1);
      const width = el.clientWidth;
      const height = el.clientHeight;
      if (el.width !== Math.round(width * ratio) || el.height !== Math.round(height * ratio)) {
        el.width = Math.round(width * ratio);
        el.height = Math.round(height * ratio);
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      // The colours are read every frame, so a theme change shows at once.
      drawSpectrum(ctx, width, height, state.current, readMeterColors(el), d.reducing);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      cancelAnimationFrame(frame);
      state.current.pause();
    };
  }, [store, visible]);

  return <canvas ref={canvas} class="ost-spectrum-canvas" aria-hidden="true" />;
}
