// Journeys through the real program on a simulated machine, driven by its test control and seen in
// headless Chromium. Usage: node journeys.mjs <ostrelle> <ui folder> <screenshot folder>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [program, uiDir, screenshots] = process.argv.slice(2);
const require = createRequire(resolve(uiDir, "package.json"));
const { chromium } = require("playwright-core");

class Failure extends Error {}
const check = (condition, message) => {
  if (!condition) throw new Failure(message);
};
async function eventually(probe, message, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Failure(`${message} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One program on a machine of its own: a microphone, the driver as asked, its data under `dir`.
async function startProgram(name, { driver = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), `ostrelle-journey-${name}-`));
  const description = {
    root: "machine",
    driver: { installed: driver },
    audio: {
      devices: [
        { name: "Microphone (Journey USB)", flow: "capture", rate: 48000, channels: 1, format: "I16",
          source: { kind: "noise", amplitude: 0.1, seed: 7 } },
        { name: "Speakers (Journey USB)", flow: "render", format: "F32" },
      ],
    },
  };
  writeFileSync(join(dir, "machine.json"), JSON.stringify(description));
  const file = join(dir, "control.json");
  const child = spawn(program, [`--test-control=${file}`], {
    env: { ...process.env, OSTRELLE_SIM: join(dir, "machine.json"), DISPLAY: "", WAYLAND_DISPLAY: "" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (c) => { output += c; });
  child.stderr.on("data", (c) => { output += c; });
  const exited = new Promise((ok) => child.on("exit", (code, signal) => ok(signal ?? code)));
  const control = await eventually(() => {
    if (child.exitCode !== null) throw new Failure(`the program ended with ${child.exitCode}:\n${output}`);
    if (!existsSync(file)) return null;
    const content = JSON.parse(readFileSync(file, "utf8"));
    return content.windows?.main ? content : null;
  }, "the control file with the main window's address", 30000);
  check((statSync(file).mode & 0o777) === 0o600, `the control file is readable by others (${(statSync(file).mode & 0o777).toString(8)})`);
  return {
    child, exited, control, dir,
    output: () => output,
    async call(method, path, body, token = control.token) {
      return http(control.port, { method, path: `/__control/${path}`, headers: { authorization: `Bearer ${token}`, "content-type": "application/json" } }, body && JSON.stringify(body));
    },
    async state() {
      const r = await this.call("GET", "state");
      check(r.status === 200, `state: ${r.status} ${r.body}`);
      return JSON.parse(r.body);
    },
    async end() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function http(port, options, body) {
  return new Promise((ok, fail) => {
    const req = request({ host: "127.0.0.1", port, ...options }, (res) => {
      let text = "";
      res.on("data", (c) => { text += c; });
      res.on("end", () => ok({ status: res.statusCode, body: text }));
    });
    req.on("upgrade", (res, socket) => { socket.destroy(); ok({ status: res.statusCode, body: "" }); });
    req.on("error", fail);
    req.end(body);
  });
}

const executablePath = process.env.OSTRELLE_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(executablePath)) throw new Error(`Chromium not found at ${executablePath}`);
const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-gpu"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
mkdirSync(screenshots, { recursive: true });

const journeys = [
  {
    name: "the main page loads the program's state; Quit from the tray menu ends the program with 0",
    run: async (browser) => {
      const p = await startProgram("quit");
      try {
        const page = await browser.newPage();
        await page.goto(p.control.windows.main);
        // Controls stay disabled until the page's first load of the program's state succeeded.
        await eventually(async () => page.getByRole("switch", { name: /noise cancellation/ }).isEnabled(), "the main page's controls enabled");
        await eventually(async () => (await page.content()).includes("Microphone (Journey USB)"), "the simulated microphone shown");
        await page.screenshot({ path: join(screenshots, "journey-main-loaded.png") });
        const models = (await p.state()).models;
        check(models.program.windows.main.visible === true, `main not visible in the models: ${JSON.stringify(models.program)}`);
        const [tray] = Object.keys(models.trays);
        check(tray, "the program shows a tray icon");
        const r = await p.call("POST", "tray/menu", { tray, item: "quit" });
        check(r.status === 200, `choosing Quit: ${r.status} ${r.body}`);
        const code = await Promise.race([p.exited, new Promise((ok) => setTimeout(() => ok("still running"), 15000))]);
        check(code === 0, `after Quit the program ended with ${code}\n${p.output()}`);
        await page.close();
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "a foreign Origin, Host or token is refused",
    run: async (browser) => {
      const p = await startProgram("refusals");
      try {
        const { port, origin, token, windows } = p.control;
        const windowToken = new URL(windows.main).hash.match(/ow=([^&]+)/)[1];
        const upgrade = (headers, path = `/bridge?ow=${windowToken}`) => http(port, {
          path,
          headers: { host: `127.0.0.1:${port}`, connection: "Upgrade", upgrade: "websocket", "sec-websocket-version": "13",
                     "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==", origin, ...headers },
        });
        const cases = [
          ["control without a token", () => http(port, { path: "/__control/state" }), 401],
          ["control with another token", () => p.call("GET", "state", undefined, "0".repeat(token.length)), 401],
          ["a page for another Host", () => http(port, { path: "/", headers: { host: `localhost:${port}` } }), 403],
          ["the bridge from another Origin", () => upgrade({ origin: "http://127.0.0.1:1" }), 403],
          ["the bridge for another Host", () => upgrade({ host: `localhost:${port}` }), 403],
          ["the bridge with an unknown window token", () => upgrade({}, `/bridge?ow=${"0".repeat(windowToken.length)}`), 403],
          ["the desktop page without the token", () => http(port, { path: "/__desktop" }), 401],
        ];
        const wrong = [];
        for (const [what, send, expected] of cases) {
          const { status } = await send();
          if (status !== expected) wrong.push(`${what}: ${status}, not ${expected}`);
        }
        check(wrong.length === 0, wrong.join("; "));
        // The real window's page still connects with its own token from the program's origin.
        const page = await browser.newPage();
        await page.goto(windows.main);
        await eventually(async () => page.getByRole("switch", { name: /noise cancellation/ }).isEnabled(), "the main page's controls enabled");
        const desktop = await browser.newPage();
        await desktop.goto(p.control.desktop);
        await desktop.getByText("Quit").first().waitFor();
        await desktop.screenshot({ path: join(screenshots, "journey-desktop.png") });
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "closing main hides it, with one notification however often it is closed",
    run: async (browser) => {
      const p = await startProgram("close");
      try {
        const page = await browser.newPage();
        await page.goto(p.control.windows.main);
        await eventually(async () => page.getByRole("switch", { name: /noise cancellation/ }).isEnabled(), "the main page's controls enabled");
        const mainVisible = async () => (await p.state()).models.program.windows.main.visible;
        const [tray] = Object.keys((await p.state()).models.trays);
        for (let round = 1; round <= 2; round += 1) {
          const r = await p.call("POST", "window/close", { label: "main" });
          check(r.status === 200, `close ${round}: ${r.status} ${r.body}`);
          await eventually(async () => (await mainVisible()) === false, `main hidden after close ${round}`);
          const shown = await p.call("POST", "tray/click", { tray, kind: "double_click" });
          check(shown.status === 200, `double click: ${shown.status} ${shown.body}`);
          await eventually(mainVisible, `main shown again after close ${round}`);
        }
        const { notifications } = await p.state();
        check(notifications.length === 1 && notifications[0].title === "Ostrelle" && /still running in the system tray/.test(notifications[0].body),
          `notifications: ${JSON.stringify(notifications)}`);
        check(p.child.exitCode === null, "the program still runs after its window closed");
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "without the driver the suppression switches are refused; installing it brings them back",
    run: async (browser) => {
      const p = await startProgram("nodriver", { driver: false });
      try {
        const page = await browser.newPage();
        await page.goto(p.control.windows.main);
        await page.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor({ timeout: 15000 });
        const nc = page.getByRole("switch", { name: /noise cancellation/ });
        check(await nc.isDisabled(), "the noise cancellation switch is usable without the driver");
        const before = (await p.state()).models.program.state;
        check(before.driver_installed === false && before.engine_status === "DriverMissing", `state without the driver: ${JSON.stringify(before)}`);
        await nc.click({ force: true, timeout: 2000 }).catch(() => {});
        await page.waitForTimeout(500);
        const clicked = (await p.state()).models.program.state;
        check(clicked.nc_enabled === before.nc_enabled, `the switch changed suppression without the driver: ${JSON.stringify(clicked)}`);
        await page.screenshot({ path: join(screenshots, "journey-main-no-driver.png") });
        const r = await p.call("POST", "driver/install");
        check(r.status === 200, `installing the driver: ${r.status} ${r.body}`);
        await page.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor({ state: "detached", timeout: 15000 });
        await eventually(async () => nc.isEnabled(), "the noise cancellation switch usable with the driver");
        await eventually(async () => (await p.state()).models.program.state.engine_status === "Ready", "the engine ready on the installed driver", 20000);
      } finally {
        await p.end();
      }
    },
  },
  {
    name: "the widget appears when a recording application opens the virtual microphone",
    run: async (browser) => {
      const p = await startProgram("widget");
      try {
        const widgetVisible = async () => (await p.state()).models.program.windows.widget?.visible === true;
        await eventually(async () => (await p.state()).models.program.state?.engine_status === "Ready", "the engine ready", 20000);
        check(!(await widgetVisible()), "the widget shows before anything records");
        const r = await p.call("POST", "recording/start");
        check(r.status === 200, `starting the recording application: ${r.status} ${r.body}`);
        await eventually(widgetVisible, "the widget shown while recording", 20000);
        const { windows } = await p.state();
        check(windows.widget, `no address for the widget: ${JSON.stringify(windows)}`);
        const page = await browser.newPage();
        await page.goto(windows.widget);
        await page.waitForTimeout(1000);
        await page.screenshot({ path: join(screenshots, "journey-widget-recording.png") });
        const stopped = await p.call("POST", "recording/stop");
        check(stopped.status === 200, `stopping the recording application: ${stopped.status} ${stopped.body}`);
        await eventually(async () => !(await widgetVisible()), "the widget hidden after the recording ended", 20000);
      } finally {
        await p.end();
      }
    },
  },
];

const only = process.env.OSTRELLE_JOURNEY;
const browser = await chromium.launch({ executablePath, headless: true, args });
let failed = 0;
try {
  for (const journey of journeys) {
    if (only && !journey.name.includes(only)) continue;
    try {
      await journey.run(browser);
      console.log(`ok   ${journey.name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAIL ${journey.name}\n     ${error instanceof Failure ? error.message : error.stack}`);
    }
  }
} finally {
  await browser.close();
}
process.exitCode = failed ? 1 : 0;
