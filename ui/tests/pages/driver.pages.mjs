// The driver wizard on the scripted program: install paths, failures, updates and re-opening.
import { check, equal, eventually, open } from "./harness.mjs";

const driverPage = (t, options) => open(t.browser, t.origin, "driver", options);

export default [
  {
    name: "install: progress, then done; Finish continues",
    run: async (t) => {
      // The install runs until the test lets it answer, however long the progress takes to show.
      const { page, mock, context } = await driverPage(t, { config: { world: { driverInstalled: false }, scripts: { install_driver: [{ hold: true }] } } });
      await page.getByRole("button", { name: "Install Microphone" }).click();
      await page.getByRole("progressbar", { name: "Installing" }).waitFor();
      check(await page.getByRole("button", { name: "Close driver wizard" }).isDisabled(), "no closing while installing");
      await eventually(async () => (await mock.held("install_driver")) === 1, "install running");
      await mock.release("install_driver");
      await page.getByRole("heading", { name: "You're all set" }).waitFor();
      await page.getByRole("button", { name: "Finish" }).click();
      await mock.waitCalls("continue_after_corvane");
      await context.close();
    },
  },
  {
    name: "a fast reply jumps straight to done and no later timer moves the display",
    run: async (t) => {
      const { page, context } = await driverPage(t, { config: { world: { driverInstalled: false } } });
      await page.getByRole("button", { name: "Install Microphone" }).click();
      await page.getByRole("heading", { name: "You're all set" }).waitFor();
      await page.waitForTimeout(3200);
      check(await page.getByRole("heading", { name: "You're all set" }).isVisible(), "still done after the pacing timers' times");
      equal(await page.getByRole("progressbar").count(), 0, "no progress shown");
      await context.close();
    },
  },
  {
    name: "failures: a refused prompt asks for permission without details; another failure shows its details",
    run: async (t) => {
      const { page, mock, context } = await driverPage(t, {
        config: { scripts: { install_driver: [{ fail: "Operation was CANCELLED by the user" }, { fail: "pnputil exited with code 5" }] } },
      });
      await page.getByRole("button", { name: "Install Microphone" }).click();
      await page.getByRole("heading", { name: "Administrator permission is required" }).waitFor();
      equal(await page.getByText("Details").count(), 0, "no details for a cancellation");
      await page.getByRole("button", { name: "Try Again" }).click();
      await page.getByRole("heading", { name: "Ostrelle could not add the microphone" }).waitFor();
      await page.getByText("pnputil exited with code 5").waitFor();
      equal((await mock.calls("install_driver")).length, 2, "two installs");
      await mock.emit("driver-wizard-opened");
      await page.getByRole("button", { name: "Install Microphone" }).waitFor();
      equal(await page.getByText("pnputil exited with code 5").count(), 0, "error cleared on reopening");
      await context.close();
    },
  },
  {
    name: "restart required offers only Close; an update reads as one",
    run: async (t) => {
      const { page, context } = await driverPage(t, {
        config: {
          world: { driverVersions: { installedVersion: "0.9.0", bundledVersion: "1.0.0" } },
          scripts: { install_driver: [{ reply: { status: "complete", installed_version: "1.0.0", restart_required: true } }] },
        },
      });
      await page.getByRole("heading", { name: "Update your virtual microphone" }).waitFor();
      await page.getByText("1.0.0").first().waitFor();
      await page.getByRole("button", { name: "Update Microphone" }).click();
      await page.getByRole("heading", { name: "Restart to finish setup" }).waitFor();
      const buttons = await page.getByRole("contentinfo").getByRole("button").allInnerTexts();
      equal(buttons.map((b) => b.trim()), ["Close"], "only Close");
      await context.close();
    },
  },
  {
    name: "re-opened during an install: back to review, no second install, and the reply still lands",
    run: async (t) => {
      const { page, mock, context } = await driverPage(t, { config: { world: { driverInstalled: false }, scripts: { install_driver: [{ hold: true }] } } });
      await page.getByRole("button", { name: "Install Microphone" }).click();
      await eventually(async () => (await mock.held("install_driver")) === 1, "install running");
      await mock.emit("driver-wizard-opened");
      const install = page.getByRole("button", { name: "Install Microphone" });
      await install.waitFor();
      await install.click({ force: true }).catch(() => undefined);
      await page.waitForTimeout(200);
      equal((await mock.calls("install_driver")).length, 1, "one install only");
      await mock.release("install_driver");
      await page.getByRole("heading", { name: "You're all set" }).waitFor();
      await context.close();
    },
  },
  {
    name: "Escape and Not Now hide the window",
    run: async (t) => {
      const { page, mock, context } = await driverPage(t);
      await page.getByRole("button", { name: "Install Microphone" }).waitFor();
      await page.keyboard.press("Escape");
      await eventually(async () => !(await mock.world()).windowVisible, "hidden by Escape");
      await mock.set({ windowVisible: true });
      await page.getByRole("button", { name: "Not Now" }).click();
      await eventually(async () => !(await mock.world()).windowVisible, "hidden by Not Now");
      await context.close();
    },
  },
];
