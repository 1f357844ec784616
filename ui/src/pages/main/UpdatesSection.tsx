// The running version, the update offer, and installing an offered update after a confirmation.
import { Download, ExternalLink, RefreshCw } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { appVersion, commands, errorText, openUrl, toast, type UpdateAction, type UpdateOffer } from "../../bridge";
import { changelogAddress } from "../../bridge/settings";
import { Button } from "../../frame";
import { confirm } from "../../shared/confirm";

export function installableUpdate(offer: UpdateOffer | null): UpdateAction | null {
  return offer?.actions.find((a) => a.enabled && a.kind === "update_public") ?? null;
}

export function offerStatus(loading: boolean, offer: UpdateOffer | null): { text: string; tone: "neutral" | "danger" | "warning" | "primary" } {
  if (loading || !offer) return { text: "Checking...", tone: "neutral" };
  if (offer.issue) return { text: "Couldn't check", tone: "danger" };
  const update = installableUpdate(offer);
  if (update?.version) return { text: `${update.version} available`, tone: "warning" };
  return { text: "Up to date", tone: "primary" };
}

function orDefault(error: unknown, fallback: string): string {
  const text = errorText(error);
  return text.trim() ? text : fallback;
}

const openChangelog = (version: string) =>
  openUrl(changelogAddress(version)).catch((e: unknown) => console.error("Failed to open changelog:", e));

export function UpdatesSection() {
  const [version, setVersion] = useState<string | null>(null);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [loading, setLoading] = useState(false);
  const [running, setRunning] = useState<UpdateAction | null>(null);

  const load = async () => {
    if (loading || running) return;
    setLoading(true);
    try {
      setOffer(await commands.getUpdateOffer());
    } catch (e) {
      console.error("Failed to load update offer:", e);
      toast.error("Could not check for updates", {
        description: orDefault(e, "Something went wrong while checking for updates. Please try again."),
      });
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    appVersion().then(setVersion, (e: unknown) => console.error("Failed to get version:", e));
    void load();
  }, []);

  const run = async (action: UpdateAction) => {
    if (!action.enabled || loading || running) return;
    if (!action.version) {
      toast.error("Update version is missing");
      return;
    }
    setRunning(action);
    try {
      const message = [action.warning, "Ostrelle will restart after the update downloads. Audio through the virtual microphone will be interrupted."]
        .filter((p): p is string => Boolean(p))
        .join("\n\n");
      if (await confirm(message, { title: "Update and restart?", okLabel: "Update and restart" })) {
        await commands.installUpdateAction(action.kind, action.version);
      }
    } catch (e) {
      console.error("Failed to install update action:", e);
      toast.error("Could not install update", { description: orDefault(e, "Something went wrong while updating Ostrelle. Please try again.") });
    } finally {
      setRunning(null);
    }
  };

  const status = offerStatus(loading, offer);
  const update = installableUpdate(offer);
  const refreshDisabled = running !== null || (offer?.issue !== null && offer?.issue !== undefined && !offer.issue.retryable);
  const actions = offer?.actions.filter((a) => a.kind === "update_public") ?? [];

  return (
    <>
      <div class="ost-card">
        <div class="ost-row ost-row-head">
          <span class="ost-row-title">Version</span>
          <span class="ost-version ost-selectable">{version ?? "..."}</span>
        </div>
        <div class="ost-row ost-row-head">
          <span class="ost-row-title">Status</span>
          <span class={`ost-pill-status is-${status.tone}`}>
            <span class="ost-dot" aria-hidden="true" />
            {status.text}
          </span>
          <Button size="icon" variant="ghost" class="ost-round" aria-label="Refresh update status" disabled={refreshDisabled} onClick={() => void load()}>
            <RefreshCw size={12} class={loading ? "ost-spin" : ""} aria-hidden="true" />
          </Button>
        </div>
        {!loading && offer && !offer.issue && !update && (
          <div class="ost-row ost-row-head">
            <span class="ost-row-title">What's new</span>
            <a class="ost-link" href="#" onClick={(e) => (e.preventDefault(), version && void openChangelog(version))}>
              Changelog <ExternalLink size={11} aria-hidden="true" />
            </a>
          </div>
        )}
      </div>
      {actions.map((a) => (
        <div class="ost-update-action" key={`${a.kind}-${a.version ?? ""}`}>
          <Button
            variant={a.primary ? "solid" : "outline"}
            tone={a.primary ? "primary" : "neutral"}
            class="ost-wide"
            busy={running === a}
            disabled={!a.enabled || loading || (running !== null && running !== a)}
            onClick={() => void run(a)}
          >
            <Download size={14} aria-hidden="true" />
            Update
          </Button>
          <div class="ost-update-line">
            {a.version ? (
              <a class="ost-link" href="#" onClick={(e) => (e.preventDefault(), void openChangelog(a.version!))}>
                What's in {a.version}
              </a>
            ) : (
              <span />
            )}
            <span class="ost-muted">{a.disabled_reason ?? "Updating will restart the app"}</span>
          </div>
        </div>
      ))}
    </>
  );
}
