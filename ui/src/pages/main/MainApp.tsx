// The main window's page: title bar, the two views, the overlays and the toaster, and the page's
// start-up (subscriptions, the initial load, visibility and the spectrum demand).
import { Minus, X } from "lucide-preact";
import { useEffect, useMemo } from "preact/hooks";
import {
  CURRENT_WINDOW,
  ThemeService,
  Toaster,
  commands,
  currentWindow,
  listen,
  toWindow,
  toast,
  useStore,
  NO_INPUT,
} from "../../bridge";
import { TitleBar } from "../../frame";
import { RecoveryOverlay } from "../../guide/RecoveryOverlay";
import { waitForCapabilities } from "../../shared/capabilities";
import { HomeView } from "./HomeView";
import { SettingsView } from "./SettingsView";
import { MainStore } from "./store";

/** The page-local notice that the window is going away, sent before the shell is asked. */
export const PAGE_HIDDEN = "main-window-hidden";

const FALLBACK_SENTENCE = "Ostrelle is set as the system input, so it can’t listen to the system default microphone.";

async function windowVisible(): Promise<boolean> {
  const [visible, minimized] = await Promise.all([currentWindow.isVisible(), currentWindow.isMinimized()]);
  return visible && !minimized && !document.hidden;
}

export function MainApp() {
  const store = useMemo(
    () =>
      new MainStore({
        getState: commands.getState,
        getDevices: commands.getDevices,
        capabilities: waitForCapabilities,
        setVisualizationConsumer: commands.setVisualizationConsumer,
      }),
    [],
  );
  const s = useStore(store);

  useEffect(() => {
    let gone = false;
    const offs: Array<() => void> = [];
    const keep = (p: Promise<() => void>, failure: string) =>
      p.then(
        (off) => {
          if (gone) off();
          else offs.push(off);
        },
        (e: unknown) => console.error(failure, e),
      );

    const load = () => store.initialLoad().catch((e: unknown) => console.error("Failed to init state:", e));

    // Events first; the initial load starts once every registration has settled.
    void Promise.allSettled([
      keep(listen("audio-engine-status-changed", (v) => store.assign("audioEngineStatus", v)), "Failed to listen for audio-engine status changes:"),
      keep(listen("microphone-access-changed", (v) => store.assign("microphoneAccess", v)), "Failed to listen for microphone access changes:"),
      keep(listen("input-device-changed", (v) => store.assign("selectedDevice", v)), "Failed to listen for input-device changes:"),
      keep(listen("nc-enabled-changed", (v) => store.assign("ncEnabled", v)), "Failed to listen for NC state changes:"),
      keep(listen("vad-enabled-changed", (v) => store.assign("vadEnabled", v)), "Failed to listen for VAD state changes:"),
      keep(listen("vad-gate-enabled-changed", (v) => store.assign("vadGateEnabled", v)), "Failed to listen for voice-gate state changes:"),
    ]).then(() => !gone && void load());

    const recompute = async () => {
      try {
        store.setVisible(await windowVisible());
      } catch {
        store.setVisible(!document.hidden);
      }
    };
    void recompute().then(() => !gone && store.setPageReady());

    // Shown again: the spectrum starts afresh, and a load that failed runs again.
    const shown = () => {
      store.forgetDemand();
      store.setVisible(true);
      void recompute();
      if (!store.state.initialized) void load();
    };
    const hidden = () => store.setVisible(false);
    void keep(listen("main-window-shown", shown, CURRENT_WINDOW), "Failed to listen for the main window being shown:");
    void keep(listen("main-window-hidden", hidden, CURRENT_WINDOW), "Failed to listen for the main window being hidden:");
    void keep(currentWindow.onFocusChanged((focused) => focused && shown()), "Failed to listen for window focus:");
    void keep(currentWindow.onResized(() => void recompute()), "Failed to listen for window size changes:");
    window.addEventListener(PAGE_HIDDEN, hidden);
    const documentVisibility = () => (document.hidden ? hidden() : void recompute());
    document.addEventListener("visibilitychange", documentVisibility);

    void keep(listen("noise-metrics", (m) => store.takeMetrics(m), toWindow("main")), "Failed to listen for noise metrics:");
    void keep(
      listen("driver-installed", (installed) => {
        const was = store.state.driverInstalled;
        store.assign("driverInstalled", installed);
        if (!was && installed) toast.success("Virtual microphone driver installed");
      }),
      "Failed to listen for driver changes:",
    );
    void keep(
      listen("input-fallback-active", (device) => {
        if (device === NO_INPUT) {
          toast.warning("No microphone to listen to", {
            description: `${FALLBACK_SENTENCE} Choose a physical microphone in Ostrelle or in your system sound settings.`,
          });
        } else {
          toast.info(`Listening to ${device}`, {
            description: `${FALLBACK_SENTENCE} It will return to the default when that is a physical microphone.`,
          });
        }
      }),
      "Failed to listen for input fallback:",
    );
    void keep(listen("mute-changed", (muted) => store.assign("muted", muted)), "Failed to listen for mute changes:");

    const unload = () => {
      commands.setVisualizationConsumer("main-spectrum", false).catch(() => undefined);
    };
    window.addEventListener("pagehide", unload);
    return () => {
      gone = true;
      unload();
      for (const off of offs) off();
      window.removeEventListener(PAGE_HIDDEN, hidden);
      window.removeEventListener("pagehide", unload);
      document.removeEventListener("visibilitychange", documentVisibility);
    };
  }, [store]);

  const leave = (how: "minimize" | "hide") => {
    // The page stops drawing at once, before the shell reports anything.
    window.dispatchEvent(new Event(PAGE_HIDDEN));
    currentWindow[how]().catch((e: unknown) => console.error(`Failed to ${how} the window:`, e));
  };

  return (
    <div class="ost-main">
      <ThemeService />
      <TitleBar label="Ostrelle" class="ost-main-titlebar">
        <button type="button" class="ost-titlebar-button" aria-label="Minimize" onClick={() => leave("minimize")}>
          <Minus size={14} aria-hidden="true" />
        </button>
        <button type="button" class="ost-titlebar-button ost-titlebar-close" aria-label="Close" onClick={() => leave("hide")}>
          <X size={14} aria-hidden="true" />
        </button>
      </TitleBar>
      <main class="ost-main-area">
        <h1 class="ost-sr-only">{s.activeView === "settings" ? "Ostrelle Settings" : "Ostrelle"}</h1>
        {s.activeView === "home" ? <HomeView store={store} /> : <SettingsView store={store} />}
      </main>
      <RecoveryOverlay state={s.audioEngineStatus.state} />
      <Toaster />
    </div>
  );
}
