// The shortcut card of the settings view and its editor dialog.
import { LoaderCircle, Pencil, Plus, RotateCcw, X } from "lucide-preact";
import { Fragment, type ComponentChild } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { commands, listen, toast, useStore, type HotkeyBinding, type HotkeySettings, type RuntimeCapabilities } from "../../bridge";
import { Button, SwitchGraphic, keepFocusInside } from "../../frame";
import { Slider } from "../../inputs";
import { bindingParts, bindingText } from "./keys";
import { ShortcutCard, ShortcutEditor, type CardState, type EditorState } from "./shortcut";
import type { SettingsModel } from "./settings";

const MODES: ReadonlyArray<{ value: HotkeySettings["mode"]; label: string; description: string }> = [
  { value: "push_to_talk", label: "Push to Talk", description: "Microphone is active only while the shortcut is held." },
  { value: "push_to_mute", label: "Push to Mute", description: "Microphone is muted only while the shortcut is held." },
  { value: "toggle_mute", label: "Toggle", description: "Each press switches between muted and active." },
];

function Keycaps({ binding, plus }: { binding: HotkeyBinding; plus: boolean }) {
  const parts = bindingParts(binding);
  return (
    <span class="ost-keycaps">
      {parts.map((p, i) => (
        <Fragment key={i}>
          {plus && i > 0 && <span class="ost-keycap-plus">+</span>}
          <kbd class="ost-keycap">{p}</kbd>
        </Fragment>
      ))}
    </span>
  );
}

/** The "Controls" section's shortcut card, once its settings have been read. */
export function ShortcutSection({ settings, caps }: { settings: SettingsModel; caps: RuntimeCapabilities }) {
  const s = useStore(settings);
  if (s.hotkey === null) {
    return (
      <div class="ost-card">
        <div class="ost-row ost-load-failure" role="alert">
          <span>Could not load the microphone shortcut.{s.hotkeyError ? ` ${s.hotkeyError}` : ""}</span>
          <Button size="compact" variant="outline" busy={s.hotkeyLoading} onClick={() => void settings.retryHotkey()}>
            <RotateCcw size={12} aria-hidden="true" />
            Retry
          </Button>
        </div>
      </div>
    );
  }
  return <ShortcutCardView initial={s.hotkey} caps={caps} />;
}

function ShortcutCardView({ initial, caps }: { initial: HotkeySettings; caps: RuntimeCapabilities }) {
  const [editing, setEditing] = useState(false);
  const editButton = useRef<HTMLButtonElement>(null);
  const card = useMemo(() => new ShortcutCard(commands, initial, () => setEditing(true)), []);
  useEffect(() => () => card.dispose(), [card]);
  const s = useStore<CardState>(card);
  const { settings, saving } = s;
  const warning = card.warning();
  const mouse = caps.hotkeys.mouseTriggers;

  const modeKeys = (e: KeyboardEvent) => {
    const at = MODES.findIndex((m) => m.value === settings.mode);
    let next = at;
    if (e.key === "ArrowRight" || e.key === "ArrowDown") next = (at + 1) % MODES.length;
    else if (e.key === "ArrowLeft" || e.key === "ArrowUp") next = (at - 1 + MODES.length) % MODES.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = MODES.length - 1;
    else return;
    e.preventDefault();
    card.setMode(MODES[next]!.value);
    const group = (e.currentTarget as HTMLElement).querySelectorAll<HTMLElement>("[role=radio]");
    group[next]?.focus();
  };

  return (
    <div class="ost-card">
      <button
        type="button"
        role="switch"
        aria-checked={settings.enabled}
        class="ost-row ost-switch-row"
        disabled={saving}
        onClick={() => card.setEnabled(!settings.enabled)}
      >
        <span class="ost-row-text">
          <span class="ost-row-title">Microphone shortcut</span>
          <span class="ost-row-description">
            {mouse ? "Mute or unmute your microphone with a keyboard or mouse shortcut." : "Mute or unmute your microphone with a keyboard shortcut."}
          </span>
        </span>
        <SwitchGraphic on={settings.enabled} disabled={saving} />
      </button>
      <div class={`ost-collapse${settings.enabled ? " is-open" : ""}`}>
        <div class="ost-collapse-inner" inert={!settings.enabled}>
          <div class="ost-row">
            <span class="ost-row-title">Mode</span>
            <div class="ost-radio-group" role="radiogroup" aria-label="Microphone shortcut mode" onKeyDown={modeKeys}>
              {MODES.map((m) => (
                <button
                  key={m.value}
                  type="button"
                  role="radio"
                  aria-checked={settings.mode === m.value}
                  tabIndex={settings.mode === m.value ? 0 : -1}
                  class={`ost-radio${settings.mode === m.value ? " is-checked" : ""}`}
                  disabled={saving}
                  onClick={() => card.setMode(m.value)}
                >
                  {m.label}
                </button>
              ))}
            </div>
            <span class="ost-row-description">{MODES.find((m) => m.value === settings.mode)?.description}</span>
          </div>
          {settings.mode === "push_to_talk" && (
            <div class="ost-row">
              <label class="ost-slider-row">
                <span class="ost-slider-label">Release delay</span>
                <Slider label="Release delay in milliseconds" value={s.delay} min={0} max={2000} step={50} disabled={saving} onInput={(v) => card.moveDelay(v)} />
                <span class="ost-slider-value">{s.delay} ms</span>
              </label>
              <span class="ost-row-description">Keeps the microphone live briefly after release.</span>
            </div>
          )}
          <div class="ost-row">
            <div class="ost-row-head">
              <span class="ost-row-title">Shortcut</span>
              {settings.binding ? <Keycaps binding={settings.binding} plus /> : <span class="ost-muted">Not assigned</span>}
              <Button
                buttonRef={editButton}
                size="icon"
                variant="outline"
                class="ost-edit-shortcut"
                disabled={saving}
                title={settings.binding ? "Edit shortcut" : "Assign shortcut"}
                aria-label={`${settings.binding ? "Edit" : "Assign"} microphone shortcut. Current shortcut: ${bindingText(settings.binding)}`}
                onClick={() => setEditing(true)}
              >
                {settings.binding ? <Pencil size={12} aria-hidden="true" /> : <Plus size={12} aria-hidden="true" />}
              </Button>
            </div>
            {warning && <p class="ost-shortcut-warning">{warning}</p>}
          </div>
          <button
            type="button"
            role="switch"
            aria-checked={settings.sound_feedback}
            class="ost-row ost-switch-row"
            disabled={saving}
            onClick={() => card.setSoundFeedback(!settings.sound_feedback)}
          >
            <span class="ost-row-text">
              <span class="ost-row-title">Play feedback sounds</span>
              <span class="ost-row-description">Play a sound when the shortcut mutes or unmutes the microphone.</span>
            </span>
            <SwitchGraphic on={settings.sound_feedback} disabled={saving} />
          </button>
          {caps.hotkeys.inputSuppression === "optional" && (
            <button
              type="button"
              role="switch"
              aria-checked={settings.suppress_input}
              class="ost-row ost-switch-row"
              disabled={saving || !settings.binding}
              onClick={() => card.setSuppressInput(!settings.suppress_input)}
            >
              <span class="ost-row-text">
                <span class="ost-row-title">Use shortcut exclusively</span>
                <span class="ost-row-description">Prevent other apps from receiving this shortcut.</span>
              </span>
              <SwitchGraphic on={settings.suppress_input} disabled={saving || !settings.binding} />
            </button>
          )}
          {caps.hotkeys.inputSuppression === "always" && (
            <p class="ost-row ost-row-description">Other apps don’t receive this shortcut while Ostrelle is running.</p>
          )}
        </div>
      </div>
      {editing && (
        <ShortcutEditorDialog
          current={settings}
          caps={caps}
          onSaved={(next) => card.adopt(next)}
          onClosed={() => {
            setEditing(false);
            editButton.current?.focus();
          }}
        />
      )}
    </div>
  );
}

function ShortcutEditorDialog({
  current,
  caps,
  onSaved,
  onClosed,
}: {
  current: HotkeySettings;
  caps: RuntimeCapabilities;
  onSaved: (settings: HotkeySettings) => void;
  onClosed: () => void;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const area = useRef<HTMLButtonElement>(null);
  const editor = useMemo(
    () =>
      new ShortcutEditor(commands, caps.hotkeys, current, {
        saved: onSaved,
        close: () => {
          dialog.current?.close();
          onClosed();
        },
        focusCaptureArea: () => area.current?.focus(),
      }),
    [],
  );
  const s = useStore<EditorState>(editor);

  useEffect(() => {
    let offs: Array<() => void> = [];
    let gone = false;
    const keys = (e: KeyboardEvent) => {
      const outcome = editor.key(e);
      if (outcome === "ignored") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (outcome === "cancel") editor.cancel();
    };
    Promise.all([listen("hotkey-captured", (b) => editor.captured(b)), listen("hotkey-capture-cancelled", () => editor.captureCancelled())]).then(
      (unlisten) => {
        if (gone || editor.isClosing) {
          for (const u of unlisten) u();
          return;
        }
        offs = unlisten;
        window.addEventListener("keydown", keys, true);
        dialog.current?.showModal();
        editor.opened();
      },
      (e: unknown) => {
        console.error("Failed to initialize shortcut editor:", e);
        toast.error("Could not open the shortcut editor");
        editor.close();
      },
    );
    return () => {
      gone = true;
      for (const off of offs) off();
      window.removeEventListener("keydown", keys, true);
      editor.close();
    };
  }, [editor]);

  const candidate = s.candidate;
  const conflict = s.conflict;
  const pauseOnButtonFocus = (e: FocusEvent) => {
    if (e.target instanceof HTMLButtonElement && e.target !== area.current) editor.pause();
  };

  let message: ComponentChild = null;
  if (s.error) message = <p class="ost-danger-box">{s.error}</p>;
  else if (conflict?.kind === "invalid") message = <p class="ost-danger-box">{conflict.message}</p>;
  else if (conflict && conflict.kind !== "none") message = <p class="ost-warning-box">{conflict.message}</p>;
  else if (!candidate) message = <p class="ost-muted">Saving without a shortcut will turn the microphone shortcut off.</p>;

  return (
    <dialog
      ref={dialog}
      class="ost-editor"
      aria-labelledby="shortcut-editor-title"
      onCancel={(e) => {
        e.preventDefault();
        editor.cancel();
      }}
      onFocusIn={pauseOnButtonFocus}
      onKeyDown={(e) => keepFocusInside(e, dialog.current)}
    >
      <header class="ost-editor-header">
        <h2 id="shortcut-editor-title">Microphone shortcut</h2>
        <Button size="icon" variant="ghost" aria-label="Cancel shortcut editing" onClick={() => editor.cancel()}>
          <X size={14} aria-hidden="true" />
        </Button>
      </header>
      <button
        ref={area}
        type="button"
        class={`ost-capture${s.capturing ? " is-capturing" : ""}`}
        aria-label={`${s.capturing ? "Recording shortcut" : "Resume recording"}. Current shortcut: ${bindingText(candidate)}`}
        onClick={() => editor.resume()}
        onFocus={() => editor.resume()}
        onKeyDown={(e) => {
          if (!s.capturing && (e.key === "Enter" || e.key === " ")) {
            e.preventDefault();
            editor.resume();
          }
        }}
      >
        {candidate ? <Keycaps binding={candidate} plus={false} /> : <span>{s.capturing ? "Press a shortcut…" : "Click to record a shortcut"}</span>}
      </button>
      <p class="ost-capture-hint">
        {s.capturing ? (
          <>
            Recording — press <kbd class="ost-keycap">Escape</kbd> to cancel
          </>
        ) : (
          "Capture paused — click above to resume"
        )}
      </p>
      <div class="ost-editor-tools">
        <Button size="compact" variant="outline" onClick={() => editor.reset()}>
          <RotateCcw size={12} aria-hidden="true" />
          Reset
        </Button>
        <Button size="compact" variant="outline" disabled={!candidate} onClick={() => editor.clear()}>
          Clear
        </Button>
        {s.checking && <LoaderCircle size={14} class="ost-spin" aria-label="Checking shortcut" />}
      </div>
      <div class="ost-editor-message" aria-live="polite">
        {message}
      </div>
      <footer class="ost-editor-footer">
        <Button variant="outline" disabled={s.saving} onClick={() => editor.cancel()}>
          Cancel
        </Button>
        <Button variant="solid" tone="primary" busy={s.saving} disabled={editor.saveDisabled} onClick={() => editor.save()}>
          {s.saving ? "Saving…" : "Save"}
        </Button>
      </footer>
    </dialog>
  );
}
