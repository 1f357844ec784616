import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeTransport, type FakeTransport } from "./fake-transport";

let fake: FakeTransport;
let page: typeof import("../../src/bridge/page");
// Whether the page's own handler stopped the click; the test document itself never follows a link.
let preventedByPage = false;
const stay = (e: Event) => {
  preventedByPage = e.defaultPrevented;
  e.preventDefault();
};

beforeEach(async () => {
  vi.resetModules();
  fake = installFakeTransport();
  page = await import("../../src/bridge/page");
  document.body.innerHTML = "";
  preventedByPage = false;
  window.addEventListener("click", stay);
});
afterEach(() => window.removeEventListener("click", stay));

describe("context menu keeps the text menu only on text fields", () => {
  it.each([
    ['<input id="t">', true],
    ['<input id="t" type="search">', true],
    ['<input id="t" type="checkbox">', false],
    ['<input id="t" type="range">', false],
    ['<textarea id="t"></textarea>', true],
    ['<div role="textbox"><span id="t">x</span></div>', true],
    ['<button id="t">Mute</button>', false],
    ['<p><b id="t">text</b></p>', false],
  ])("%s", (html, expected) => {
    document.body.innerHTML = html;
    expect(page.isTextField(document.getElementById("t"))).toBe(expected);
  });
});

describe("links and drops", () => {
  const click = (html: string) => {
    document.body.innerHTML = html;
    const a = document.querySelector("a")!;
    (a.querySelector("span") ?? a).dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  };

  it.each([
    ['<a href="https://example.org/x" target="_blank"><span>x</span></a>', "https://example.org/x"],
    ['<a href="mailto:help@example.org" target="_blank">mail</a>', "mailto:help@example.org"],
  ])("a new-window link %s goes to the opener", async (html, url) => {
    const open = vi.spyOn(fake, "openUrl");
    page.installLinkHandling();
    click(html);
    expect(preventedByPage).toBe(true);
    // The opener loads on first use; the time-out only ends a hang.
    await vi.waitFor(() => expect(open).toHaveBeenCalledWith(url, undefined), { timeout: 120_000 });
  });

  it.each([
    ['<a href="https://example.org/x">same window</a>'],
    ['<a href="file:///C:/Windows/system.ini" target="_blank">file</a>'],
    ['<a href="javascript:alert(1)" target="_blank">script</a>'],
  ])("%s is not handed to the opener", async (html) => {
    const open = vi.spyOn(fake, "openUrl");
    page.installLinkHandling();
    click(html);
    expect(preventedByPage).toBe(false);
    await new Promise((r) => setTimeout(r, 10));
    expect(open).not.toHaveBeenCalled();
  });

  it("a dropped file never navigates the window", () => {
    page.installDropGuard();
    for (const type of ["dragover", "drop"]) {
      const e = new Event(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      expect(e.defaultPrevented).toBe(true);
    }
  });
});
