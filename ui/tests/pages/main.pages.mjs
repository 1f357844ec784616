// The main page on the scripted program: controls, overlays, the initial load and its faults.
import { check, equal, eventually, open, pauseClock } from "./harness.mjs";

const mainPage = (t, options) => open(t.browser, t.origin, "index", options);
const toastText = (page) => page.getByRole("region", { name: "Notifications" }).innerText();

export default [
  {
    name: "mute and unmute; a failed unmute keeps Unmute and says so, a failed mute says nothing",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t);
      await page.getByRole("button", { name: "Mute microphone" }).click();
      equal(await mock.waitCalls("set_muted"), [{ muted: true }], "mute sent");
      await page.getByRole("button", { name: "Unmute microphone" }).waitFor();
      await mock.script("set_muted", { fail: "endpoint is gone" });
      await page.getByRole("button", { name: "Unmute microphone" }).click();
      await eventually(async () => (await toastText(page)).includes("Microphone is still muted"), "unmute failure toast");
      await page.getByRole("button", { name: "Unmute microphone" }).waitFor();
      await mock.set({ muted: false });
      await mock.emit("mute-changed", false);
      await page.getByRole("button", { name: "Mute microphone" }).waitFor();
      for (const close of await page.getByRole("button", { name: "Close notification" }).all()) await close.click();
      await mock.script("set_muted", { fail: "endpoint is gone" });
      await page.getByRole("button", { name: "Mute microphone" }).click();
      await mock.waitCalls("set_muted", 3);
      await page.waitForTimeout(300);
      check(!(await toastText(page)).includes("Microphone is still muted"), "no toast for a failed mute");
      await context.close();
    },
  },
  {
    name: "an event during the initial load beats the older snapshot",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t, { config: { scripts: { get_state: [{ hold: true }] } } });
      await eventually(async () => (await mock.held("get_state")) === 1, "get_state held");
      await mock.emit("mute-changed", true);
      await mock.emit("nc-enabled-changed", false);
      await mock.emit("microphone-access-changed", "denied");
      await mock.release("get_state");
      await page.getByRole("button", { name: "Unmute microphone" }).waitFor();
      await page.getByRole("switch", { name: "Enable noise cancellation" }).waitFor();
      await page.getByText("Microphone access is off").first().waitFor();
      await context.close();
    },
  },
  ...[
    ["the window is shown", (mock) => mock.emit("main-window-shown")],
    ["the window gains the focus", (mock) => mock.focus(true)],
  ].map(([when, trigger]) => ({
    name: `a failed initial load runs again when ${when}`,
    run: async (t) => {
      const { page, mock, context } = await mainPage(t, { clock: true, config: { always: { get_state: { fail: "engine starting" } } } });
      await page.clock.runFor(6000);
      await eventually(async () => (await mock.calls("get_state")).length >= 50, "50 attempts");
      await page.clock.runFor(2000);
      equal((await mock.calls("get_state")).length, 50, "no attempts after the 50th");
      const nc = page.getByRole("switch", { name: /noise cancellation/ });
      check(await nc.isDisabled(), "controls disabled while not initialized");
      await mock.always("get_state", null);
      await trigger(mock);
      await page.clock.runFor(500);
      await eventually(async () => !(await nc.isDisabled()), `initialized after ${when}`);
      await context.close();
    },
  })),
  {
    name: "missing driver: the overlay installs, and the driver's arrival takes it away",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t, { config: { world: { driverInstalled: false } } });
      await page.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor();
      await page.getByText("Windows will ask for permission to add the microphone.").waitFor();
      check(await page.getByRole("button", { name: "Mute microphone" }).isDisabled(), "controls disabled under the overlay");
      check((await page.getByRole("button", { name: "Listen to virtual microphone" }).count()) === 0, "no Listen while the driver is missing");
      await page.getByRole("button", { name: "Install Virtual Microphone" }).click();
      await mock.waitCalls("open_driver_wizard_window");
      await mock.set({ driverInstalled: true });
      await mock.emit("driver-installed", true);
      await page.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Mute microphone" }).waitFor();
      check(!(await page.getByRole("button", { name: "Mute microphone" }).isDisabled()), "controls enabled again");
      await context.close();
    },
  },
  ...[
    ["the driver is still missing", async () => {}, "Driver still missing", true],
    ["the driver has arrived", (mock) => mock.set({ driverInstalled: true }), "Virtual microphone driver found", false],
    ["the program cannot answer", (mock) => mock.script("get_state", { fail: "program busy" }), "Failed to refresh driver status", true],
  ].map(([when, before, toast, overlayStays]) => ({
    name: `missing driver: Refresh Status when ${when} says "${toast}"`,
    run: async (t) => {
      const { page, mock, context } = await mainPage(t, { config: { world: { driverInstalled: false } } });
      const overlay = page.getByRole("heading", { name: "Virtual microphone not installed" });
      await overlay.waitFor();
      await before(mock);
      await page.getByRole("button", { name: "Refresh Status" }).click();
      await eventually(async () => (await toastText(page)).includes(toast), `the toast "${toast}"`);
      if (overlayStays) check(await overlay.isVisible(), "the overlay went although the driver is missing");
      else await overlay.waitFor({ state: "detached" });
      await context.close();
    },
  })),
  {
    name: "Listen starts and stops the local monitor; a refused start shows the program's reason and stays off",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t);
      await page.getByRole("button", { name: "Listen to virtual microphone" }).click();
      equal(await mock.waitCalls("set_virtual_mic_monitor_enabled"), [{ enabled: true }], "listening asked for");
      await page.getByRole("button", { name: "Stop listening to virtual microphone" }).click();
      equal(await mock.waitCalls("set_virtual_mic_monitor_enabled", 2), [{ enabled: true }, { enabled: false }], "listening stopped");
      await mock.script("set_virtual_mic_monitor_enabled", { fail: "No output device to play to" });
      await page.getByRole("button", { name: "Listen to virtual microphone" }).click();
      await page.getByRole("img", { name: "No output device to play to" }).waitFor();
      await page.getByRole("button", { name: "Listen to virtual microphone" }).waitFor();
      await context.close();
    },
  },
  {
    name: "voice gate: two threshold moves within 150 ms send one save with the last value",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t, { clock: true });
      await page.getByRole("switch", { name: "Enable voice gate" }).click();
      await mock.waitCalls("set_vad_gate");
      await pauseClock(page);
      const slider = page.getByRole("slider", { name: "Voice gate threshold" });
      await slider.focus();
      await slider.press("ArrowRight");
      await page.clock.runFor(100);
      await slider.press("ArrowRight");
      await page.clock.runFor(140);
      equal((await mock.calls("set_vad_gate")).length, 1, "nothing sent before the slider rests");
      await page.clock.runFor(20);
      const calls = await mock.waitCalls("set_vad_gate", 2);
      equal(calls.length, 2, "one save for the burst");
      equal(calls[1].enabled, true, "gate still on");
      check(calls[1].threshold > 0.5, `threshold moved up (${calls[1].threshold})`);
      await context.close();
    },
  },
  {
    name: "input fallback: a warning without a microphone, an info toast naming the device",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t);
      await page.getByRole("button", { name: "Mute microphone" }).waitFor();
      await mock.emit("input-fallback-active", "Laptop Microphone");
      await page.locator(".ost-toast-info", { hasText: "Listening to Laptop Microphone" }).waitFor();
      await mock.emit("input-fallback-active", "__ostrelle_no_input__");
      await page.locator(".ost-toast-warning", { hasText: "No microphone to listen to" }).waitFor();
      await context.close();
    },
  },
  {
    name: "spectrum demand follows the view and the window",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t);
      await eventually(async () => (await mock.world()).consumers.includes("main-spectrum"), "demand on at home");
      await page.getByRole("button", { name: "Settings" }).click();
      await eventually(async () => !(await mock.world()).consumers.includes("main-spectrum"), "off in settings");
      await page.getByRole("button", { name: "Back" }).click();
      await eventually(async () => (await mock.world()).consumers.includes("main-spectrum"), "on again at home");
      await page.getByRole("button", { name: "Minimize" }).click();
      await eventually(async () => !(await mock.world()).consumers.includes("main-spectrum"), "off once minimised");
      await mock.set({ windowMinimized: false });
      await mock.focus(true);
      await eventually(async () => (await mock.world()).consumers.includes("main-spectrum"), "on again after restoring");
      await context.close();
    },
  },
  {
    name: "a lost connection fails calls with one text, logged once",
    run: async (t) => {
      const { page, mock, context, console } = await mainPage(t);
      await page.getByRole("button", { name: "Mute microphone" }).waitFor();
      await mock.script("set_muted", { hold: true });
      await page.getByRole("button", { name: "Mute microphone" }).click();
      await mock.waitCalls("set_muted");
      await mock.loseConnection();
      await page.getByRole("button", { name: "Settings" }).click();
      const lost = () => console.filter((m) => m.type === "error" && m.text.startsWith("Connection to Ostrelle was lost"));
      await eventually(() => lost().length > 0, "the loss logged");
      await page.waitForTimeout(300);
      equal(lost().length, 1, "logged once");
      await context.close();
    },
  },
  {
    name: "keyboard: visible focus ring, and the device dropdown works from the keyboard",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t);
      await page.getByRole("button", { name: "Mute microphone" }).waitFor();
      await page.keyboard.press("Tab");
      const ring = await page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return { tag: el.tagName, outline: s.outlineStyle, width: s.outlineWidth, shadow: s.boxShadow };
      });
      check(ring.tag !== "BODY", "Tab moved the focus");
      check((ring.outline !== "none" && ring.width !== "0px") || ring.shadow !== "none", `a visible ring: ${JSON.stringify(ring)}`);
      const device = page.getByRole("button", { name: "Input device" });
      await device.focus();
      await page.keyboard.press("ArrowDown");
      const list = page.getByRole("listbox");
      await list.waitFor();
      const options = await list.getByRole("option").allInnerTexts();
      check(options.length >= 2, `options listed: ${options}`);
      const optionFocused = () => eventually(() => page.evaluate(() => document.activeElement?.getAttribute("role") === "option"), "an option has the focus");
      await optionFocused();
      await page.keyboard.press("End");
      await page.keyboard.press("Enter");
      await list.waitFor({ state: "detached" });
      const calls = await mock.waitCalls("set_device");
      check(calls[0].deviceId !== "default", `chose another device: ${JSON.stringify(calls)}`);
      equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Input device", "focus back on the dropdown");
      await page.keyboard.press("ArrowDown");
      await list.waitFor();
      await optionFocused();
      await page.keyboard.press("Escape");
      await list.waitFor({ state: "detached" });
      equal((await mock.calls("set_device")).length, 1, "Escape changes nothing");
      await context.close();
    },
  },
  {
    name: "help menu: focus stays inside and returns to Help; Contact Support opens mail",
    run: async (t) => {
      const { page, mock, context } = await mainPage(t);
      const help = page.getByRole("button", { name: "Help and support" });
      await help.focus();
      await page.keyboard.press("Enter");
      const item = page.getByRole("menuitem", { name: "Contact Support" });
      await item.waitFor();
      const focusedName = () => page.evaluate(() => document.activeElement?.textContent?.trim());
      await eventually(async () => (await focusedName()) === "Contact Support", "focus in the menu");
      await page.keyboard.press("Tab");
      equal(await focusedName(), "Contact Support", "Tab stays in the menu");
      await page.keyboard.press("Escape");
      await item.waitFor({ state: "detached" });
      equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Help and support", "focus back on Help");
      await help.click();
      await item.click();
      await eventually(async () => (await mock.opened()).length === 1, "opened");
      check((await mock.opened())[0].url.startsWith("mailto:"), "a mail address");
      await context.close();
    },
  },
  {
    name: "failed event registrations are logged and the page still works",
    run: async (t) => {
      const { page, mock, context, console } = await mainPage(t, { config: { failListen: ["mute-changed", "devices-changed", "noise-metrics"] } });
      await page.getByRole("button", { name: "Mute microphone" }).click();
      await mock.waitCalls("set_muted");
      await page.getByRole("button", { name: "Unmute microphone" }).waitFor();
      const errors = console.filter((m) => m.type === "error").map((m) => m.text);
      for (const event of ["mute", "device", "metrics"]) check(errors.some((e) => e.toLowerCase().includes(event)), `a log naming ${event}: ${errors.join(" | ")}`);
      await context.close();
    },
  },
];
