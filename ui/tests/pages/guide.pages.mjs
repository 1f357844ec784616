// The setup guide on the scripted program: microphone choice, Finish and close, app guides,
// the recovery overlay, access and the microphone demo.
import { check, equal, eventually, open, pauseClock } from "./harness.mjs";

const guidePage = (t, options) => open(t.browser, t.origin, "guide", options);

export default [
  {
    name: "a chosen microphone survives a device change and Finish stores it and the completion",
    run: async (t) => {
      const { page, mock, context } = await guidePage(t);
      await page.getByRole("button", { name: "Input device" }).click();
      const options = page.getByRole("option");
      const names = await options.allInnerTexts();
      const choice = names.find((n) => !n.startsWith("Default"));
      await page.getByRole("option", { name: choice }).click();
      await mock.emit("devices-changed");
      await page.waitForTimeout(300);
      equal((await page.getByRole("button", { name: "Input device" }).innerText()).trim(), choice, "the choice is kept");
      await page.getByRole("button", { name: "Finish" }).click();
      const set = await mock.waitCalls("set_device");
      check(set[0].deviceId !== "default", "the chosen device is stored");
      await mock.waitCalls("complete_onboarding");
      await eventually(async () => !(await mock.world()).windowVisible, "the guide hides");
      equal((await mock.world()).onboarding, "completed", "completion recorded");
      await context.close();
    },
  },
  {
    name: "closing dismisses the guide",
    run: async (t) => {
      const { page, mock, context } = await guidePage(t);
      await page.getByRole("button", { name: "Close setup" }).click();
      await mock.waitCalls("dismiss_onboarding");
      equal((await mock.world()).onboarding, "dismissed", "dismissal recorded");
      equal((await mock.calls("complete_onboarding")).length, 0, "not completed");
      await context.close();
    },
  },
  {
    name: "app search and an app's steps, with the microphone's real name",
    run: async (t) => {
      const { page, context } = await guidePage(t, { config: { world: { endpointName: "Microphone (2- Ostrelle)" } } });
      const search = page.getByRole("searchbox", { name: "Search app setup guides" });
      await search.fill("huddles");
      await page.getByRole("button", { name: "Slack" }).waitFor();
      equal(await page.getByRole("button", { name: "Zoom" }).count(), 0, "only Slack");
      await search.fill("nothing like it");
      await page.getByText("No matching guide.").waitFor();
      await page.getByRole("button", { name: "Any app" }).waitFor();
      await search.fill("ZOOM");
      await page.getByRole("button", { name: "Zoom" }).click();
      await page.getByRole("img", { name: /Zoom Audio settings/ }).waitFor();
      await page.getByText("Microphone (2- Ostrelle)").filter({ visible: true }).first().waitFor();
      equal(await page.getByText("Microphone (Ostrelle)", { exact: true }).filter({ visible: true }).count(), 0, "no stock name in the steps");
      await page.getByRole("button", { name: "Back to Setup" }).click();
      await page.getByRole("searchbox", { name: "Search app setup guides" }).waitFor();
      await context.close();
    },
  },
  {
    name: "recovery overlay: Escape does not dismiss the guide, the close button does",
    run: async (t) => {
      const { page, mock, context } = await guidePage(t, { config: { world: { engineStatus: { state: "driver_busy" } } } });
      const overlay = page.getByRole("alertdialog");
      await overlay.waitFor();
      await page.keyboard.press("Escape");
      await page.waitForTimeout(300);
      equal((await mock.calls("dismiss_onboarding")).length, 0, "Escape ignored");
      check(await overlay.isVisible(), "overlay still shown");
      await mock.emit("audio-engine-status-changed", { state: "ready" });
      await overlay.waitFor({ state: "detached" });
      await mock.emit("audio-engine-status-changed", { state: "driver_busy" });
      await overlay.waitFor();
      await page.getByRole("button", { name: "Close setup" }).click();
      await mock.waitCalls("dismiss_onboarding");
      await context.close();
    },
  },
  {
    name: "a status event during a refresh is not overwritten by the refresh's older status",
    run: async (t) => {
      const { page, mock, context } = await guidePage(t, { config: { scripts: { get_state: [{ hold: true }] } } });
      await eventually(async () => (await mock.held("get_state")) === 1, "refresh running");
      await mock.emit("audio-engine-status-changed", { state: "driver_busy" });
      await mock.release("get_state");
      await page.getByRole("alertdialog").waitFor();
      await page.waitForTimeout(300);
      check(await page.getByRole("alertdialog").isVisible(), "the event's status stays");
      await context.close();
    },
  },
  {
    name: "access off: the panel replaces the demo until access returns; an access event beats an older refresh",
    run: async (t) => {
      const { page, mock, context } = await guidePage(t, { config: { world: { microphoneAccess: "denied" }, scripts: { get_state: [{ hold: true }] } } });
      await eventually(async () => (await mock.held("get_state")) === 1, "refresh running");
      await mock.set({ microphoneAccess: "granted" });
      await mock.emit("microphone-access-changed", "granted");
      await mock.run((m) => {
        m.world.microphoneAccess = "denied";
      });
      await mock.release("get_state");
      await page.getByRole("button", { name: "Record a microphone sample" }).waitFor();
      await page.waitForTimeout(300);
      equal(await page.getByRole("heading", { name: /Microphone Access/ }).count(), 0, "no access panel");
      await mock.emit("microphone-access-changed", "denied");
      await page.getByRole("heading", { name: /Microphone Access/ }).waitFor();
      equal(await page.getByRole("button", { name: "Record a microphone sample" }).count(), 0, "no demo while access is off");
      await context.close();
    },
  },
  {
    name: "demo: record, stop early, compare; without the model it ends in the error",
    run: async (t) => {
      // The page's clock stands still while recording, so that its 5 s limit never ends a
      // recording before the test stops it, however slow the machine.
      const { page, mock, context } = await guidePage(t, { clock: true });
      await pauseClock(page);
      await page.getByRole("button", { name: "Record a microphone sample" }).click();
      await page.getByRole("button", { name: "Stop recording" }).waitFor();
      equal((await mock.calls("start_guide_recording"))[0], { deviceId: "default", maxDurationMs: 5000, discardInitialMs: 300 }, "recording started");
      await page.getByText("Recording…").waitFor();
      await page.clock.runFor(500);
      await page.getByRole("button", { name: "Stop recording" }).click();
      equal((await mock.waitCalls("stop_guide_recording"))[0], { stopEarly: true }, "stopped early");
      await page.getByText("Preparing your comparison locally…").waitFor();
      await page.clock.resume();
      await page.getByRole("button", { name: "Play sample" }).waitFor();
      await page.getByRole("switch", { name: "Noise Cancellation On" }).click();
      await page.getByRole("switch", { name: "Microphone passing through raw" }).waitFor();
      await page.getByRole("button", { name: "Record again" }).click();
      await mock.set({ modelActive: false });
      await pauseClock(page);
      await page.getByRole("button", { name: "Record a microphone sample" }).click();
      await page.getByRole("button", { name: "Stop recording" }).click();
      equal((await mock.waitCalls("stop_guide_recording", 2))[1], { stopEarly: true }, "stopped early again");
      await page.clock.resume();
      await page.getByRole("alert").filter({ hasText: "Noise cancellation is unavailable for this demo." }).waitFor();
      await context.close();
    },
  },
  {
    name: "reduced motion stops the endless pulses and spins",
    run: async (t) => {
      const endless = (page) =>
        page.evaluate(() => document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations === Infinity && a.playState === "running").length);
      for (const [reducedMotion, expectEndless] of [["no-preference", true], ["reduce", false]]) {
        const { page, mock, context } = await guidePage(t, { reducedMotion, config: { scripts: { process_guide_recording: [{ hold: true }] } } });
        await page.getByRole("button", { name: "Record a microphone sample" }).click();
        await page.getByRole("button", { name: "Stop recording" }).click();
        await page.getByText("Preparing your comparison locally…").waitFor();
        await eventually(async () => (await mock.held("process_guide_recording")) === 1, "processing held");
        if (expectEndless) {
          await eventually(async () => (await endless(page)) > 0, `${reducedMotion}: endless animations`);
        } else {
          await page.waitForTimeout(200);
          const n = await endless(page);
          check(n === 0, `${reducedMotion}: ${n} endless animations`);
        }
        await context.close();
      }
    },
  },
  ...[
    ["Continue asks for access; once granted the panel goes", "not_determined", "granted", null, "Continue", "request_microphone_access", null, "Allow Microphone Access", null],
    ["Continue asks for access; refused, the panel says it is off", "not_determined", "denied", null, "Continue", "request_microphone_access", null, "Allow Microphone Access", "Microphone Access Is Off"],
    ["a Continue that cannot ask says so", "not_determined", "granted", "request_microphone_access", "Continue", "request_microphone_access", "Could not ask for microphone access", null, "Allow Microphone Access"],
    ["Open Settings opens the privacy settings", "denied", "denied", null, "Open Settings…", "open_microphone_privacy_settings", null, null, "Microphone Access Is Off"],
    ["an Open Settings that fails names the place to go", "denied", "denied", "open_microphone_privacy_settings", "Open Settings…", "open_microphone_privacy_settings", "Open Settings › Privacy & security › Microphone manually.", null, "Microphone Access Is Off"],
  ].map(([name, access, answer, failing, button, command, toast, gone, shown]) => ({
    name: `access panel: ${name}`,
    run: async (t) => {
      const { page, mock, context } = await guidePage(t, { config: { world: { microphoneAccess: access, accessAnswer: answer } } });
      await page.getByRole("button", { name: button }).waitFor();
      if (failing) await mock.script(failing, { fail: "not available" });
      await page.getByRole("button", { name: button }).click();
      await mock.waitCalls(command);
      if (toast) await eventually(async () => (await page.getByRole("region", { name: "Notifications" }).innerText()).includes(toast), `the toast "${toast}"`);
      if (gone) await page.getByRole("heading", { name: gone }).waitFor({ state: "detached" });
      if (shown) await page.getByRole("heading", { name: shown }).waitFor();
      await context.close();
    },
  })),
  ...[
    ["legacy_conflict", "Close and Connect", "close_legacy_ostrelle_and_retry", "The earlier Ostrelle app could not be closed. Close it from Windows, then try again."],
    ["driver_busy", "Try Again", "retry_audio_engine", "Ostrelle could not retry the connection. Restart the app and try again."],
    ["unavailable", "Try Again", "retry_audio_engine", "Ostrelle could not retry the connection. Restart the app and try again."],
  ].map(([state, button, command, failure]) => ({
    name: `recovery overlay (${state}): ${button} calls ${command}; a failure shows its text, and the next try clears it`,
    run: async (t) => {
      const { page, mock, context } = await guidePage(t, { config: { world: { engineStatus: { state } } } });
      const overlay = page.getByRole("alertdialog");
      await overlay.waitFor();
      await mock.script(command, { fail: "engine gone" });
      await overlay.getByRole("button", { name: button }).click();
      await mock.waitCalls(command);
      await overlay.getByText(failure).waitFor();
      await overlay.getByRole("button", { name: button }).click();
      await mock.waitCalls(command, 2);
      await overlay.getByText(failure).waitFor({ state: "detached" });
      await mock.emit("audio-engine-status-changed", { state: "ready" });
      await overlay.waitFor({ state: "detached" });
      await context.close();
    },
  })),
];
