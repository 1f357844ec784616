// Real Chromium against the program's loopback server: the served main page connects with its
// token and calls through the bundled transport; a probe page on the server's origin loads the
// served transport module and round-trips a command and an event; a page on another origin is
// refused. Usage: node chromium_bridge.mjs <bridge_page_host> <ui folder>
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";

const [host, uiDir] = process.argv.slice(2);
const require = createRequire(resolve(uiDir, "package.json"));
const { chromium } = require("playwright-core");
// Waits only end a hang: on a busy machine Chromium can take minutes to start.
const { HANG_MS } = await import(pathToFileURL(resolve(uiDir, "tests/pages/harness.mjs")).href);

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exitCode = 1;
}

const child = spawn(host, [], { stdio: ["pipe", "pipe", "pipe"] });
let stderr = "";
child.stderr.on("data", (chunk) => { stderr += chunk; process.stderr.write(chunk); });
const lines = [];
const waiters = [];
createInterface({ input: child.stdout }).on("line", (text) => {
  const line = JSON.parse(text);
  lines.push(line);
  for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
});
function waitFor(test, what, ms = HANG_MS) {
  const found = lines.find(test);
  if (found) return Promise.resolve(found);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    waiters.push({ test, resolve: (l) => { clearTimeout(timer); resolve(l); } });
  });
}

const executablePath = process.env.OSTRELLE_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(executablePath)) throw new Error(`Chromium not found at ${executablePath}`);
const args = ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-gpu"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath, headless: true, args, timeout: HANG_MS });
async function newPage() {
  const page = await browser.newPage();
  page.setDefaultTimeout(HANG_MS);
  page.setDefaultNavigationTimeout(HANG_MS);
  return page;
}

try {
  const { origin, windows } = await waitFor((l) => l.origin, "the server's address");

  // The real main page, bundled with the real transport.
  const main = await newPage();
  await main.goto(windows.main);
  await waitFor((l) => l.connected === "main", "the main page to connect");
  await waitFor((l) => l.window === "main" && l.call === "get_theme_preference", "a command from the main page");

  // The served transport module on a page of the server's own origin. The page is opened without
  // its token (its own bundle then stays unconnected) and the token given to the module afterwards.
  const probe = await newPage();
  await probe.goto(`${origin}/probe.html`);
  const result = await probe.evaluate(async (hash) => {
    location.hash = hash;
    const { connect } = await import("/transport/index.js");
    const t = await connect();
    const label = await t.window.label();
    const echoed = await t.invoke("echo", { n: 3, s: "é" });
    let refused = null;
    try { await t.invoke("nothing", {}); } catch (e) { refused = e; }
    const heard = new Promise((resolve) => t.listen("ping", { kind: "window" }, (e) => resolve(e.payload)));
    await t.invoke("emit", { event: "ping", payload: { at: 1 } });
    window.dispatchEvent(new Event("focus"));
    return { label, echoed, refused, heard: await heard };
  }, new URL(windows.probe).hash);
  const expected = { label: "probe", echoed: { n: 3, s: "é" }, refused: "nothing is not scripted", heard: { at: 1 } };
  if (JSON.stringify(result) !== JSON.stringify(expected)) fail(`probe got ${JSON.stringify(result)}`);
  await waitFor((l) => l.window === "probe" && l.call === "shell:window.focus_changed" && l.args.focused === true, "the focus fact");

  // A page of another origin (another loopback port) holding a live token is refused.
  const other = createServer((req, res) => { res.writeHead(200, { "content-type": "text/html" }); res.end("<!doctype html>"); });
  await new Promise((ok) => other.listen(0, "127.0.0.1", ok));
  const foreign = await newPage();
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  const foreignResult = await foreign.evaluate(
    (url) => new Promise((resolve) => {
      const ws = new WebSocket(url);
      ws.onopen = () => resolve("open");
      ws.onerror = () => resolve("refused");
    }),
    `${origin.replace("http", "ws")}/bridge?ow=${new URL(windows.spare).hash.slice(4)}`,
  );
  other.close();
  if (foreignResult !== "refused") fail(`a foreign origin got "${foreignResult}"`);
  if (!stderr.includes("reason=wrong origin")) fail("the foreign page was not refused for its origin");
} catch (error) {
  fail(error.message);
} finally {
  await browser.close();
  child.stdin.end();
}
const code = await new Promise((resolve) => (child.exitCode !== null ? resolve(child.exitCode) : child.on("exit", (c, signal) => resolve(signal ?? c))));
if (code !== 0) fail(`the page host ended with ${code}`);
