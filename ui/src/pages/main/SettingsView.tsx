// Everything that is not an everyday control: the shortcut, the virtual microphone, start-up,
// theme, widget, updates and the about box.
import { ExternalLink, LoaderCircle } from "lucide-preact";
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { commands, currentWindow, errorText, listen, openUrl, toast, useStore, type ThemePreference, type VirtualMicOutputLevel } from "../../bridge";
import { PRODUCT_PAGE } from "../../bridge/settings";
import { Button, Select, SwitchGraphic } from "../../frame";
import { Slider } from "../../inputs";
import programIcon from "../../assets/program-icon.svg";
import { MainFooter } from "./MainFooter";
import { OutputLevel, levelText } from "./output-level";
import { SettingsModel, type SettingsState } from "./settings";
import { ShortcutSection } from "./ShortcutViews";
import type { MainStore } from "./store";
import { UpdatesSection } from "./UpdatesSection";

function Section({ title, children }: { title: string; children: ComponentChildren }) {
  const id = `section-${title.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <section class="ost-section" aria-labelledby={id}>
      <h2 id={id} class="ost-section-heading">
        {title}
      </h2>
      {children}
    </section>
  );
}

function SwitchRow({
  title,
  description,
  on,
  disabled = false,
  onToggle,
}: {
  title: string;
  description: string;
  on: boolean;
  disabled?: boolean;
  onToggle: () => void;
}) {
  return (
    <button type="button" role="switch" aria-checked={on} class="ost-row ost-switch-row" disabled={disabled} onClick={onToggle}>
      <span class="ost-row-text">
        <span class="ost-row-title">{title}</span>
        <span class="ost-row-description">{description}</span>
      </span>
      <SwitchGraphic on={on} disabled={disabled} />
    </button>
  );
}

export function SettingsView({ store }: { store: MainStore }) {
  const main = useStore(store);
  const model = useMemo(() => new SettingsModel(commands), []);
  const s = useStore(model);
  const caps = main.runtimeCapabilities;
  const [level, setLevel] = useState<VirtualMicOutputLevel | null>(null);
  const output = useMemo(
    () =>
      new OutputLevel(
        {
          get: commands.getVirtualMicOutputLevel,
          set: commands.setVirtualMicOutputLevel,
          failed: () => toast.error("Failed to set virtual microphone output level"),
        },
        setLevel,
      ),
    [],
  );

  useEffect(() => {
    void model.load();
    let gone = false;
    const offs: Array<() => void> = [];
    const keep = (p: Promise<() => void>, failure: string) =>
      p.then(
        (off) => (gone ? off() : offs.push(off)),
        (e: unknown) => console.error(failure, e),
      );
    void keep(listen("theme-preference-changed", (p) => model.set({ theme: p })), "Failed to listen for theme preference changes:");
    void keep(listen("virtual-mic-output-level-changed", (l) => setLevel(l)), "Failed to listen for output level changes:");
    void keep(
      currentWindow.onFocusChanged((focused) => {
        if (focused) void model.refreshStartOnBoot();
      }),
      "Failed to listen for window focus:",
    );
    return () => {
      gone = true;
      for (const off of offs) off();
      output.leave();
    };
  }, [model, output]);

  const levelKind = caps?.virtualMicrophone.outputLevel ?? "unsupported";
  useEffect(() => {
    if (!main.driverInstalled || levelKind === "unsupported" || !caps) return;
    commands.getVirtualMicOutputLevel().then(setLevel, (e: unknown) => console.error("Failed to load virtual microphone output level:", e));
  }, [main.driverInstalled, levelKind, caps]);

  const launchInstaller = async () => {
    try {
      await commands.openDriverWizardWindow();
    } catch (e) {
      console.error("Failed to open driver wizard:", e);
      toast.error("Failed to open driver wizard", { description: errorText(e) });
    }
  };

  return (
    <div class="ost-view ost-settings">
      <div class="ost-content">
        {!s.loaded ? (
          <div class="ost-centered" role="status" aria-label="Loading settings">
            <LoaderCircle size={20} class="ost-spin" aria-hidden="true" />
          </div>
        ) : (
          <div class="ost-scroll-area">
            <Section title="Controls">
              {!caps ? (
                <p class="ost-muted">Loading supported controls…</p>
              ) : !caps.hotkeys.globalHotkeys ? (
                <p class="ost-muted">Global shortcuts are unavailable on this platform.</p>
              ) : (
                <ShortcutSection settings={model} caps={caps} />
              )}
            </Section>
            <Section title="Virtual Microphone">
              <div class="ost-card">
                <div class="ost-row ost-row-head">
                  <span class="ost-row-title">Status</span>
                  {!caps ? (
                    <span class="ost-muted">Loading…</span>
                  ) : main.driverInstalled ? (
                    <span class="ost-pill-status is-primary">
                      <span class="ost-dot is-success" aria-hidden="true" />
                      Installed
                    </span>
                  ) : caps.virtualMicrophone.installation !== "unsupported" ? (
                    <Button size="compact" variant="soft" tone="warning" aria-label="Launch virtual microphone installer" onClick={() => void launchInstaller()}>
                      Launch Installer
                    </Button>
                  ) : (
                    <span class="ost-muted">Unavailable</span>
                  )}
                </div>
                {main.driverInstalled && (levelKind === "software" || levelKind === "system_endpoint") && (
                  <div class="ost-row">
                    <div class="ost-row-head">
                      <span class="ost-row-title">Volume</span>
                      <Button
                        size="micro"
                        variant="ghost"
                        disabled={level === null || Math.abs(level.percent - 100) <= 0.5}
                        onClick={() => output.move(100)}
                      >
                        Reset
                      </Button>
                      <span class="ost-value">{levelText(level)}</span>
                    </div>
                    <Slider
                      label="Virtual microphone output level"
                      value={level?.percent ?? 100}
                      min={0}
                      max={200}
                      step={1}
                      marker={100}
                      disabled={level === null}
                      onInput={(v) => output.move(v)}
                    />
                    <div class="ost-ticks" aria-hidden="true">
                      <span>0%</span>
                      <span>100%</span>
                      <span>200%</span>
                    </div>
                  </div>
                )}
              </div>
            </Section>
            <Section title="Startup">
              <StartupCard model={model} s={s} />
            </Section>
            <Section title="Appearance">
              <div class="ost-card">
                <div class="ost-row">
                  <span class="ost-row-title">Theme</span>
                  <Select
                    label="Theme"
                    options={[
                      { value: "system", label: "System" },
                      { value: "dark", label: "Dark" },
                      { value: "light", label: "Light" },
                    ]}
                    value={s.theme}
                    onChange={(v) => void model.setTheme(v as ThemePreference)}
                  />
                </div>
              </div>
            </Section>
            {caps?.widgetSupported && (
              <Section title="Widget">
                <div class="ost-card">
                  <SwitchRow
                    title="Show overlay widget"
                    description="Floating indicator visible when mic is in use."
                    on={s.widgetEnabled}
                    onToggle={() => void model.setWidgetEnabled(!s.widgetEnabled)}
                  />
                </div>
              </Section>
            )}
            {caps?.updates.delivery === "in_app" && (
              <Section title="Updates">
                <UpdatesSection />
              </Section>
            )}
            <Section title="About">
              <div class="ost-card">
                <div class="ost-row ost-about">
                  <span class="ost-about-icon">
                    <img src={programIcon} width={28} height={28} alt="" />
                  </span>
                  <span class="ost-about-text">
                    <span class="ost-about-name">Ostrelle</span>
                    <span class="ost-about-maker">Drennick</span>
                  </span>
                  <Button
                    size="compact"
                    variant="ghost"
                    onClick={() => openUrl(PRODUCT_PAGE).catch((e: unknown) => console.error("Failed to open website:", e))}
                  >
                    <ExternalLink size={12} aria-hidden="true" />
                    Website
                  </Button>
                </div>
              </div>
            </Section>
          </div>
        )}
      </div>
      <MainFooter store={store} view="settings" />
    </div>
  );
}

function StartupCard({ model, s }: { model: SettingsModel; s: SettingsState }) {
  return (
    <div class="ost-card">
      <SwitchRow
        title="Start on boot"
        description="Launch Ostrelle on startup."
        on={s.startOnBoot === "enabled"}
        onToggle={() => void model.setStartOnBoot(s.startOnBoot !== "enabled")}
      />
      {s.startOnBoot === "blocked" && (
        <div class="ost-row ost-warning-box ost-blocked">
          <span>Ostrelle is turned off in Startup Apps. Turn it on in Settings › Apps › Startup.</span>
          <Button size="compact" variant="soft" tone="warning" onClick={() => void model.openLoginItems()}>
            Open Settings…
          </Button>
        </div>
      )}
      <SwitchRow
        title="Start minimized"
        description="Hide the window on startup (tray icon only)."
        on={s.startMinimized}
        disabled={s.startOnBoot !== "enabled"}
        onToggle={() => void model.setStartMinimized(!s.startMinimized)}
      />
    </div>
  );
}
