// The everyday panel: mute, input, noise cancellation, the voice gate, the live spectrum and the
// local monitor, with the overlays that block it while the driver or microphone access is missing.
import { AudioLines, Headphones, Mic, MicOff, RefreshCw, ShieldCheck, TriangleAlert } from "lucide-preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { commands, errorText, listen, toast, useStore } from "../../bridge";
import { Button, Select, SwitchGraphic } from "../../frame";
import { AccessPanel } from "../../guide/AccessPanel";
import { Slider } from "../../inputs";
import { derive, inputChoices, liveThreshold, processingStatus } from "./derived";
import { GateSliders } from "./gate";
import { MainFooter } from "./MainFooter";
import { Spectrum } from "./FrequencyCanvas";
import type { MainStore } from "./store";

export function HomeView({ store }: { store: MainStore }) {
  const s = useStore(store);
  const d = derive(s);
  const gate = useMemo(() => new GateSliders(store, commands.setVadGate), [store]);
  const [devicePending, setDevicePending] = useState(false);

  useEffect(() => {
    let gone = false;
    let off: (() => void) | null = null;
    listen("devices-changed", () => {
      store.deviceRefresh().catch((e: unknown) => console.error("Failed to refresh devices:", e));
    }).then(
      (u) => (gone ? u() : (off = u)),
      (e: unknown) => console.error("Failed to listen for device changes:", e),
    );
    return () => {
      gone = true;
      off?.();
      gate.cancel();
    };
  }, [store, gate]);

  const toggleMute = async () => {
    if (d.driverMissing) return;
    const target = !store.state.muted;
    try {
      await commands.setMuted(target);
      store.assign("muted", target);
    } catch (e) {
      console.error("Failed to toggle mute:", e);
      if (!target) toast.error("Microphone is still muted", { description: errorText(e) });
    }
  };

  const changeDevice = async (id: string) => {
    const now = derive(store.state);
    if (now.driverMissing || !store.state.initialized || devicePending || id === store.state.selectedDevice) return;
    setDevicePending(true);
    try {
      store.assign("selectedDevice", await commands.setDevice(id));
    } catch (e) {
      console.error("Failed to change device:", e);
      try {
        store.assign("selectedDevice", (await commands.getState()).selected_device);
      } catch (e2) {
        console.error("Failed to reconcile device selection:", e2);
      }
    } finally {
      setDevicePending(false);
    }
  };

  const toggleNc = async () => {
    if (derive(store.state).controlsDisabled) return;
    const target = !store.state.ncEnabled;
    try {
      await commands.setNcEnabled(target);
      store.assign("ncEnabled", target);
    } catch (e) {
      console.error("Failed to toggle NC:", e);
    }
  };

  const toggleGate = async () => {
    if (derive(store.state).controlsDisabled) return;
    const old = store.state.vadGateEnabled;
    store.assign("vadGateEnabled", !old);
    const { vadGateThreshold, vadGateReleaseMs } = store.state;
    try {
      await commands.setVadGate(!old, vadGateThreshold, vadGateReleaseMs);
    } catch (e) {
      console.error("Failed to toggle voice gate:", e);
      store.assign("vadGateEnabled", old);
    }
  };

  const blocked = d.driverMissing || d.accessBlocked;
  const micLook = s.muted ? "is-muted" : d.deviceAvailable ? "is-active" : "is-idle";
  const status = processingStatus(s, d);
  const live = liveThreshold(s, d);
  const caps = s.runtimeCapabilities;

  return (
    <div class="ost-view ost-home">
      {d.driverMissing && (
        <div class="ost-strip" role="status">
          <TriangleAlert size={13} aria-hidden="true" />
          <span>Virtual microphone not installed</span>
        </div>
      )}
      <div class="ost-content">
        <div class={`ost-scroll-area${blocked ? " is-blocked" : ""}`} inert={blocked}>
          <section class="ost-section" aria-labelledby="controls-heading">
            <h2 id="controls-heading" class="ost-section-heading">
              Controls
            </h2>
            <div class={`ost-card${d.ncShownOn || d.gateShownOn ? " ost-card-active-border" : ""}`}>
              <div class="ost-row ost-input-row">
                <div class="ost-row-head">
                  <span class={`ost-icon-square ${micLook}`} aria-hidden="true">
                    {s.muted ? <MicOff size={16} /> : <Mic size={16} />}
                  </span>
                  <span class="ost-row-title">Input Device</span>
                  <Button
                    size="compact"
                    variant={s.muted ? "outline" : "surface"}
                    tone={s.muted ? "danger" : "neutral"}
                    class="ost-mute"
                    pressed={s.muted}
                    disabled={d.driverMissing}
                    aria-label={s.muted ? "Unmute microphone" : "Mute microphone"}
                    onClick={() => void toggleMute()}
                  >
                    {s.muted ? "Unmute" : "Mute"}
                  </Button>
                </div>
                <Select
                  label="Input device"
                  options={inputChoices(s.devices)}
                  value={s.selectedDevice}
                  disabled={d.driverMissing || !s.initialized || devicePending}
                  onChange={(v) => void changeDevice(v)}
                />
              </div>
              <button
                type="button"
                role="switch"
                aria-checked={d.ncShownOn}
                aria-label={d.ncShownOn ? "Disable noise cancellation" : "Enable noise cancellation"}
                class="ost-row ost-switch-row"
                disabled={d.controlsDisabled}
                onClick={() => void toggleNc()}
              >
                <span class={`ost-icon-square ${d.ncShownOn ? "is-active" : "is-idle"}`} aria-hidden="true">
                  <AudioLines size={16} />
                </span>
                <span class="ost-row-title">Noise Cancellation</span>
                <span class={`ost-state-word${d.ncShownOn ? " is-on" : ""}`}>{d.ncShownOn ? "On" : "Off"}</span>
                <SwitchGraphic on={d.ncShownOn} disabled={d.controlsDisabled} />
              </button>
              <div class="ost-row ost-gate-row">
                <button
                  type="button"
                  role="switch"
                  aria-checked={d.gateShownOn}
                  aria-label={d.gateShownOn ? "Disable voice gate" : "Enable voice gate"}
                  class="ost-switch-row"
                  disabled={d.controlsDisabled}
                  onClick={() => void toggleGate()}
                >
                  <span class={`ost-icon-square ${d.gateShownOn ? "is-active" : "is-idle"}`} aria-hidden="true">
                    <ShieldCheck size={16} />
                  </span>
                  <span class="ost-row-title">Voice Gate</span>
                  <span class={`ost-state-word${d.gateShownOn ? " is-on" : ""}`}>{d.gateShownOn ? "On" : "Off"}</span>
                  <SwitchGraphic on={d.gateShownOn} disabled={d.controlsDisabled} />
                </button>
                <div class="ost-gate-sliders">
                  <label class="ost-slider-row">
                    <span class="ost-slider-label">Threshold</span>
                    <Slider
                      label="Voice gate threshold"
                      value={Math.round(s.vadGateThreshold * 100)}
                      min={5}
                      max={95}
                      step={1}
                      disabled={d.slidersDisabled}
                      live={live}
                      onInput={(v) => gate.moveThreshold(v)}
                    />
                    <span class="ost-slider-value">{Math.round(s.vadGateThreshold * 100)}%</span>
                  </label>
                  <label class="ost-slider-row">
                    <span class="ost-slider-label">Release</span>
                    <Slider
                      label="Voice gate release"
                      value={s.vadGateReleaseMs}
                      min={0}
                      max={2000}
                      step={50}
                      disabled={d.slidersDisabled}
                      onInput={(v) => gate.moveRelease(v)}
                    />
                    <span class="ost-slider-value">{s.vadGateReleaseMs}ms</span>
                  </label>
                </div>
              </div>
            </div>
          </section>
          <section class="ost-section" aria-labelledby="monitor-heading">
            <h2 id="monitor-heading" class="ost-section-heading">
              Monitor
            </h2>
            <div class="ost-card">
              <div class="ost-row ost-spectrum-row">
                <div class="ost-legend" aria-hidden="true">
                  <span class="ost-legend-item">
                    <span class="ost-swatch is-input" /> Input
                  </span>
                  <span class="ost-legend-item">
                    <span class="ost-swatch is-output" /> Output
                  </span>
                </div>
                <Spectrum store={store} visible={s.visible} />
                <div class="ost-axis" aria-hidden="true">
                  {["20", "100", "500", "1k", "5k", "20k"].map((l) => (
                    <span key={l}>{l}</span>
                  ))}
                </div>
              </div>
              <div class="ost-row ost-status-row">
                <span class={`ost-dot is-${status.dot}`} aria-hidden="true" />
                <span class={`ost-status-text is-${status.textTone}`}>{status.text}</span>
                {caps?.virtualMicrophone.localMonitor && s.driverInstalled && <ListenControl store={store} />}
              </div>
            </div>
          </section>
        </div>
        {d.driverMissing ? <MissingDriverOverlay store={store} /> : d.accessBlocked ? <AccessOverlay store={store} /> : null}
      </div>
      <MainFooter store={store} view="home" />
    </div>
  );
}

function ListenControl({ store }: { store: MainStore }) {
  const s = useStore(store);
  const [enabled, setEnabled] = useState(false);
  const [lastError, setLastError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const usable = s.initialized && s.driverInstalled;

  useEffect(() => {
    if (!usable || loaded) return;
    setLoaded(true);
    commands.getVirtualMicMonitorState().then(
      (m) => {
        setEnabled(m.enabled);
        setLastError(m.lastError);
      },
      (e: unknown) => {
        console.error("Failed to load virtual mic monitor state:", e);
        setLastError(errorText(e));
      },
    );
  }, [usable, loaded]);

  const toggle = async () => {
    if (pending || !s.driverInstalled) return;
    setPending(true);
    setLastError(null);
    try {
      const m = await commands.setVirtualMicMonitorEnabled(!enabled);
      setEnabled(m.enabled);
      setLastError(m.lastError);
    } catch (e) {
      console.error("Failed to toggle virtual mic monitor:", e);
      setLastError(errorText(e));
      try {
        setEnabled((await commands.getVirtualMicMonitorState()).enabled);
      } catch {
        setEnabled(false);
      }
    } finally {
      setPending(false);
    }
  };

  return (
    <span class="ost-listen">
      <Button
        size="micro"
        variant={enabled ? "soft" : "surface"}
        tone={enabled ? "primary" : "neutral"}
        pressed={enabled}
        busy={pending}
        disabled={!s.driverInstalled}
        title={lastError ?? "Listen to the processed Ostrelle virtual microphone through your default output device."}
        aria-label={enabled ? "Stop listening to virtual microphone" : "Listen to virtual microphone"}
        onClick={() => void toggle()}
      >
        <Headphones size={12} aria-hidden="true" />
        Listen
      </Button>
      {lastError && <span class="ost-dot is-danger ost-listen-error" role="img" title={lastError} aria-label={lastError} />}
    </span>
  );
}

function MissingDriverOverlay({ store }: { store: MainStore }) {
  const s = useStore(store);
  const installation = s.runtimeCapabilities?.virtualMicrophone.installation ?? "unsupported";

  const install = async () => {
    try {
      await commands.openDriverWizardWindow();
    } catch (e) {
      toast.error("Failed to open driver setup", { description: errorText(e) });
    }
  };

  const refresh = async () => {
    try {
      if (await store.driverRefresh()) toast.success("Virtual microphone driver found");
      else toast.info("Driver still missing", { description: "Install the virtual microphone to enable audio controls." });
    } catch (e) {
      toast.error("Failed to refresh driver status", { description: errorText(e) });
    }
  };

  return (
    <div class="ost-overlay">
      <section class="ost-overlay-card ost-driver-card" aria-labelledby="driver-missing-title">
        <span class="ost-glow" aria-hidden="true" />
        <span class="ost-driver-icon" aria-hidden="true">
          <Mic size={25} />
        </span>
        <h2 id="driver-missing-title" class="ost-sr-only">
          Virtual microphone not installed
        </h2>
        <p class="ost-driver-text">Ostrelle requires a virtual microphone to integrate with apps like Discord, Zoom, Teams and others.</p>
        <div class="ost-driver-actions">
          {installation !== "unsupported" && (
            <Button variant="solid" tone="primary" size="md" onClick={() => void install()}>
              Install Virtual Microphone
            </Button>
          )}
          <Button variant="ghost" tone="neutral" onClick={() => void refresh()}>
            <RefreshCw size={14} aria-hidden="true" />
            Refresh Status
          </Button>
        </div>
        {installation === "system_package" && <p class="ost-warning-box">The system installer will guide you through adding the microphone.</p>}
        {installation === "in_app" && <p class="ost-warning-box">Windows will ask for permission to add the microphone.</p>}
        {installation === "unsupported" && <p class="ost-warning-text">Virtual microphone installation is unavailable on this platform.</p>}
      </section>
    </div>
  );
}

function AccessOverlay({ store }: { store: MainStore }) {
  const s = useStore(store);
  return (
    <div class="ost-overlay">
      <div class="ost-overlay-card">
        <AccessPanel access={s.microphoneAccess} onAccess={(a) => store.assign("microphoneAccess", a)} />
      </div>
    </div>
  );
}
