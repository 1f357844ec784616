// The widget on the scripted program: mute look, the meter's frames, dragging and its menu.
import { check, equal, eventually, HANG_MS, open } from "./harness.mjs";

const widgetPage = (t, options = {}) => open(t.browser, t.origin, "widget", { frames: true, ...options });
const status = (page) => page.getByRole("status").innerText();

async function framesOver(page, ms, emitLevels) {
  return page.evaluate(
    async ([duration, levels]) => {
      const start = window.__frames;
      let n = 0;
      const timer = levels ? setInterval(() => window.__ostrelleMock.emit("audio-level", 0.3 + 0.4 * (n++ % 2), "widget"), 50) : null;
      await new Promise((r) => setTimeout(r, duration));
      if (timer) clearInterval(timer);
      return window.__frames - start;
    },
    [ms, emitLevels],
  );
}

// Feeds changing levels until `n` more frames have come (or the wait counts as hung), and returns
// the times of the frames that came.
async function framesWhileFed(page, n) {
  return page.evaluate(
    async ([count, hangMs]) => {
      const from = window.__frameTimes.length;
      const end = performance.now() + hangMs;
      let i = 0;
      const timer = setInterval(() => window.__ostrelleMock.emit("audio-level", 0.3 + 0.4 * (i++ % 2), "widget"), 50);
      while (window.__frameTimes.length < from + count && performance.now() < end) await new Promise((r) => setTimeout(r, 50));
      clearInterval(timer);
      return window.__frameTimes.slice(from, from + count);
    },
    [n, HANG_MS],
  );
}

export default [
  {
    name: "starts muted when the program is muted; an earlier event wins over the state read",
    run: async (t) => {
      {
        const { page, context } = await widgetPage(t, { config: { world: { muted: true } } });
        await eventually(async () => (await status(page)) === "Microphone muted", "muted look at start");
        check((await page.locator(".widget-pill[data-muted=true]").count()) === 1, "pill marked muted");
        await context.close();
      }
      {
        const { page, mock, context } = await widgetPage(t, { config: { world: { muted: true }, scripts: { get_state: [{ hold: true }] } } });
        await eventually(async () => (await mock.held("get_state")) === 1, "state read held");
        await mock.emit("mute-changed", false);
        await mock.release("get_state");
        await page.waitForTimeout(200);
        equal(await status(page), "Microphone live", "the event's value stays");
        await mock.emit("mute-changed", true);
        await eventually(async () => (await status(page)) === "Microphone muted", "later mute shown");
        await context.close();
      }
    },
  },
  {
    name: "hidden: no frames; shown: at most 20 a second, and none once the bars rest",
    run: async (t) => {
      const { page, mock, context } = await widgetPage(t, { config: { world: { windowVisible: false } } });
      await page.waitForTimeout(300);
      equal(await framesOver(page, 1000, true), 0, "frames while hidden");
      await mock.emit("widget-visibility-changed", true, "widget");
      const times = await framesWhileFed(page, 40);
      check(times.length === 40, `frames while shown: ${times.length}`);
      // The meter's own clock keeps its frames 50 ms apart on average, however late the machine's
      // load makes some of them: n frames span at least (n - 2) x 50 ms; a timer may fire up to a
      // millisecond early, hence one frame of slack.
      const span = times.at(-1) - times[0];
      check(span >= (times.length - 3) * 50, `${times.length} frames in ${span.toFixed(0)} ms: more than 20 a second`);
      const heights = () => page.locator(".widget-wave-bar").evaluateAll((b) => b.map((e) => e.style.height));
      const bars = await heights();
      check(bars.some((h) => h !== "18%"), `bars up: ${bars}`);
      await mock.emit("audio-level", 0, "widget");
      await eventually(async () => (await heights()).every((h) => h === "18%"), "bars at rest");
      equal(await framesOver(page, 500, false), 0, "frames once at rest");
      await mock.emit("widget-visibility-changed", false, "widget");
      equal(await framesOver(page, 500, true), 0, "frames after hiding");
      await context.close();
    },
  },
  {
    name: "left drag moves the window unless locked; right click opens the menu and never drags",
    run: async (t) => {
      const { page, mock, context } = await widgetPage(t);
      const pill = page.locator(".widget-pill");
      const box = await pill.boundingBox();
      const at = [box.x + box.width / 2, box.y + box.height / 2];
      const drags = () => page.evaluate(() => window.__ostrelleMock.dragStarts.length);
      await page.mouse.move(...at);
      await page.mouse.down({ button: "left" });
      await page.mouse.up({ button: "left" });
      await eventually(async () => (await drags()) === 1, "left button drags");
      await page.mouse.down({ button: "middle" });
      await page.mouse.up({ button: "middle" });
      await pill.click({ button: "right" });
      await mock.waitCalls("show_widget_context_menu");
      await mock.emit("widget-lock-changed", true, "widget");
      await page.locator(".widget-pill.locked").waitFor();
      await page.mouse.down({ button: "left" });
      await page.mouse.up({ button: "left" });
      await page.waitForTimeout(200);
      equal(await drags(), 1, "no drag by the middle button or while locked");
      await mock.moved({ x: 40, y: 700 });
      equal((await mock.waitCalls("save_widget_position")).at(-1), { x: 40, y: 700 }, "position saved on move");
      await context.close();
    },
  },
];
