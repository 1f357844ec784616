import { readFileSync, readdirSync } from "node:fs";
import { basename, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { APP_GUIDES, fragmentText, searchGuides } from "../../src/guide/catalogue";

describe("app search", () => {
  const ids = (text: string) => searchGuides(text).map((g) => g.id);
  it.each([
    ["", ["zoom", "teams", "slack", "webex"]],
    ["   ", ["zoom", "teams", "slack", "webex"]],
    ["ms", ["teams"]],
    ["huddles", ["slack"]],
    ["cisco", ["webex"]],
    ["ZOOM", ["zoom"]],
    ["  Teams ", ["teams"]],
    ["a", ["teams", "slack"]],
    ["discord", []],
  ])("%j lists %j", (text, expected) => expect(ids(text)).toEqual(expected));

  it("a microphone fragment shows the endpoint's real name when it is known", () => {
    const fragment = APP_GUIDES[0]!.steps[1]!.instruction.find((f) => f.kind === "microphone")!;
    expect(fragmentText(fragment, "Microphone (2- Ostrelle Virtual Audio)")).toBe("Microphone (2- Ostrelle Virtual Audio)");
    expect(fragmentText(fragment, null)).toBe("Microphone (Ostrelle)");
    expect(fragmentText({ text: "Audio", kind: "strong" }, "X")).toBe("Audio");
  });
});

// The highlight box is drawn over a picture by percentages; the element it points at must sit
// inside it, or the guide highlights empty space.
describe("guide pictures", () => {
  const folder = resolve(import.meta.dirname, "../../src/guide/pictures");
  const attr = (tag: string, name: string) => Number(new RegExp(`\\s${name}="([-0-9.]+)"`).exec(tag)?.[1]);
  const steps = APP_GUIDES.flatMap((g) => g.steps.map((s, i) => ({ name: `${g.id} step ${i + 1}`, step: s })));
  // Small pictures arrive inlined as data addresses, larger ones as paths.
  const pictureText = (image: string) => {
    const inline = /^data:image\/svg\+xml;base64,(.*)$/.exec(image);
    if (inline) return Buffer.from(inline[1]!, "base64").toString("utf8");
    return readFileSync(resolve(folder, basename(image.split("?")[0]!)), "utf8");
  };

  it("every picture in the folder is used by one step", () => {
    const used = steps.map((s) => pictureText(s.step.image)).sort();
    const files = readdirSync(folder).filter((f) => f.endsWith(".svg")).map((f) => readFileSync(resolve(folder, f), "utf8"));
    expect(used).toEqual(files.sort());
  });

  it.each(steps)("$name: size as listed, target inside the highlight", ({ step }) => {
    const svg = pictureText(step.image);
    const root = /<svg\b[^>]*>/.exec(svg)![0];
    expect([attr(root, "width"), attr(root, "height")]).toEqual([step.imageWidth, step.imageHeight]);
    const targets = svg.match(/<[a-z]+\b[^>]*data-highlight-target[^>]*>/g) ?? [];
    expect(targets).toHaveLength(1);
    const t = targets[0]!;
    const box = step.highlight!;
    const left = (box.x / 100) * step.imageWidth;
    const top = (box.y / 100) * step.imageHeight;
    const right = left + (box.width / 100) * step.imageWidth;
    const bottom = top + (box.height / 100) * step.imageHeight;
    expect(attr(t, "x")).toBeGreaterThanOrEqual(left - 0.5);
    expect(attr(t, "y")).toBeGreaterThanOrEqual(top - 0.5);
    expect(attr(t, "x") + attr(t, "width")).toBeLessThanOrEqual(right + 0.5);
    expect(attr(t, "y") + attr(t, "height")).toBeLessThanOrEqual(bottom + 0.5);
  });
});
