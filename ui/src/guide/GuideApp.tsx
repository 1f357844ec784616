// The setup guide: the microphone, its demo, the virtual microphone's readiness and the
// calling-app guides, with Finish and dismissal.
import { Check, Mic } from "lucide-preact";
import { useEffect, useMemo } from "preact/hooks";
import { ThemeService, Toaster, commands, currentWindow, errorText, listen, useStore } from "../bridge";
import { Button, Select, WizardFooter, WizardShell } from "../frame";
import { AccessPanel } from "./AccessPanel";
import { AppGuideView } from "./AppGuideView";
import { AppPicker } from "./AppPicker";
import { findGuide } from "./catalogue";
import { GuideModel, type GuideState } from "./guide-model";
import { guideChoices } from "./choices";
import { MicDemoView } from "./MicDemoView";
import { RecoveryOverlay } from "./RecoveryOverlay";
import "../styles/guide-app.css";

const PRODUCT = "Ostrelle";

export function titlebarLabel(chosen: string | null): string {
  if (chosen === null) return `${PRODUCT} Setup`;
  if (chosen === "generic") return `${PRODUCT} Setup - Any App`;
  return `${PRODUCT} Setup - ${findGuide(chosen)?.name ?? chosen}`;
}

export function GuideApp() {
  const model = useMemo(
    () =>
      new GuideModel({
        getState: commands.getState,
        getDevices: commands.getDevices,
        getVirtualMicrophoneInfo: commands.getVirtualMicrophoneInfo,
        setDevice: commands.setDevice,
        completeOnboarding: commands.completeOnboarding,
        dismissOnboarding: commands.dismissOnboarding,
        hideWindow: () => currentWindow.hide(),
      }),
    [],
  );
  const s = useStore<GuideState>(model);

  useEffect(() => {
    let gone = false;
    const offs: Array<() => void> = [];
    const keep = (p: Promise<() => void>, failure: string) =>
      p.then(
        (off) => (gone ? off() : offs.push(off)),
        (e: unknown) => console.error(failure, e),
      );
    // The first refresh waits for the status listener, so no status event slips between them.
    void keep(
      listen("audio-engine-status-changed", (status) => model.statusChanged(status)),
      "Failed to listen for audio-engine status changes:",
    ).finally(() => !gone && void model.refresh());
    void keep(listen("microphone-access-changed", (a) => model.accessChanged(a)), "Failed to listen for microphone access changes:");
    void keep(listen("devices-changed", () => void model.refresh()), "Failed to listen for device changes:");
    void keep(listen("driver-installed", () => void model.refresh()), "Failed to listen for driver changes:");
    void keep(listen("guide-opened", () => model.opened()), "Failed to listen for the guide being opened:");
    void keep(
      listen("onboarding-persistence-error", (text) => model.set({ footerError: text })),
      "Failed to listen for setup progress errors:",
    );

    const followDocument = () => model.set({ windowVisible: !document.hidden });
    currentWindow.isVisible().then(
      (visible) => !gone && model.set({ windowVisible: visible && !document.hidden }),
      () => !gone && followDocument(),
    );
    document.addEventListener("visibilitychange", followDocument);
    return () => {
      gone = true;
      for (const off of offs) off();
      document.removeEventListener("visibilitychange", followDocument);
    };
  }, [model]);

  const chosen = s.chosenGuide;
  const guide = chosen && chosen !== "generic" ? findGuide(chosen) : null;
  const ready = model.micReady;
  const demoActive = s.windowVisible && chosen === null;

  const openDriverWizard = () => {
    commands.openDriverWizardWindow().catch((e: unknown) => {
      model.set({ micError: `Couldn't open virtual microphone setup: ${errorText(e)}` });
    });
  };

  return (
    <>
      <ThemeService />
      <WizardShell
        titlebarLabel={titlebarLabel(chosen)}
        closeLabel="Close setup"
        labelledBy="onboarding-title"
        bodyScrollable
        onClose={() => void model.dismiss()}
        footer={
          chosen === null ? (
            <WizardFooter
              center={
                s.footerError ? (
                  <span class="ost-footer-error" role="alert">
                    {s.footerError}
                  </span>
                ) : undefined
              }
              right={
                <Button variant="solid" tone="primary" class="ost-finish" disabled={s.busy || s.savingMicrophone} onClick={() => void model.finish()}>
                  <Check size={14} aria-hidden="true" />
                  {s.savingMicrophone ? "Saving microphone…" : s.busy ? "Saving…" : "Finish"}
                </Button>
              }
            />
          ) : undefined
        }
        overlay={<RecoveryOverlay state={s.engineStatus.state} />}
      >
        <h1 id="onboarding-title" class="ost-sr-only">
          Set up Ostrelle
        </h1>
        <div class="ost-guide-main" hidden={chosen !== null}>
          <div class="ost-section-label">Your microphone</div>
          <p class="ost-guide-line">Choose the microphone you normally speak into.</p>
          <section class="ost-mic-panel" aria-label="Input device">
            <div class="ost-mic-row">
              <span class={`ost-mic-tile${s.selectedDevice !== "__ostrelle_no_input__" ? " is-active" : ""}`} aria-hidden="true">
                <Mic size={16} />
              </span>
              <Select
                label="Input device"
                options={guideChoices(s.devices)}
                value={s.selectedDevice}
                disabled={s.loading || s.savingMicrophone}
                onChange={(v) => model.chooseDevice(v)}
              />
            </div>
            {s.deviceError && (
              <p class="ost-device-error" role="alert">
                {s.deviceError}
              </p>
            )}
          </section>
          {s.microphoneAccess === "granted" ? (
            <MicDemoView device={s.selectedDevice} session={s.demoSession} active={demoActive} />
          ) : (
            <AccessPanel access={s.microphoneAccess} onAccess={(a) => model.accessChanged(a)} />
          )}
          <div class="ost-section-label">Connect your apps</div>
          {s.firstCheckPending ? (
            <p class="ost-guide-line">Checking your virtual microphone…</p>
          ) : ready ? (
            <p class="ost-guide-line">
              Set <span class="ost-guide-mic">{s.micName}</span> as the input in the apps where you want noise cancellation.
            </p>
          ) : (
            <p class="ost-guide-line ost-mic-missing">
              <span>
                {s.micError ??
                  (s.micInstalled ? "The Ostrelle virtual microphone is unavailable." : "The Ostrelle virtual microphone is not installed.")}
              </span>
              <button type="button" class="ost-pill" onClick={openDriverWizard}>
                {s.micInstalled ? "Repair Virtual Microphone" : "Install Virtual Microphone"}
              </button>
            </p>
          )}
          <div class="ost-picker-area">
            <AppPicker
              search={s.searchText}
              viewed={s.viewedGuides}
              onSearch={(t) => model.search(t)}
              onChoose={(id) => model.chooseGuide(id)}
            />
          </div>
        </div>
        {chosen !== null && (
          <AppGuideView guide={guide} microphoneName={s.micName} ready={ready} onBack={() => model.set({ chosenGuide: null })} />
        )}
      </WizardShell>
      <Toaster />
    </>
  );
}
