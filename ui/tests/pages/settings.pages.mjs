// The settings view and the shortcut editor on the scripted program.
import { check, equal, eventually, open, pauseClock } from "./harness.mjs";

async function settingsPage(t, options) {
  const opened = await open(t.browser, t.origin, "index", options);
  await opened.page.getByRole("button", { name: "Settings" }).click();
  await opened.page.getByRole("heading", { name: "Ostrelle Settings" }).waitFor();
  return opened;
}

const editButton = (page) => page.getByRole("button", { name: /microphone shortcut\. Current shortcut:/ });

/** Opens the shortcut editor and waits until the program captures. */
async function openEditor(page, mock) {
  await editButton(page).click();
  const dialog = page.getByRole("dialog", { name: "Microphone shortcut" });
  await dialog.waitFor();
  await mock.waitCalls("begin_hotkey_capture");
  return dialog;
}

export default [
  {
    name: "a failed get_config keeps the other settings; the shortcut card retries and sends nothing meanwhile",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t, {
        config: { world: { theme: "light", startMinimized: true }, scripts: { get_config: [{ fail: "config.toml is locked" }] } },
      });
      await page.getByText("Could not load the microphone shortcut. config.toml is locked").waitFor();
      equal(await page.getByRole("button", { name: "Theme" }).innerText(), "Light", "theme read");
      check(await page.getByRole("switch", { name: /^Start minimized/ }).isChecked(), "start minimized read");
      check((await page.getByRole("switch", { name: /^Microphone shortcut/ }).count()) === 0, "no shortcut switch before the settings are read");
      await page.getByRole("button", { name: "Retry" }).click();
      await page.getByRole("switch", { name: /^Microphone shortcut/ }).waitFor();
      await page.getByRole("radio", { name: "Push to Talk" }).click();
      const saved = await mock.waitCalls("set_hotkey");
      const world = await mock.world();
      equal(saved[0].settings, { ...world.hotkey, mode: "push_to_talk" }, "the stored record with only the mode changed");
      check(saved[0].settings.binding !== null, "binding kept");
      await context.close();
    },
  },
  {
    name: "start on boot off also turns start minimized off",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t, { config: { world: { startOnBoot: "enabled", startMinimized: true } } });
      await page.getByRole("switch", { name: /^Start on boot/ }).click();
      equal(await mock.waitCalls("set_start_on_boot"), [{ enabled: false }], "start on boot off");
      equal(await mock.waitCalls("set_start_minimized"), [{ enabled: false }], "start minimized off");
      check(!(await page.getByRole("switch", { name: /^Start minimized/ }).isChecked()), "shown off");
      await context.close();
    },
  },
  {
    name: "a chosen theme is stored and applied; a failure restores the old one",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t, { theme: "dark" });
      const canvas = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--ost-canvas").trim());
      const dark = await canvas();
      await page.getByRole("button", { name: "Theme" }).click();
      await page.getByRole("option", { name: "Light" }).click();
      equal(await mock.waitCalls("set_theme_preference"), [{ preference: "light" }], "stored");
      await eventually(async () => (await canvas()) !== dark, "light colours applied");
      await mock.script("set_theme_preference", { fail: "disk full" });
      await page.getByRole("button", { name: "Theme" }).click();
      await page.getByRole("option", { name: "Dark" }).click();
      await page.getByText("Failed to save theme preference").waitFor();
      await eventually(async () => (await page.getByRole("button", { name: "Theme" }).innerText()) === "Light", "back to Light");
      await context.close();
    },
  },
  {
    name: "output level: dragging sends one write once the slider rests 75 ms",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t, { clock: true });
      const slider = page.getByRole("slider", { name: "Virtual microphone output level" });
      await slider.waitFor();
      await pauseClock(page);
      await slider.focus();
      for (let i = 0; i < 4; i += 1) {
        await slider.press("ArrowRight");
        await page.clock.runFor(40);
      }
      equal(await mock.calls("set_virtual_mic_output_level"), [], "nothing while moving");
      await page.clock.runFor(40);
      const writes = await mock.waitCalls("set_virtual_mic_output_level");
      equal(writes.length, 1, "one write");
      check(writes[0].percent > 100, `raised (${writes[0].percent})`);
      await context.close();
    },
  },
  {
    name: "shortcut editor: Ctrl+S is captured with its warning and saved",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t);
      const dialog = await openEditor(page, mock);
      await page.keyboard.down("Control");
      await page.keyboard.press("KeyS");
      await page.keyboard.up("Control");
      await dialog.getByRole("button", { name: "Recording shortcut. Current shortcut: Ctrl S" }).waitFor();
      await mock.waitCalls("check_hotkey_conflict");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
      const saved = await mock.waitCalls("set_hotkey");
      equal(saved[0].settings.binding, { trigger: { type: "keyboard", code: "KeyS" }, modifiers: { ctrl: true, shift: false, alt: false, meta: false } }, "binding");
      equal(saved[0].settings.enabled, true, "enabled");
      await page.getByText("Other apps use this shortcut too.").waitFor();
      await context.close();
    },
  },
  {
    name: "shortcut editor: a reserved key blocks Save; Clear saves no binding and turns the shortcut off",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t);
      const dialog = await openEditor(page, mock);
      await page.keyboard.press("F12");
      await dialog.getByText("F12 is reserved").waitFor();
      check(await dialog.getByRole("button", { name: "Save" }).isDisabled(), "Save blocked");
      await dialog.getByRole("button", { name: "Clear" }).click();
      await dialog.getByText("Saving without a shortcut will turn the microphone shortcut off.").waitFor();
      await dialog.getByRole("button", { name: "Save" }).click();
      const saved = await mock.waitCalls("set_hotkey");
      equal([saved[0].settings.binding, saved[0].settings.enabled, saved[0].settings.suppress_input], [null, false, false], "cleared");
      await editButton(page).waitFor();
      equal(await editButton(page).getAttribute("aria-label"), "Assign microphone shortcut. Current shortcut: Not assigned", "shown unassigned");
      await context.close();
    },
  },
  {
    name: "shortcut editor: Escape closes it and gives the focus back; the window hidden ends the capture and closes it",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t);
      const dialog = await openEditor(page, mock);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await eventually(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label")?.includes("microphone shortcut. Current shortcut")), "focus back on the edit button");
      equal((await mock.calls("set_hotkey")).length, 0, "nothing saved");
      await editButton(page).click();
      await dialog.waitFor();
      await eventually(async () => (await mock.world()).capturing, "capturing again");
      // The window hidden from outside the page (the tray): the program ends the capture.
      await page.evaluate(() => window.__ostrelleMock.window.hide());
      await dialog.waitFor({ state: "detached" });
      check(!(await mock.world()).capturing, "capture ended");
      equal((await mock.calls("set_hotkey")).length, 0, "still nothing saved");
      await context.close();
    },
  },
  {
    name: "shortcut editor: Reset pauses capture; the program's cancellation then leaves the editor open",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t);
      const dialog = await openEditor(page, mock);
      await dialog.getByRole("button", { name: "Reset" }).click();
      await mock.waitCalls("cancel_hotkey_capture");
      await page.waitForTimeout(200);
      check(await dialog.isVisible(), "editor still open");
      await dialog.getByText("Capture paused — click above to resume").waitFor();
      const world = await mock.world();
      const suggested = world.capabilities.hotkeys.suggestedBinding;
      await dialog.getByRole("button", { name: "Save" }).click();
      equal((await mock.waitCalls("set_hotkey"))[0].settings.binding, suggested, "the suggested binding saved");
      await context.close();
    },
  },
  {
    name: "shortcut editor: Tab keeps the focus inside the dialog",
    run: async (t) => {
      const { page, mock, context } = await settingsPage(t);
      const dialog = await openEditor(page, mock);
      // Pause capture so that Tab moves the focus instead of being recorded.
      await dialog.getByRole("button", { name: "Reset" }).click();
      await dialog.getByText("Capture paused — click above to resume").waitFor();
      for (let i = 0; i < 8; i += 1) {
        await page.keyboard.press("Tab");
        check(await page.evaluate(() => !!document.activeElement?.closest("dialog")), `focus inside after ${i + 1} Tab(s)`);
      }
      for (let i = 0; i < 8; i += 1) {
        await page.keyboard.press("Shift+Tab");
        check(await page.evaluate(() => !!document.activeElement?.closest("dialog")), `focus inside after ${i + 1} Shift+Tab(s)`);
      }
      await context.close();
    },
  },
  ...(() => {
    const offer = (patch = {}) => ({
      current_version: "3.3.0", channel: "stable", target: "windows", arch: "x86_64", latest_public: null, message: "", issue: null, actions: [], ...patch,
    });
    const update = { kind: "update_public", version: "3.4.0", label: "Update", primary: true, enabled: true, warning: null, disabled_reason: null };
    const toasts = (page) => page.getByRole("region", { name: "Notifications" }).innerText();
    return [
      ["up to date, with the changelog", offer(), async (page) => {
        await page.getByText("Up to date").waitFor();
        await page.getByText("Changelog").waitFor();
      }],
      ["a failed check says so and keeps the refresh", offer({ issue: { code: "network", message: "Couldn't reach the update service.", retryable: true } }), async (page, mock) => {
        await page.getByText("Couldn't check").waitFor();
        await mock.set({ updateOffer: offer() });
        await page.getByRole("button", { name: "Refresh update status" }).click();
        await page.getByText("Up to date").waitFor();
      }],
      ["an unanswered check says so", offer(), async (page, mock) => {
        await page.getByText("Up to date").waitFor();
        await mock.script("get_update_offer", { fail: "The update service did not answer." });
        await page.getByRole("button", { name: "Refresh update status" }).click();
        await eventually(async () => (await toasts(page)).includes("Could not check for updates"), "the failed check's toast");
      }],
      ["an offered update installs after its confirmation", offer({ actions: [update] }), async (page, mock) => {
        await page.getByText("3.4.0 available").waitFor();
        await page.getByRole("button", { name: "Update", exact: true }).click();
        equal(await mock.waitCalls("install_update_action"), [{ kind: "update_public", version: "3.4.0" }], "the update installed");
        equal((await mock.dialogs()).map((d) => d.options.title), ["Update and restart?"], "one confirmation");
      }],
      ["a declined confirmation installs nothing", offer({ actions: [update] }), async (page, mock) => {
        await mock.run((m) => m.dialogAnswers.push("Cancel"));
        await page.getByRole("button", { name: "Update", exact: true }).click();
        await eventually(async () => (await mock.dialogs()).length === 1, "the confirmation shown");
        await page.waitForTimeout(300);
        equal(await mock.calls("install_update_action"), [], "nothing installed");
      }],
      ["a failed install says so", offer({ actions: [update] }), async (page, mock) => {
        await mock.script("install_update_action", { fail: "The download was interrupted." });
        await page.getByRole("button", { name: "Update", exact: true }).click();
        // One read: the toast is gone after a few seconds, which a loaded machine may take between two.
        await eventually(async () => {
          const text = await toasts(page);
          return text.includes("Could not install update") && text.includes("The download was interrupted.");
        }, "the failed install's toast with the program's reason");
      }],
    ].map(([name, updateOffer, steps]) => ({
      name: `updates: ${name}`,
      run: async (t) => {
        const { page, mock, context } = await settingsPage(t, { config: { world: { updateOffer } } });
        await steps(page, mock);
        await context.close();
      },
    }));
  })(),
];
