// The guide for any other calling application.
import { TriangleAlert } from "lucide-preact";
import { SOUND_PANEL_WIZARD } from "./illustrations";

export function NotReadyNotice({ children }: { children: string }) {
  return (
    <p class="ost-guide-notice" role="note">
      <TriangleAlert size={14} aria-hidden="true" />
      <span>{children}</span>
    </p>
  );
}

export function GenericGuide({ microphoneName, ready }: { microphoneName: string | null; ready: boolean }) {
  return (
    <div class="ost-guide-steps">
      {(!ready || !microphoneName) && (
        <NotReadyNotice>Finish installing the Ostrelle virtual microphone before configuring your app, then reopen Setup.</NotReadyNotice>
      )}
      <p class="ost-guide-lead">Most calling, recording, and streaming apps use the same basic microphone setup.</p>
      <ol class="ost-guide-list">
        <li>
          <p class="ost-guide-step-text">
            <span class="ost-guide-step-number">1.</span> Open the app's <strong>Settings</strong> or <strong>Preferences</strong>, then look
            for Audio, Voice &amp; video, Calls, or Devices.
          </p>
        </li>
        <li>
          <p class="ost-guide-step-text">
            <span class="ost-guide-step-number">2.</span> Under <strong>Microphone</strong>, <strong>Input device</strong>, or Audio input, select{" "}
            <span class="ost-guide-mic">{microphoneName ?? "Microphone (Ostrelle)"}</span>.
          </p>
          <img
            class="ost-guide-illustration"
            src={SOUND_PANEL_WIZARD.src}
            width={SOUND_PANEL_WIZARD.width}
            height={SOUND_PANEL_WIZARD.height}
            alt="Example app audio settings with the Ostrelle microphone selected as the input device"
          />
        </li>
      </ol>
      <p class="ost-guide-closing">If the app was already open when Ostrelle was installed, restart it before looking for the microphone.</p>
    </div>
  );
}
