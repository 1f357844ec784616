// Pictures of every page and view in both themes, for looking at: written to
// $OSTRELLE_UI_SCREENSHOTS/<page>-<view>-<theme>.png. Each view is also checked to be the one meant.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { check, HANG_MS, open } from "./harness.mjs";

const THEMES = ["dark", "light"];

/** [page document, view name, mock configuration, steps that bring the view up and prove it]. */
const VIEWS = [
  ["index", "home", {}, (p) => p.getByRole("button", { name: "Mute microphone" }).waitFor()],
  ["index", "home-driver-missing", { world: { driverInstalled: false } }, (p) => p.getByRole("heading", { name: "Virtual microphone not installed" }).waitFor()],
  ["index", "home-access-off", { world: { microphoneAccess: "denied" } }, (p) => p.getByRole("heading", { name: /Microphone Access/ }).waitFor()],
  ["index", "home-audio-recovery", { world: { engineStatus: { state: "legacy_conflict" } } }, (p) => p.getByRole("alertdialog").waitFor()],
  [
    "index",
    "settings",
    {},
    async (p) => {
      await p.getByRole("button", { name: "Settings" }).click();
      await p.getByRole("heading", { name: "Ostrelle Settings" }).waitFor();
      await p.getByRole("switch", { name: /^Microphone shortcut/ }).waitFor();
    },
  ],
  [
    "index",
    "shortcut-editor",
    {},
    async (p) => {
      await p.getByRole("button", { name: "Settings" }).click();
      await p.getByRole("button", { name: /microphone shortcut\. Current shortcut:/ }).click();
      await p.getByRole("dialog", { name: "Microphone shortcut" }).waitFor();
    },
  ],
  ["guide", "setup", {}, (p) => p.getByRole("button", { name: "Record a microphone sample" }).waitFor()],
  ...["Zoom", "Microsoft Teams", "Slack", "Webex", "Any app"].map((app) => [
    "guide",
    `app-${app.toLowerCase().replace(/ /g, "-")}`,
    {},
    async (p) => {
      await p.getByRole("button", { name: app, exact: true }).click();
      await p.getByRole("button", { name: "Back to Setup" }).waitFor();
      // Pictures are decoded before the shot.
      await p.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
    },
  ]),
  ["driver", "review", { world: { driverInstalled: false } }, (p) => p.getByRole("button", { name: "Install Microphone" }).waitFor()],
  [
    "driver",
    "installing",
    { scripts: { install_driver: [{ hold: true }] } },
    async (p) => {
      await p.getByRole("button", { name: "Install Microphone" }).click();
      await p.getByRole("progressbar").waitFor();
      await p.waitForTimeout(1800);
    },
  ],
  ...[
    ["handoff", { status: "handed_off_to_system_installer", installed_version: null, restart_required: false }, "Continue in the system installer"],
    ["restart", { status: "complete", installed_version: "1.0.0", restart_required: true }, "Restart to finish setup"],
    ["done", { status: "complete", installed_version: "1.0.0", restart_required: false }, "You're all set"],
  ].map(([view, reply, heading]) => [
    "driver",
    view,
    { scripts: { install_driver: [{ reply }] } },
    async (p) => {
      await p.getByRole("button", { name: "Install Microphone" }).click();
      await p.getByRole("heading", { name: heading }).waitFor();
    },
  ]),
  [
    "driver",
    "error",
    { scripts: { install_driver: [{ fail: "pnputil exited with code 5" }] } },
    async (p) => {
      await p.getByRole("button", { name: "Install Microphone" }).click();
      await p.getByRole("heading", { name: "Ostrelle could not add the microphone" }).waitFor();
    },
  ],
  [
    "driver",
    "error-cancelled",
    { scripts: { install_driver: [{ fail: "Administrator permission was cancelled" }] } },
    async (p) => {
      await p.getByRole("button", { name: "Install Microphone" }).click();
      await p.getByRole("heading", { name: "Administrator permission is required" }).waitFor();
    },
  ],
  ["widget", "live", {}, (p, mock) => mock.run((m) => m.emit("audio-level", 0.6, "widget")).then(() => p.waitForTimeout(400))],
  ["widget", "muted", { world: { muted: true } }, (p) => p.getByText("Microphone muted").waitFor()],
];

const DOCUMENTS = ["index", "guide", "driver", "widget"];

export default THEMES.flatMap((theme) =>
  DOCUMENTS.map((document) => ({
  name: `every view of ${document}, ${theme}`,
  // One test opens every view of the document, each a page of its own.
  timeoutMs: 4 * HANG_MS,
  run: async ({ browser, origin }) => {
    const folder = process.env.OSTRELLE_UI_SCREENSHOTS;
    mkdirSync(folder, { recursive: true });
    for (const [doc, view, config, show] of VIEWS.filter((v) => v[0] === document)) {
      const { page, mock, context, errors } = await open(browser, origin, doc, { theme, config: { world: { theme }, ...config, world: { theme, ...(config.world ?? {}) } } });
      try {
        await show(page, mock);
        await page.evaluate(() => document.fonts.ready);
        check(errors.length === 0, `${doc} ${view}: page errors ${errors.join("; ")}`);
        const page_ = doc === "index" ? "main" : doc;
        await page.screenshot({ path: join(folder, `${page_}-${view}-${theme}.png`), animations: "disabled", omitBackground: doc === "widget" });
      } finally {
        await context.close();
      }
    }
  },
  })),
);
