// Runs the page suites (tests/pages/*.pages.mjs) in headless Chromium against the built pages on
// the mock program. A missing Chromium or a missing build fails the run.
//   PAGES_FILTER=text      only tests whose "suite: name" contains the text
//   OSTRELLE_UI_JOBS=n     tests side by side (default 3)
import { existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { HANG_MS, launch, serve } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.OSTRELLE_UI_DIST ?? join(here, "../../../build/ui/dist"));
process.env.OSTRELLE_UI_MOCK ??= resolve(join(dist, "../mock/mock.js"));
process.env.OSTRELLE_UI_SCREENSHOTS ??= resolve(join(dist, "../screenshots"));

for (const needed of [join(dist, "index.html"), process.env.OSTRELLE_UI_MOCK]) {
  if (!existsSync(needed)) {
    console.error(`missing ${needed}: build the pages first (npm run build)`);
    process.exit(1);
  }
}

const filter = process.env.PAGES_FILTER ?? "";
const jobs = Math.max(1, Number(process.env.OSTRELLE_UI_JOBS ?? 3));
const tests = [];
for (const file of readdirSync(here).filter((f) => f.endsWith(".pages.mjs")).sort()) {
  const suite = file.replace(/\.pages\.mjs$/, "");
  const mod = await import(pathToFileURL(join(here, file)).href);
  for (const t of mod.default) {
    const name = `${suite}: ${t.name}`;
    if (name.includes(filter)) tests.push({ ...t, name });
  }
}

let browser;
try {
  browser = await launch();
} catch (e) {
  console.error(e.message);
  process.exit(1);
}
const { server, origin } = await serve(dist);
const started = Date.now();
const failures = [];
let passed = 0;
let next = 0;

async function worker() {
  while (next < tests.length) {
    const t = tests[next++];
    const t0 = Date.now();
    // Only ends a hung test: a loaded machine makes a test slower, never red.
    const limitMs = t.timeoutMs ?? 2 * HANG_MS;
    let timer;
    try {
      await Promise.race([
        t.run({ browser, origin }),
        new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(`timed out after ${limitMs / 1000} s`)), limitMs);
        }),
      ]);
      passed += 1;
      console.log(`ok   ${t.name} (${Date.now() - t0} ms)`);
    } catch (e) {
      failures.push(t.name);
      console.log(`FAIL ${t.name}\n     ${(e.stack ?? String(e)).split("\n").slice(0, 6).join("\n     ")}`);
    } finally {
      clearTimeout(timer);
    }
  }
}

await Promise.all(Array.from({ length: jobs }, worker));
await browser.close();
server.close();
console.log(`\n${passed} passed, ${failures.length} failed, ${tests.length} tests in ${((Date.now() - started) / 1000).toFixed(1)} s`);
if (failures.length > 0 || tests.length === 0) process.exit(1);
