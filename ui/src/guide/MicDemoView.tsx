import { LoaderCircle, Pause, Play, RotateCcw } from "lucide-preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { commands, listen, toWindow, useStore } from "../bridge";
import { Button, SwitchGraphic } from "../frame";
import { BAR_COUNT, MicDemo, SENTENCES, barHeight, formatTime, type AudioSource, type DemoEnvironment, type DemoState, type Player } from "./demo";

function base64Bytes(base64: string): Uint8Array<ArrayBuffer> {
  const text = atob(base64);
  const bytes = new Uint8Array(new ArrayBuffer(text.length));
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function audioSource(base64: string): AudioSource {
  const url = URL.createObjectURL(new Blob([base64Bytes(base64)], { type: "audio/wav" }));
  return { url, dispose: () => URL.revokeObjectURL(url) };
}

function audioPlayer(source: AudioSource, loop: boolean): Player {
  const audio = new Audio(source.url);
  audio.loop = loop;
  audio.preload = "auto";
  return {
    get loop() {
      return audio.loop;
    },
    set loop(v: boolean) {
      audio.loop = v;
    },
    get currentTime() {
      return audio.currentTime;
    },
    set currentTime(v: number) {
      audio.currentTime = v;
    },
    ready: () =>
      new Promise<number>((resolve, reject) => {
        if (audio.readyState >= 1 && Number.isFinite(audio.duration)) {
          resolve(audio.duration);
          return;
        }
        audio.addEventListener("loadedmetadata", () => resolve(audio.duration), { once: true });
        audio.addEventListener("error", () => reject(new Error("media error")), { once: true });
      }),
    play: () => audio.play(),
    pause: () => audio.pause(),
    onEnded: (handler) => audio.addEventListener("ended", handler),
    dispose: () => {
      audio.pause();
      audio.removeAttribute("src");
      audio.load();
    },
  };
}

const browserEnvironment: DemoEnvironment = {
  program: commands,
  source: audioSource,
  player: audioPlayer,
  now: () => performance.now(),
  everyFrame: (frame) => {
    let id = requestAnimationFrame(function tick() {
      frame();
      id = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(id);
  },
};

/**
 * The demo of the guide's main view. `active` is whether the level monitor should run (window
 * shown, no app guide open); the demo itself stays while an app guide is open.
 */
export function MicDemoView({ device, session, active }: { device: string; session: number; active: boolean }) {
  const demo = useMemo(() => new MicDemo(browserEnvironment), []);
  const s = useStore<DemoState>(demo);
  demo.setDevice(device);

  useEffect(() => {
    const offs: Array<Promise<() => void>> = [
      listen("audio-level", (level) => demo.level(level), toWindow("guide")),
      listen("noise-metrics", (m) => demo.level(m.inputLevel ?? 0), toWindow("guide")),
    ];
    for (const o of offs) o.catch((e: unknown) => console.error("Failed to listen for the microphone level:", e));
    return () => {
      for (const o of offs) void o.then((off) => off(), () => undefined);
      demo.remove();
    };
  }, [demo]);

  const [first, setFirst] = useState(true);
  useEffect(() => {
    if (first) {
      setFirst(false);
      return;
    }
    demo.reset();
  }, [device, session]);

  useEffect(() => {
    void demo.monitor(active ? device : null);
  }, [active, device]);

  return (
    <section class="ost-demo" aria-label="Microphone demo">
      {s.stage === "done" && s.result ? <DoneRows demo={demo} s={s} /> : <RecordRows demo={demo} s={s} />}
    </section>
  );
}

function time(seconds: number, total: string) {
  return (
    <span class="ost-demo-time">
      {formatTime(seconds)} / {total}
    </span>
  );
}

function RecordRows({ demo, s }: { demo: MicDemo; s: DemoState }) {
  const waiting = s.stage === "starting" || s.stage === "processing";
  const recording = s.stage === "recording";
  const bars = s.stage === "processing" && s.returnedBars.length > 0 ? s.returnedBars : s.liveBars;
  const name = recording ? "Stop recording" : waiting ? "Processing recording" : "Record a microphone sample";
  const sentence = `“${SENTENCES[s.sentence]}”`;
  return (
    <>
      <div class="ost-demo-row">
        <button
          type="button"
          class={`ost-record${waiting ? " is-waiting" : ""}`}
          aria-label={name}
          disabled={!demo.deviceIsReal || waiting}
          onClick={() => demo.press()}
        >
          {waiting ? (
            <LoaderCircle size={16} class="ost-spin" aria-hidden="true" />
          ) : (
            <span class={recording ? "ost-record-square" : "ost-record-disc"} aria-hidden="true" />
          )}
        </button>
        <div class="ost-demo-bars" role="img" aria-label="Recording waveform">
          {bars.map((v, i) => {
            const lit = s.stage === "processing" || (recording && i / (BAR_COUNT - 1) <= s.elapsed / 5);
            const tone = recording ? "is-recording" : s.stage === "processing" ? "is-processing" : "is-idle";
            return <span key={i} class={`ost-demo-bar ${lit ? `is-lit ${tone}` : ""}`} style={{ height: `${lit ? barHeight(v) : 7}%` }} />;
          })}
        </div>
        {time(s.elapsed, "0:05")}
      </div>
      <div class="ost-demo-status" role="status" aria-live="polite">
        {recording && (
          <span>
            <span class="ost-demo-recording">Recording…</span> <span class="ost-demo-sentence">{sentence}</span>
          </span>
        )}
        {s.stage === "starting" && <span>Starting microphone…</span>}
        {s.stage === "processing" && <span>Preparing your comparison locally…</span>}
        {s.stage === "error" && (
          <span class="ost-demo-error" role="alert" title={s.error ?? "Recording failed. Try again."}>
            {s.error ?? "Recording failed. Try again."}
          </span>
        )}
        {s.stage === "idle" && (
          <>
            <span>
              Tap record, then read: <span class="ost-demo-sentence">{sentence}</span>
            </span>
            <button type="button" class="ost-pill" onClick={() => demo.nextSentence()}>
              New Sentence
            </button>
          </>
        )}
      </div>
    </>
  );
}

function DoneRows({ demo, s }: { demo: MicDemo; s: DemoState }) {
  const result = s.result!;
  const wave = s.processedView ? result.cleanWaveform : result.originalWaveform;
  return (
    <>
      <div class="ost-demo-row">
        <button
          type="button"
          class={`ost-play${s.processedView ? " is-processed" : ""}`}
          aria-label={s.playing ? "Pause sample" : "Play sample"}
          onClick={() => demo.togglePlay()}
        >
          {s.playing ? <Pause size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
        </button>
        <div class="ost-demo-bars" role="img" aria-label={s.processedView ? "Processed recording waveform" : "Raw recording waveform"}>
          {wave.map((v, i) => {
            const played = wave.length > 1 ? i / (wave.length - 1) <= s.playhead : s.playhead > 0;
            return (
              <span
                key={i}
                class={`ost-demo-bar is-result${played ? (s.processedView ? " is-played-processed" : " is-played-raw") : ""}`}
                style={{ height: `${barHeight(v)}%` }}
              />
            );
          })}
          {s.playing && <span class="ost-demo-playhead" style={{ left: `${s.playhead * 100}%` }} />}
        </div>
        {time(s.playhead * s.duration, formatTime(Math.ceil(s.duration)))}
        <Button variant="ghost" size="compact" onClick={() => demo.reset()}>
          <RotateCcw size={12} aria-hidden="true" />
          Record again
        </Button>
      </div>
      <div class="ost-demo-row ost-demo-switches">
        <button
          type="button"
          role="switch"
          aria-checked={s.processedView}
          class={`ost-demo-nc${s.processedView ? " is-on" : ""}`}
          onClick={() => demo.setProcessedView(!s.processedView)}
        >
          <SwitchGraphic on={s.processedView} />
          <span>{s.processedView ? "Noise Cancellation On" : "Microphone passing through raw"}</span>
        </button>
        <button type="button" role="switch" aria-checked={s.loop} class={`ost-pill ost-loop${s.loop ? " is-on" : ""}`} onClick={() => demo.setLoop(!s.loop)}>
          <span class="ost-loop-dot" aria-hidden="true" />
          Loop
        </button>
      </div>
      {s.playbackError && (
        <div class="ost-demo-status" role="status" aria-live="polite">
          <span class="ost-demo-error">{s.playbackError}</span>
        </div>
      )}
    </>
  );
}
