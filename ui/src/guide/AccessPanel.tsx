// What a page shows while microphone access is not granted, with the one action that can help.
import { Mic, MicOff, ShieldAlert } from "lucide-preact";
import { useState } from "preact/hooks";
import { commands, errorText, toast, type MicrophoneAccess } from "../bridge";
import { Button } from "../frame";

const PRIVACY_PATH = "Settings › Privacy & security › Microphone";

export function AccessPanel({ access, onAccess }: { access: MicrophoneAccess; onAccess: (access: MicrophoneAccess) => void }) {
  const [asking, setAsking] = useState(false);

  const ask = async () => {
    setAsking(true);
    try {
      onAccess(await commands.requestMicrophoneAccess());
    } catch (error) {
      console.error("Failed to request microphone access:", error);
      toast.error("Could not ask for microphone access", { description: errorText(error) });
    } finally {
      setAsking(false);
    }
  };

  const openSettings = async () => {
    try {
      await commands.openMicrophonePrivacySettings();
    } catch (error) {
      console.error("Failed to open microphone privacy settings:", error);
      toast.error("Could not open Settings", { description: `Open ${PRIVACY_PATH} manually.` });
    }
  };

  if (access === "not_determined") {
    return (
      <section class="ost-access-panel" aria-labelledby="access-title">
        <span class="ost-access-icon is-active" aria-hidden="true">
          <Mic size={22} />
        </span>
        <h2 id="access-title">Allow Microphone Access</h2>
        <p>
          Ostrelle removes background noise from your microphone before your voice reaches Zoom, Teams and other apps. Audio is
          processed on this computer.
        </p>
        <Button variant="solid" tone="primary" disabled={asking} onClick={() => void ask()}>
          Continue
        </Button>
        <p class="ost-access-note">Your computer will ask you to allow access.</p>
      </section>
    );
  }
  if (access === "restricted") {
    return (
      <section class="ost-access-panel" aria-labelledby="access-title">
        <span class="ost-access-icon is-danger" aria-hidden="true">
          <ShieldAlert size={22} />
        </span>
        <h2 id="access-title">Microphone Access Is Blocked</h2>
        <p>
          A device management profile or administrator setting stops Ostrelle from using the microphone. Contact your administrator
          to allow it.
        </p>
      </section>
    );
  }
  return (
    <section class="ost-access-panel" aria-labelledby="access-title">
      <span class="ost-access-icon is-danger" aria-hidden="true">
        <MicOff size={22} />
      </span>
      <h2 id="access-title">Microphone Access Is Off</h2>
      <p>Ostrelle can't hear your microphone, so apps using it receive silence. Turn on Ostrelle in {PRIVACY_PATH}.</p>
      <Button variant="solid" tone="primary" onClick={() => void openSettings()}>
        Open Settings…
      </Button>
      <p class="ost-access-note">This updates when you come back to Ostrelle.</p>
    </section>
  );
}
