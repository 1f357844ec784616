// Journeys through the pages of the real program on a simulated machine: what one page changes
// shows on the others and is kept by the program. Usage: see harness.mjs.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { check, eventually, runJourneys, screenshots, startProgram } from "./harness.mjs";

const shoot = (page, name) => page.screenshot({ path: join(screenshots, `journey-${name}.png`) });

async function openMain(browser, p) {
  const page = await browser.newPage();
  await page.goto(p.control.windows.main);
  await eventually(async () => page.getByRole("switch", { name: /noise cancellation/ }).isEnabled(), "the main page's controls enabled");
  return page;
}

// A recording application on the virtual microphone brings the widget window; its page opened.
async function openWidget(browser, p) {
  await eventually(async () => (await p.program()).state?.engine_status === "Ready", "the engine ready");
  await p.post("recording/start");
  await eventually(async () => (await p.program()).windows.widget?.visible === true, "the widget shown while recording");
  // The front end opens a window the program shows a moment later; on a busy machine, later still.
  await eventually(async () => Boolean((await p.state()).windows.widget), "the widget's page opened");
  const page = await browser.newPage();
  await page.goto((await p.state()).windows.widget);
  return page;
}

const widgetStatus = (widget) => widget.getByRole("status").innerText();

// The colour mode a page shows: its root's mode class and the canvas colour its styles draw with.
const pageTheme = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return {
      mode: root.classList.contains("dark") ? "dark" : root.classList.contains("light") ? "light" : "none",
      canvas: getComputedStyle(root).getPropertyValue("--ost-canvas").trim(),
    };
  });

async function chooseTheme(main, label) {
  await main.getByRole("button", { name: "Theme" }).click();
  await main.getByRole("option", { name: label }).click();
}

async function openSettings(main) {
  await main.getByRole("button", { name: "Settings", exact: true }).click();
  await main.getByRole("heading", { name: "Ostrelle Settings" }).waitFor();
}

// The program's config.toml, found under the simulated machine's application data.
function storedConfig(p) {
  const roaming = join(p.machineRoot, "Users", "user", "AppData", "Roaming");
  for (const folder of readdirSync(roaming)) {
    try {
      return readFileSync(join(roaming, folder, "config.toml"), "utf8");
    } catch {
      // Another program's folder.
    }
  }
  throw new Error(`no config.toml under ${roaming}`);
}

// The keys of one [table] of a TOML text (flat values only, as the program writes them).
function tomlTable(text, table) {
  const values = {};
  let current = "";
  for (const line of text.split("\n")) {
    const header = line.match(/^\s*\[([^\]]+)\]\s*$/);
    if (header) {
      current = header[1];
      continue;
    }
    const pair = line.match(/^\s*([A-Za-z0-9_]+)\s*=\s*(.+?)\s*$/);
    if (pair && current === table) values[pair[1]] = pair[2].startsWith('"') ? JSON.parse(pair[2]) : pair[2];
  }
  return values;
}

const journeys = [
  {
    name: "mute from the main page redraws the open widget, and unmute does too",
    run: async (browser) => {
      const p = await startProgram("mute");
      try {
        const main = await openMain(browser, p);
        const widget = await openWidget(browser, p);
        await eventually(async () => (await widgetStatus(widget)) === "Microphone live", "the widget shows the microphone live");
        for (const [button, muted, status] of [["Mute microphone", true, "Microphone muted"], ["Unmute microphone", false, "Microphone live"]]) {
          await main.getByRole("button", { name: button }).click();
          await eventually(async () => (await p.program()).state.muted === muted, `the program ${muted ? "muted" : "unmuted"}`);
          await eventually(async () => (await widgetStatus(widget)) === status, `the widget shows "${status}"`);
          const pill = await widget.locator(".widget-pill").getAttribute("data-muted");
          check((pill === "true") === muted, `the widget's pill is drawn ${pill === "true" ? "muted" : "live"}`);
          await shoot(widget, `widget-${muted ? "muted" : "live"}-from-main`);
        }
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "a theme chosen in settings re-themes main, widget and guide",
    run: async (browser) => {
      const p = await startProgram("theme");
      try {
        const main = await openMain(browser, p);
        const widget = await openWidget(browser, p);
        check(p.control.windows.guide || (await p.state()).windows.guide, "the first start opens the guide");
        const guide = await browser.newPage();
        await guide.goto((await p.state()).windows.guide);
        await guide.getByRole("button", { name: "Finish" }).waitFor();
        const pages = { main, widget, guide };
        await openSettings(main);
        for (const [label, mode] of [["Dark", "dark"], ["Light", "light"]]) {
          await chooseTheme(main, label);
          for (const [name, page] of Object.entries(pages)) {
            await eventually(async () => (await pageTheme(page)).mode === mode, `${name} in the ${mode} theme`);
          }
          const canvases = await Promise.all(Object.values(pages).map(pageTheme));
          check(new Set(canvases.map((t) => t.canvas)).size === 1 && canvases[0].canvas !== "",
            `the pages draw on different canvases in the ${mode} theme: ${JSON.stringify(canvases)}`);
          for (const [name, page] of Object.entries(pages)) await shoot(page, `theme-${name}-${mode}`);
        }
        check(tomlTable(storedConfig(p), "").theme === "light", "the theme is stored");
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "Finish in the guide stores the chosen microphone and the completion",
    run: async (browser) => {
      const headset = "Microphone (Journey Headset)";
      const p = await startProgram("guide", { microphones: [headset] });
      try {
        const { windows } = await p.state();
        check(windows.guide, `the first start opens no guide: ${JSON.stringify(windows)}`);
        const guide = await browser.newPage();
        await guide.goto(windows.guide);
        const input = guide.getByRole("button", { name: "Input device" });
        await eventually(async () => input.isEnabled(), "the guide's microphone choice usable");
        await input.click();
        await guide.getByRole("option", { name: headset }).click();
        await eventually(async () => (await input.innerText()).trim() === headset, "the headset chosen");
        await shoot(guide, "guide-headset-chosen");
        check(tomlTable(storedConfig(p), "onboarding").result !== "completed", "completion stored before Finish");
        await guide.getByRole("button", { name: "Finish" }).click();
        await eventually(async () => (await p.program()).windows.guide?.visible === false, "the guide hidden after Finish");
        const config = storedConfig(p);
        check(tomlTable(config, "onboarding").result === "completed", `completion not stored:\n${config}`);
        const device = tomlTable(config, "selected_device");
        check(device.type === "Specific" && device.value === headset, `the headset not stored as the microphone:\n${config}`);
        // The program uses the stored choice: the main page shows it as the input.
        const main = await openMain(browser, p);
        await eventually(async () => (await main.getByRole("button", { name: "Input device" }).innerText()).trim() === headset,
          "the main page shows the chosen headset");
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "removing the driver brings the missing-driver overlay on main; installing it again takes it away",
    run: async (browser) => {
      const p = await startProgram("driver");
      try {
        const main = await openMain(browser, p);
        const overlay = main.getByRole("heading", { name: "Virtual microphone not installed" });
        await eventually(async () => (await p.program()).state.engine_status === "Ready", "the engine ready");
        check((await overlay.count()) === 0, "the overlay shows with the driver installed");
        await p.post("driver/remove");
        await main.waitForTimeout(500);
        p.checkRunning("the driver was removed");
        await overlay.waitFor();
        await shoot(main, "main-driver-removed");
        await p.post("driver/install");
        await overlay.waitFor({ state: "detached" });
        await eventually(async () => main.getByRole("switch", { name: /noise cancellation/ }).isEnabled(), "the noise cancellation switch usable again");
        p.checkRunning("the driver was installed again");
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "without the driver, the driver wizard installs it through the setup tool; the overlay goes and recording starts",
    run: async (browser) => {
      const p = await startProgram("wizard", { driver: false });
      try {
        const main = await browser.newPage();
        await main.goto(p.control.windows.main);
        const overlay = main.getByRole("heading", { name: "Virtual microphone not installed" });
        await overlay.waitFor();
        await main.getByRole("button", { name: "Install Virtual Microphone" }).click();
        await eventually(async () => (await p.program()).windows.driver?.visible === true, "the driver wizard shown");
        const wizard = await browser.newPage();
        await wizard.goto((await p.state()).windows.driver);
        await wizard.getByRole("button", { name: "Install Microphone" }).click();
        await wizard.getByRole("heading", { name: "You're all set" }).waitFor();
        await overlay.waitFor({ state: "detached" });
        await eventually(async () => (await p.program()).state.engine_status === "Ready", "the engine ready on the installed driver");
        await p.post("recording/start");
        await eventually(async () => (await p.program()).state.mic_in_use === true, "a recording application reads the virtual microphone");
        p.checkRunning("the driver was installed from the wizard");
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "hiding main while the shortcut editor records ends the capture and closes the editor",
    run: async (browser) => {
      const p = await startProgram("capture");
      try {
        const main = await openMain(browser, p);
        await openSettings(main);
        // The shortcut starts off and unassigned: switching it on opens the editor to record one.
        await main.getByRole("switch", { name: /^Microphone shortcut/ }).click();
        const editor = main.getByRole("dialog", { name: "Microphone shortcut" });
        await editor.waitFor();
        await eventually(async () => (await p.program()).state.hotkey_capturing === true, "the program capturing a shortcut");
        await shoot(main, "shortcut-editor-capturing");
        await p.post("window/close", { label: "main" });
        await eventually(async () => (await p.program()).windows.main.visible === false, "main hidden");
        await eventually(async () => (await p.program()).state.hotkey_capturing === false, "the capture ended in the program");
        await editor.waitFor({ state: "detached" });
        const config = storedConfig(p);
        check(tomlTable(config, "hotkey").enabled === "false" && !/^\s*\[hotkey\.binding/m.test(config), `the editor saved a shortcut:\n${config}`);
      } finally {
        await p.end();
      }
    },
  },
];

await runJourneys(journeys);
