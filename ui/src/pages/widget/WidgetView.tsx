// The floating widget: a pill with the microphone and a wave meter of the level. Dragging moves the
// window unless locked; a right click opens the program's widget menu.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { CURRENT_WINDOW, ChangeCounter, ThemeService, commands, currentWindow, listen } from "../../bridge";
import { BARS, MeterLoop, WaveMeter } from "./meter";

function MicIcon({ muted }: { muted: boolean }) {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <rect x="9" y="2" width="6" height="12" rx="3" />
      <path d="M5 10v1a7 7 0 0 0 14 0v-1" />
      <path d="M12 18v4" />
      {muted && <path d="M3 3l18 18" />}
    </svg>
  );
}

export function Widget() {
  const [muted, setMuted] = useState(false);
  const [locked, setLocked] = useState(false);
  const [visible, setVisible] = useState(false);
  const [bars, setBars] = useState<readonly number[]>(() => new Array<number>(BARS).fill(0));
  const live = useRef({ level: 0, muted: false, visible: false });
  const meter = useMemo(() => new WaveMeter(), []);
  const loop = useMemo(
    () =>
      new MeterLoop(
        meter,
        () => live.current,
        (b) => setBars(b.slice()),
      ),
    [meter],
  );

  const applyVisible = (v: boolean) => {
    live.current.visible = v;
    setVisible(v);
    if (!v) {
      live.current.level = 0;
      loop.stop();
      meter.reset(live.current.muted);
      setBars(meter.bars.slice());
    } else loop.start();
  };
  const applyLevel = (level: number) => {
    live.current.level = level;
    if (live.current.visible) loop.start();
  };
  const applyMuted = (m: boolean) => {
    live.current.muted = m;
    setMuted(m);
    if (live.current.visible) loop.start();
  };

  useEffect(() => {
    let gone = false;
    const offs: Array<() => void> = [];
    const keep = (off: () => void) => (gone ? off() : offs.push(off));
    const visibilityEvents = new ChangeCounter();
    const muteEvents = new ChangeCounter();

    commands.getWidgetConfig().then(
      (c) => !gone && setLocked(c.locked),
      () => undefined,
    );

    listen(
      "widget-visibility-changed",
      (v) => {
        visibilityEvents.bump();
        applyVisible(v);
      },
      CURRENT_WINDOW,
    ).then(
      (off) => {
        keep(off);
        // An event is always newer than the query's answer.
        const noted = visibilityEvents.note();
        currentWindow.isVisible().then(
          (v) => !gone && visibilityEvents.unchangedSince(noted) && applyVisible(v),
          () => undefined,
        );
      },
      (e: unknown) => {
        console.error("Failed to initialize widget visibility:", e);
        applyVisible(false);
      },
    );
    listen("audio-level", (l) => applyLevel(l), CURRENT_WINDOW).then(keep, (e: unknown) => console.error("Failed to listen for the audio level:", e));
    listen(
      "mute-changed",
      (m) => {
        muteEvents.bump();
        applyMuted(m);
      },
      CURRENT_WINDOW,
    ).then(
      (off) => {
        keep(off);
        // The widget may start while the microphone is already muted.
        const noted = muteEvents.note();
        commands.getState().then(
          (s) => !gone && muteEvents.unchangedSince(noted) && applyMuted(s.muted),
          (e: unknown) => console.warn("Failed to read the mute state:", e),
        );
      },
      (e: unknown) => console.error("Failed to listen for mute changes:", e),
    );
    listen("widget-lock-changed", (l) => setLocked(l), CURRENT_WINDOW).then(keep, (e: unknown) =>
      console.error("Failed to listen for the widget lock:", e),
    );
    currentWindow
      .onMoved(() => {
        currentWindow.outerPosition().then(
          (p) => commands.saveWidgetPosition(p.x, p.y).catch(() => undefined),
          () => undefined,
        );
      })
      .then(keep, (e: unknown) => console.error("Failed to listen for widget moves:", e));

    return () => {
      gone = true;
      loop.stop();
      for (const off of offs) off();
    };
  }, [loop]);

  const press = (e: MouseEvent) => {
    if (e.button !== 0 || locked) return;
    currentWindow.startDragging().catch(() => undefined);
  };
  const menu = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    commands.showWidgetContextMenu().catch((error: unknown) => console.error("[Widget] menu error:", error));
  };

  return (
    <>
      <ThemeService />
      <div class="widget-shell" data-visible={visible}>
        <div class={`widget-pill${locked ? " locked" : ""}`} data-muted={muted ? "true" : undefined} onMouseDown={press} onContextMenu={menu}>
          <span class="widget-mic">
            <MicIcon muted={muted} />
          </span>
          <span class="widget-wave-meter" aria-hidden="true">
            {bars.map((h, i) => (
              <span
                key={i}
                class={`widget-wave-bar${muted ? " muted" : ""}`}
                style={{ height: `${18 + 82 * h}%`, opacity: muted || h <= 0.05 ? 0.45 : 1 }}
              />
            ))}
          </span>
          <span class="ost-sr-only" role="status">
            {muted ? "Microphone muted" : "Microphone live"}
          </span>
        </div>
      </div>
    </>
  );
}
