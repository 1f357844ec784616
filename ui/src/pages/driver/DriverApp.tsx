// The virtual-microphone install wizard in the "driver" window.
import { ArrowLeft, Check, CircleCheck, LoaderCircle, Mic, ShieldCheck, TriangleAlert, Wrench } from "lucide-preact";
import { Fragment } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { ThemeService, commands, currentWindow, errorText, listen, useStore, type RuntimeCapabilities } from "../../bridge";
import { SET_DEVICE_WIZARD, SOUND_PANEL_WIZARD } from "../../app-guide";
import { Button, WizardFooter, WizardShell } from "../../frame";
import { ProgressBar } from "../../inputs";
import { waitForCapabilities } from "../../shared/capabilities";
import { DriverWizard, isCancellation, statusText, taskLabels, taskState, type Stage, type WizardState } from "./wizard";

export function DriverApp() {
  const [caps, setCaps] = useState<RuntimeCapabilities | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [session, setSession] = useState(0);

  const load = () => {
    setLoadError(null);
    waitForCapabilities().then(setCaps, (e: unknown) => setLoadError(errorText(e)));
  };

  useEffect(() => {
    load();
    let gone = false;
    let off: (() => void) | null = null;
    listen("driver-wizard-opened", () => setSession((n) => n + 1)).then(
      (u) => (gone ? u() : (off = u)),
      (e: unknown) => console.error("Failed to listen for the driver wizard being opened:", e),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  return (
    <>
      <ThemeService />
      {caps ? (
        <Wizard caps={caps} session={session} />
      ) : (
        <div class="ost-driver-loading">
          {loadError === null ? (
            <p>Loading virtual microphone setup…</p>
          ) : (
            <p role="alert">
              Could not load virtual microphone setup: {loadError}{" "}
              <button type="button" class="ost-text-button" onClick={load}>
                Try Again
              </button>
            </p>
          )}
        </div>
      )}
    </>
  );
}

const HEROES: Record<Stage, { title?: string; meta?: string; icon: typeof Mic }> = {
  review: { icon: Mic },
  installing: { icon: Wrench },
  handoff: { title: "Continue in the system installer", meta: "Installation in progress", icon: Wrench },
  restart: { title: "Restart to finish setup", meta: "Restart required", icon: Wrench },
  error: { title: "Setup couldn't continue", meta: "Microphone not added", icon: TriangleAlert },
  done: { title: "You're all set", meta: "Microphone added", icon: CircleCheck },
};

function Wizard({ caps, session }: { caps: RuntimeCapabilities; session: number }) {
  const wizard = useMemo(
    () =>
      new DriverWizard({
        installDriver: commands.installDriver,
        getVirtualMicUpdate: commands.getVirtualMicUpdate,
        continueAfterCorvane: commands.continueAfterCorvane,
        hideWindow: () => currentWindow.hide(),
      }),
    [],
  );
  useEffect(() => () => wizard.dispose(), [wizard]);
  useEffect(() => wizard.reset(), [wizard, session]);
  const s = useStore<WizardState>(wizard);
  const name = caps.virtualMicrophone.displayName;
  const update = s.versions !== null;
  const setupTitle = update ? "Update your virtual microphone" : "Set up your virtual microphone";
  const hero = HEROES[s.stage];
  const title = hero.title ?? setupTitle;
  const meta = s.stage === "review" && s.versions ? `Version ${s.versions.bundledVersion} available` : hero.meta;
  const Icon = hero.icon;
  const close = () => wizard.close();
  const installLabel = update ? "Update Microphone" : "Install Microphone";

  return (
    <WizardShell
      titlebarLabel="Virtual Microphone"
      closeLabel="Close driver wizard"
      closeDisabled={wizard.busy}
      labelledBy="driver-wizard-title"
      centerBody
      onClose={close}
      hero={
        <section class="ost-hero">
          <span class="ost-hero-tile" aria-hidden="true">
            <Icon size={19} />
          </span>
          <span class="ost-hero-text">
            <h1 id="driver-wizard-title">{title}</h1>
            {meta && <span class="ost-hero-meta">{meta}</span>}
          </span>
        </section>
      }
      footer={<Footer wizard={wizard} s={s} installLabel={installLabel} close={close} />}
    >
      {s.stage === "review" && (
        <div class="ost-driver-body">
          <p class="ost-driver-lead">
            {s.versions ? (
              <>
                This version of Ostrelle includes an updated virtual microphone ({s.versions.installedVersion} → {s.versions.bundledVersion}).
                <br /> Your apps keep using {name} as their input device.
              </>
            ) : (
              <>
                Ostrelle adds its own virtual microphone.
                <br /> Once installed, select it as your input device in the apps you use.
              </>
            )}
          </p>
          <img
            class="ost-driver-image"
            src={SET_DEVICE_WIZARD.src}
            width={SET_DEVICE_WIZARD.width}
            height={SET_DEVICE_WIZARD.height}
            alt="Sound settings showing Microphone Ostrelle as the default recording device."
          />
          <p class="ost-driver-note">
            <ShieldCheck size={14} aria-hidden="true" />
            <span>
              You’ll see a Windows permission prompt next.
              <br /> Choose <strong>Yes</strong> to install the virtual microphone.
            </span>
          </p>
        </div>
      )}
      {s.stage === "installing" && (
        <div class="ost-driver-body">
          <div class="ost-install-card">
            <div class="ost-install-head">
              <span class={`ost-install-tile${s.phase === "verifying" ? "" : " ost-pulse"}`} aria-hidden="true">
                {s.phase === "verifying" ? <ShieldCheck size={20} /> : <Wrench size={20} />}
              </span>
              <span>
                <h2>Setting up your microphone…</h2>
                <p class="ost-muted" role="status">
                  {statusText(s.phase)}
                </p>
              </span>
            </div>
            <ProgressBar label="Installing" percent={s.progress} />
            <ol class="ost-tasks">
              {taskLabels(name).map((label, i) => {
                const state = taskState(i, s);
                return (
                  <li key={label} class={`ost-task is-${state}`}>
                    <span class="ost-task-mark" aria-hidden="true">
                      {state === "done" ? <Check size={12} /> : state === "active" ? <LoaderCircle size={12} class="ost-spin" /> : null}
                    </span>
                    <span class="ost-task-label">{label}</span>
                    {state === "done" && <span class="ost-task-tag">done</span>}
                  </li>
                );
              })}
            </ol>
          </div>
          <p class="ost-driver-small">
            <ShieldCheck size={12} aria-hidden="true" /> This only takes a few seconds.
          </p>
        </div>
      )}
      {s.stage === "handoff" && (
        <div class="ost-driver-body">
          <p>The system installer has opened. Finish its steps to add the virtual microphone.</p>
          <p>Return to Ostrelle after installation completes.</p>
        </div>
      )}
      {s.stage === "restart" && (
        <div class="ost-driver-body">
          <p>The installer added the virtual microphone, but a computer restart is needed before it is ready.</p>
          <p>Restart, then reopen Ostrelle to finish setup.</p>
        </div>
      )}
      {s.stage === "error" && <ErrorBody error={s.error} />}
      {s.stage === "done" && (
        <div class="ost-driver-body">
          <p class="ost-driver-lead">
            All set. In your apps, choose <strong>{name}</strong> as the input device.
          </p>
          <img
            class="ost-driver-image"
            src={SOUND_PANEL_WIZARD.src}
            width={SOUND_PANEL_WIZARD.width}
            height={SOUND_PANEL_WIZARD.height}
            alt="App input device settings showing Microphone Ostrelle selected."
          />
        </div>
      )}
    </WizardShell>
  );
}

function ErrorBody({ error }: { error: string | null }) {
  const cancelled = isCancellation(error);
  return (
    <div class="ost-driver-body">
      <div class="ost-error-card">
        <span class="ost-error-tile" aria-hidden="true">
          <TriangleAlert size={20} />
        </span>
        <span>
          <h2>{cancelled ? "Administrator permission is required" : "Ostrelle could not add the microphone"}</h2>
          <p>
            {cancelled ? (
              <>
                Windows did not grant permission, so no driver changes were made. Choose <strong>Try Again</strong> and approve the prompt to
                continue.
              </>
            ) : (
              "The driver installer stopped before the virtual microphone was ready. Try again, or restart Ostrelle and run the setup once more."
            )}
          </p>
        </span>
      </div>
      <p class="ost-driver-note">
        <ShieldCheck size={14} aria-hidden="true" />
        <span>Ostrelle needs administrator permission because Windows only allows trusted, elevated installers to add audio drivers and virtual microphones.</span>
      </p>
      {error && !cancelled && (
        <div class="ost-details">
          <span class="ost-details-label">Details</span>
          <p class="ost-details-text">{error}</p>
        </div>
      )}
    </div>
  );
}

function Footer({ wizard, s, installLabel, close }: { wizard: DriverWizard; s: WizardState; installLabel: string; close: () => void }) {
  const install = () => void wizard.install();
  switch (s.stage) {
    case "review":
      return (
        <WizardFooter
          left={
            <Button variant="ghost" onClick={close}>
              Not Now
            </Button>
          }
          right={
            <Button variant="solid" tone="primary" busy={s.installing} onClick={install}>
              <ShieldCheck size={14} aria-hidden="true" />
              {installLabel}
            </Button>
          }
        />
      );
    case "installing":
      return (
        <WizardFooter
          left={
            <span class="ost-footer-state">
              <span class="ost-dot is-danger ost-pulse" aria-hidden="true" />
              Working…
            </span>
          }
          right={
            <Button variant="solid" tone="primary" disabled>
              Installing…
            </Button>
          }
        />
      );
    case "handoff":
    case "restart":
      return (
        <WizardFooter
          left={<span class="ost-footer-state">Follow the system instructions</span>}
          right={
            <Button variant="solid" tone="primary" onClick={close}>
              Close
            </Button>
          }
        />
      );
    case "error":
      return (
        <WizardFooter
          left={
            <Button variant="ghost" onClick={close}>
              Not Now
            </Button>
          }
          right={
            <Fragment>
              <Button variant="outline" onClick={() => wizard.back()}>
                <ArrowLeft size={14} aria-hidden="true" />
                Back
              </Button>
              <Button variant="solid" tone="primary" busy={s.installing} onClick={install}>
                <ShieldCheck size={14} aria-hidden="true" />
                Try Again
              </Button>
            </Fragment>
          }
        />
      );
    case "done":
      return (
        <WizardFooter
          left={
            <span class="ost-footer-state">
              <span class="ost-dot is-success" aria-hidden="true" />
              Ready
            </span>
          }
          right={
            <Button variant="solid" tone="primary" disabled={s.continuing} onClick={() => void wizard.finish()}>
              <Check size={14} aria-hidden="true" />
              {s.continuing ? "Continuing…" : "Finish"}
            </Button>
          }
        />
      );
  }
}
