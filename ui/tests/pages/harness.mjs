// The page tests' harness: serves the built pages on loopback, starts Debian's Chromium through
// playwright-core, and gives each test a fresh page on the scripted mock program.
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

/** Serves `root` the way the program resolves paths: unknown paths get the main document. */
export function serve(root) {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/\/$/, "");
    if (path === "") path = "/index.html";
    const candidates = [path, `${path}.html`, `${path}/index.html`, "/index.html"];
    for (const c of candidates) {
      const file = normalize(join(root, c));
      if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) continue;
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

export async function launch() {
  const executablePath = process.env.OSTRELLE_CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(executablePath)) {
    throw new Error(`Chromium not found at ${executablePath} (set OSTRELLE_CHROMIUM, or install Debian's chromium)`);
  }
  const args = [
    "--autoplay-policy=no-user-gesture-required",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    "--disable-gpu",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath, headless: true, args });
}

/**
 * How long any wait of a test may take before it counts as hung. It only ends a hang: a loaded
 * machine makes a test slower, never red.
 */
export const HANG_MS = 180_000;

export class Failure extends Error {}

export function check(condition, message) {
  if (!condition) throw new Failure(message);
}

export function equal(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Failure(`${message}: expected ${e}, got ${a}`);
}

/** Polls `probe` until it returns something truthy (or the test counts as hung). */
export async function eventually(probe, message, timeoutMs = HANG_MS) {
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
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** The mock program inside a page. */
export class Mock {
  constructor(page) {
    this.page = page;
  }
  run(fn, ...args) {
    return this.page.evaluate(([source, a]) => new Function("mock", "args", `return (${source})(mock, ...args)`)(window.__ostrelleMock, a), [
      fn.toString(),
      args,
    ]);
  }
  emit(event, payload = null, to = "all") {
    return this.page.evaluate(([e, p, t]) => window.__ostrelleMock.emit(e, p, t), [event, payload, to]);
  }
  script(command, ...steps) {
    return this.page.evaluate(([c, s]) => window.__ostrelleMock.script(c, ...s), [command, steps]);
  }
  always(command, step) {
    return this.page.evaluate(([c, s]) => window.__ostrelleMock.always(c, s), [command, step]);
  }
  release(command, outcome = {}, which = "first") {
    return this.page.evaluate(([c, o, w]) => window.__ostrelleMock.release(c, o, w), [command, outcome, which]);
  }
  held(command) {
    return this.page.evaluate((c) => window.__ostrelleMock.heldCount(c), command);
  }
  calls(command) {
    return this.page.evaluate((c) => window.__ostrelleMock.callsOf(c).map((x) => x.args), command);
  }
  world() {
    return this.page.evaluate(() => {
      const w = window.__ostrelleMock.world;
      return { ...w, consumers: [...w.consumers] };
    });
  }
  set(patch) {
    return this.page.evaluate((p) => Object.assign(window.__ostrelleMock.world, p), patch);
  }
  focus(focused) {
    return this.page.evaluate((f) => window.__ostrelleMock.focus(f), focused);
  }
  moved(position) {
    return this.page.evaluate((p) => window.__ostrelleMock.moved(p), position);
  }
  loseConnection() {
    return this.page.evaluate(() => window.__ostrelleMock.loseConnection());
  }
  opened() {
    return this.page.evaluate(() => window.__ostrelleMock.opened);
  }
  dialogs() {
    return this.page.evaluate(() => window.__ostrelleMock.dialogs);
  }
  /** Waits until the page has made `n` calls of `command`, and returns their arguments. */
  async waitCalls(command, n = 1, timeoutMs = HANG_MS) {
    return eventually(async () => {
      const c = await this.calls(command);
      return c.length >= n ? c : null;
    }, `${n} call(s) of ${command}`, timeoutMs);
  }
}

/** Stops the page's clock (installed with `clock`), so that only runFor moves it. */
export async function pauseClock(page) {
  // The pause must lie ahead of the page's clock, which runs on while this reaches it: on a slow
  // machine read the clock again and aim further ahead.
  const end = Date.now() + HANG_MS;
  for (let ahead = 500; ; ahead = Math.min(ahead * 2, 4000)) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (!/to the past/.test(String(e)) || Date.now() > end) throw e;
    }
  }
}

export const SIZES = {
  index: { width: 400, height: 800 },
  guide: { width: 600, height: 720 },
  driver: { width: 524, height: 650 },
  widget: { width: 220, height: 56 },
};

const mockScript = () => readFileSync(resolve(process.env.OSTRELLE_UI_MOCK ?? "../build/ui/mock/mock.js"), "utf8");

/**
 * Opens one page on a fresh mock program. `config` is the mock's configuration (label, world,
 * scripts); `clock` installs Playwright's clock before the page loads.
 */
export async function open(browser, origin, document, options = {}) {
  const { config = {}, theme = "dark", reducedMotion = "no-preference", clock = false, frames = false } = options;
  const context = await browser.newContext({
    viewport: options.viewport ?? SIZES[document],
    colorScheme: theme === "light" ? "light" : "dark",
    reducedMotion,
  });
  context.setDefaultTimeout(HANG_MS);
  context.setDefaultNavigationTimeout(HANG_MS);
  const page = await context.newPage();
  const errors = [];
  const console = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => console.push({ type: m.type(), text: m.text() }));
  if (clock) await page.clock.install();
  if (frames) {
    await page.addInitScript(() => {
      window.__frames = 0;
      window.__frameTimes = [];
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) =>
        raf((t) => {
          window.__frames += 1;
          window.__frameTimes.push(performance.now());
          cb(t);
        });
    });
  }
  await page.addInitScript((c) => {
    window.__OSTRELLE_MOCK_CONFIG__ = c;
  }, config);
  await page.addInitScript({ content: mockScript() });
  await page.goto(`${origin}/${document === "index" ? "" : `${document}.html`}`);
  return { page, context, mock: new Mock(page), errors, console };
}
