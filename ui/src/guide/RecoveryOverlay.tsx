// Shown while the audio engine cannot reach the virtual microphone. It keeps the focus (Tab and
// Escape are caught before any other handler) until a status with another state arrives.
import { CircleAlert, LoaderCircle, Mic, TriangleAlert } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type EngineState } from "../bridge";

interface Recovery {
  heading: string;
  text: string;
  button: string;
  busy: string;
  failure: string;
  run: () => Promise<unknown>;
}

const RETRY_FAILED = "Ostrelle could not retry the connection. Restart the app and try again.";

export function recoveryFor(state: EngineState): Recovery | null {
  switch (state) {
    case "legacy_conflict":
      return {
        heading: "An earlier Ostrelle app is running",
        text: "Close it so this app can use the virtual microphone.",
        button: "Close and Connect",
        busy: "Closing earlier app…",
        failure: "The earlier Ostrelle app could not be closed. Close it from Windows, then try again.",
        run: () => commands.closeLegacyOstrelleAndRetry(),
      };
    case "driver_busy":
      return {
        heading: "The virtual microphone is already in use",
        text: "Another Windows session or app is using the virtual microphone. Close other Ostrelle sessions, then try again. If it continues, restart Windows.",
        button: "Try Again",
        busy: "Connecting…",
        failure: RETRY_FAILED,
        run: () => commands.retryAudioEngine(),
      };
    case "unavailable":
      return {
        heading: "Ostrelle lost its audio connection",
        text: "Ostrelle couldn’t connect to the virtual microphone. Try again. If it still can’t connect, restart Windows.",
        button: "Try Again",
        busy: "Connecting…",
        failure: RETRY_FAILED,
        run: () => commands.retryAudioEngine(),
      };
    default:
      return null;
  }
}

export function RecoveryOverlay({ state }: { state: EngineState }) {
  const recovery = recoveryFor(state);
  if (!recovery) return null;
  // A new state starts afresh.
  return <RecoveryCard key={state} state={state} recovery={recovery} />;
}

function RecoveryCard({ state, recovery }: { state: EngineState; recovery: Recovery }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const frame = requestAnimationFrame(() => button.current?.focus());
    const keep = (e: KeyboardEvent) => {
      if (e.key !== "Tab" && e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      button.current?.focus();
    };
    window.addEventListener("keydown", keep, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("keydown", keep, true);
      previous?.focus();
    };
  }, []);

  const run = async () => {
    if (running) return;
    setError(null);
    setRunning(true);
    try {
      await recovery.run();
    } catch (e) {
      console.error("Audio engine recovery failed:", e);
      setError(recovery.failure);
    } finally {
      setRunning(false);
    }
  };

  const Badge = state === "unavailable" ? CircleAlert : TriangleAlert;
  return (
    <div class="ost-recovery">
      <div class="ost-recovery-card" role="alertdialog" aria-modal="true" aria-labelledby="audio-recovery-title" aria-describedby="audio-recovery-text">
        <span class="ost-recovery-tile" aria-hidden="true">
          <Mic size={22} />
          <span class="ost-recovery-badge">
            <Badge size={12} />
          </span>
        </span>
        <h2 id="audio-recovery-title">{recovery.heading}</h2>
        <p id="audio-recovery-text">{recovery.text}</p>
        {error && (
          <p class="ost-recovery-error" role="alert">
            {error}
          </p>
        )}
        <button ref={button} type="button" class="ost-btn ost-btn-solid ost-tone-primary ost-size-md" disabled={running} aria-busy={running || undefined} onClick={() => void run()}>
          {running && <LoaderCircle size={14} class="ost-spin" aria-hidden="true" />}
          {running ? recovery.busy : recovery.button}
        </button>
      </div>
    </div>
  );
}
