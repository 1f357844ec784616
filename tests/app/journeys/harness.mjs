// What every journey file shares: the real program started on a simulated machine of its own under
// test control, its control requests, and a runner over headless Chromium.
// A journey file is run as: node FILE <ostrelle> <ui folder> <screenshot folder>
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [program, uiDir, screenshotDir] = process.argv.slice(2);
export const screenshots = screenshotDir;

// The page suites' checks and polling; their waits only end a hang, so a whole program on a loaded
// machine makes a journey slower, never red.
const pages = await import(pathToFileURL(resolve(uiDir, "tests/pages/harness.mjs")).href);
export const { Failure, check, eventually, HANG_MS } = pages;

export const journeyMicrophone = "Microphone (Journey USB)";

// One program on a machine of its own: a microphone (and `microphones` besides), the driver as
// asked, its data under `dir`; `env` adds to its environment (no display unless it names one).
export async function startProgram(name, { driver = true, microphones = [], env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), `ostrelle-journey-${name}-`));
  const microphone = (deviceName, seed) => ({
    name: deviceName, flow: "capture", rate: 48000, channels: 1, format: "I16",
    source: { kind: "noise", amplitude: 0.1, seed },
  });
  const description = {
    root: "machine",
    driver: { installed: driver },
    audio: {
      devices: [
        microphone(journeyMicrophone, 7),
        ...microphones.map((m, i) => microphone(m, 8 + i)),
        { name: "Speakers (Journey USB)", flow: "render", format: "F32" },
      ],
    },
  };
  writeFileSync(join(dir, "machine.json"), JSON.stringify(description));
  const file = join(dir, "control.json");
  const child = spawn(program, [`--test-control=${file}`], {
    env: { ...process.env, OSTRELLE_SIM: join(dir, "machine.json"), DISPLAY: "", WAYLAND_DISPLAY: "", ...env },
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
  }, "the control file with the main window's address");
  check((statSync(file).mode & 0o777) === 0o600, `the control file is readable by others (${(statSync(file).mode & 0o777).toString(8)})`);
  return {
    child, exited, control, dir,
    // The simulated machine's files (its Windows drive) lie under the description's "root".
    machineRoot: join(dir, "machine"),
    output: () => output,
    // How the program ended: its exit code or signal, or "still running" once the wait counts as hung.
    ended() {
      return Promise.race([exited, new Promise((ok) => setTimeout(() => ok("still running"), HANG_MS).unref())]);
    },
    async call(method, path, body, token = control.token) {
      return http(control.port, { method, path: `/__control/${path}`, headers: { authorization: `Bearer ${token}`, "content-type": "application/json" } }, body && JSON.stringify(body));
    },
    async post(path, body) {
      const r = await this.call("POST", path, body);
      check(r.status === 200, `${path}: ${r.status} ${r.body}`);
    },
    // Fails with the program's end and its last output once it no longer runs.
    checkRunning(after) {
      const end = child.signalCode ?? child.exitCode;
      check(end === null, `the program ended (${end}) after ${after}:\n${output.split("\n").slice(-20).join("\n")}`);
    },
    async state() {
      const r = await this.call("GET", "state");
      check(r.status === 200, `state: ${r.status} ${r.body}`);
      return JSON.parse(r.body);
    },
    // The program's shared state and windows as its models show them.
    async program() {
      return (await this.state()).models.program;
    },
    async end() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function http(port, options, body) {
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

// Runs the journeys whose name holds OSTRELLE_JOURNEY (all without it), each
// on a new page of the one browser; the exit code tells whether any failed.
export async function runJourneys(journeys) {
  const require = createRequire(resolve(uiDir, "package.json"));
  const { chromium } = require("playwright-core");
  const executablePath = process.env.OSTRELLE_CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(executablePath)) throw new Error(`Chromium not found at ${executablePath}`);
  const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-gpu"];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  mkdirSync(screenshots, { recursive: true });

  const only = process.env.OSTRELLE_JOURNEY;
  const browser = await chromium.launch({ executablePath, headless: true, args });
  // A page's loads and waits, too, only end a hang.
  const patient = {
    async newPage() {
      const page = await browser.newPage();
      page.setDefaultTimeout(HANG_MS);
      page.setDefaultNavigationTimeout(HANG_MS);
      return page;
    },
  };
  let failed = 0;
  try {
    for (const journey of journeys) {
      if (only && !journey.name.includes(only)) continue;
      try {
        await journey.run(patient);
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
}
