// Journeys through the real program on a simulated machine, driven by its test control and seen in
// headless Chromium: start, refusals, closing, the driver, the widget. Usage: see harness.mjs.
import { existsSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { check, eventually, http, runJourneys, screenshots, startProgram } from "./harness.mjs";

const standInBrowser = join(dirname(fileURLToPath(import.meta.url)), "stand-in-browser.mjs");

// Whether process `pid` still runs (a zombie of the program counts as ended).
function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  const stat = existsSync(`/proc/${pid}/stat`) ? readFileSync(`/proc/${pid}/stat`, "utf8") : "";
  return !/^\d+ \(.*\) Z/.test(stat);
}

const journeys = [
  {
    name: "with a display every window the program shows opens in a browser at its size, and goes when hidden or when the program ends",
    run: async () => {
      const log = join(tmpdir(), `ostrelle-journey-browsers-${process.pid}.jsonl`);
      const p = await startProgram("browsers", { env: { DISPLAY: ":97", OSTRELLE_CHROMIUM: standInBrowser, OSTRELLE_STAND_IN_LOG: log } });
      const launches = () => (existsSync(log) ? readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
      const windowOf = (launch) => launch.args.find((a) => a.startsWith("--app="))?.slice(6);
      const launchFor = (label, after = 0) => launches().slice(after).find((l) => windowOf(l) === p.control.windows[label] || windowOf(l)?.includes(`/${label === "main" ? "index" : label}.html`));
      const arg = (launch, name) => launch.args.find((a) => a.startsWith(`--${name}=`))?.split("=")[1];
      try {
        const main = await eventually(() => launchFor("main"), "a browser started for main");
        check(arg(main, "window-size") === "400,800", `main opened at ${arg(main, "window-size")}, not 400,800`);
        check(windowOf(main) === (await p.state()).windows.main, `main's browser shows ${windowOf(main)}`);

        // Closing main from its title bar hides it: its browser goes; showing it again starts one.
        let r = await p.call("POST", "window/close", { label: "main" });
        check(r.status === 200, `closing main: ${r.status} ${r.body}`);
        await eventually(() => !alive(main.pid), "main's browser ended after main was hidden");
        const before = launches().length;
        const [tray] = Object.keys((await p.state()).models.trays);
        r = await p.call("POST", "tray/click", { tray, kind: "double_click" });
        check(r.status === 200, `double click: ${r.status} ${r.body}`);
        const again = await eventually(() => launchFor("main", before), "a browser started for main shown again");
        check(arg(again, "window-size") === "400,800", `main opened again at ${arg(again, "window-size")}`);

        // The widget, which the program shows later, opens at the position the program gave it.
        await eventually(async () => (await p.state()).models.program.state?.engine_status === "Ready", "the engine ready");
        r = await p.call("POST", "recording/start");
        check(r.status === 200, `starting the recording application: ${r.status} ${r.body}`);
        const widget = await eventually(() => launchFor("widget"), "a browser started for the widget");
        check(/^-?\d+,-?\d+$/.test(arg(widget, "window-position") ?? ""), `the widget opened without its position: ${widget.args.join(" ")}`);
        r = await p.call("POST", "recording/stop");
        check(r.status === 200, `stopping the recording application: ${r.status} ${r.body}`);
        await eventually(() => !alive(widget.pid), "the widget's browser ended after the widget was hidden");

        const running = launches().filter((l) => alive(l.pid));
        check(running.length > 0, "no browser runs while main is shown");
        p.child.kill("SIGTERM");
        const code = await p.ended();
        check(code === 0, `the program ended with ${code}`);
        // The program ends its browsers as it exits; on a loaded machine they may take a moment.
        await eventually(() => launches().every((l) => !alive(l.pid)), "every browser ended after the program ended");
      } finally {
        for (const l of launches()) if (alive(l.pid)) process.kill(l.pid, "SIGTERM");
        await p.end();
      }
    },
  },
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
        const code = await p.ended();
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
        await page.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor();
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
        await page.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor({ state: "detached" });
        await eventually(async () => nc.isEnabled(), "the noise cancellation switch usable with the driver");
        await eventually(async () => (await p.state()).models.program.state.engine_status === "Ready", "the engine ready on the installed driver");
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
        await eventually(async () => (await p.state()).models.program.state?.engine_status === "Ready", "the engine ready");
        check(!(await widgetVisible()), "the widget shows before anything records");
        const r = await p.call("POST", "recording/start");
        check(r.status === 200, `starting the recording application: ${r.status} ${r.body}`);
        await eventually(widgetVisible, "the widget shown while recording");
        // The front end opens a window the program shows a moment later.
        await eventually(async () => Boolean((await p.state()).windows.widget), "the widget's page opened");
        const page = await browser.newPage();
        await page.goto((await p.state()).windows.widget);
        await page.waitForTimeout(1000);
        await page.screenshot({ path: join(screenshots, "journey-widget-recording.png") });
        const stopped = await p.call("POST", "recording/stop");
        check(stopped.status === 200, `stopping the recording application: ${stopped.status} ${stopped.body}`);
        await eventually(async () => !(await widgetVisible()), "the widget hidden after the recording ended");
      } finally {
        await p.end();
      }
    },
  },
];

await runJourneys(journeys);
