// @vitest-environment node
// The built page documents: what each window's page loads, and the form of the built set. Read as
// text: a DOM would try to fetch the style sheets.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const dist = resolve(process.env.OSTRELLE_UI_DIST ?? resolve(import.meta.dirname, "../../../build/ui/dist"));

interface Tag {
  name: string;
  attrs: Record<string, string>;
}

function tags(html: string, name: string): Tag[] {
  return [...html.matchAll(new RegExp(`<${name}\\b([^>]*)>`, "gi"))].map((m) => ({
    name,
    attrs: Object.fromEntries([...m[1]!.matchAll(/([a-z-]+)(?:="([^"]*)")?/gi)].map((a) => [a[1]!.toLowerCase(), a[2] ?? ""])),
  }));
}

/** "/assets/bridge-Ab12.js" -> "bridge" */
const role = (href: string | null) => /^\/assets\/(.+?)-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/.exec(href ?? "")?.[1];

const DOCUMENTS = [
  {
    file: "index.html",
    title: "Ostrelle",
    mount: "app",
    entry: "index",
    preload: ["bridge", "wizard-frame", "app-guide", "guide-app", "runtime-capabilities", "confirm-dialog", "input-controls", "error-logger"],
    styles: ["shared", "guide-app", "main"],
    inline: null,
  },
  {
    file: "guide.html",
    title: "Ostrelle Setup",
    mount: "guide-app",
    entry: "guide",
    preload: ["bridge", "wizard-frame", "app-guide", "guide-app", "error-logger"],
    styles: ["shared", "guide-app"],
    inline: /background:var\(--ost-canvas,#0a0a0a\)/,
  },
  {
    file: "driver.html",
    title: "Ostrelle Driver Setup",
    mount: "driver-app",
    entry: "driver",
    preload: ["bridge", "input-controls", "wizard-frame", "app-guide", "runtime-capabilities"],
    styles: ["shared"],
    inline: /overflow:hidden/,
  },
  {
    file: "widget.html",
    title: "Widget",
    mount: "widget-app",
    entry: "widget",
    preload: ["bridge", "error-logger"],
    styles: ["shared", "widget"],
    inline: /background:(transparent|0 0).*overflow:hidden/,
  },
];

describe.skipIf(!existsSync(resolve(dist, "index.html")) && !process.env.OSTRELLE_UI_DIST)("built documents", () => {
  it.each(DOCUMENTS)("$file", (d) => {
    const html = readFileSync(resolve(dist, d.file), "utf8");
    expect(html).toMatch(/^<!doctype html>/i);
    expect(tags(html, "html")[0]!.attrs.lang).toBe("en");
    const metas = tags(html, "meta");
    expect(metas.find((m) => "charset" in m.attrs)?.attrs.charset?.toLowerCase()).toBe("utf-8");
    expect(metas.find((m) => m.attrs.name === "viewport")?.attrs.content).toBe("width=device-width, initial-scale=1.0");
    expect(/<title>([^<]*)<\/title>/.exec(html)?.[1]).toBe(d.title);
    // The body holds only the empty mount element.
    expect(/<body>\s*([\s\S]*?)\s*<\/body>/.exec(html)?.[1]).toBe(`<div id="${d.mount}"></div>`);

    const scripts = tags(html, "script");
    expect(scripts.map((s) => [role(s.attrs.src ?? null), s.attrs.type, "crossorigin" in s.attrs])).toEqual([[d.entry, "module", true]]);
    const links = tags(html, "link");
    const preloads = links.filter((l) => l.attrs.rel === "modulepreload");
    expect(preloads.every((l) => "crossorigin" in l.attrs)).toBe(true);
    expect(preloads.map((l) => role(l.attrs.href ?? null))).toEqual(d.preload);
    // Style sheets in cascade order.
    expect(links.filter((l) => l.attrs.rel === "stylesheet").map((l) => role(l.attrs.href ?? null))).toEqual(d.styles);

    const inline = /<style>([^<]*)<\/style>/.exec(html)?.[1] ?? null;
    if (d.inline) expect(inline).toMatch(d.inline);
    else expect(inline).toBeNull();
    if (d.inline) expect(inline).toMatch(/margin:0/);
  });

  it("every other file is a hashed name under /assets/", () => {
    const top = readdirSync(dist).sort();
    expect(top).toEqual(["assets", "driver.html", "guide.html", "index.html", "widget.html"]);
    for (const name of readdirSync(resolve(dist, "assets"))) expect(`/assets/${name}`).toMatch(/^\/assets\/[A-Za-z0-9_.]+(-[A-Za-z0-9_.]+)*-[A-Za-z0-9_-]{6,}\.(js|css|svg|png|woff2)$/);
  });

  it("carries the font subsets: seven of Inter, five of JetBrains Mono plus one inline", () => {
    const assets = readdirSync(resolve(dist, "assets"));
    const inter = assets.filter((n) => /^inter-.*\.woff2$/.test(n)).map((n) => /^inter-(.+)-wght-normal/.exec(n)?.[1]);
    const mono = assets.filter((n) => /^jetbrains-mono-.*\.woff2$/.test(n)).map((n) => /^jetbrains-mono-(.+)-wght-normal/.exec(n)?.[1]);
    expect(inter.sort()).toEqual(["cyrillic", "cyrillic-ext", "greek", "greek-ext", "latin", "latin-ext", "vietnamese"]);
    expect(mono.sort()).toEqual(["cyrillic", "greek", "latin", "latin-ext", "vietnamese"]);
    const shared = readFileSync(resolve(dist, "assets", assets.find((n) => /^shared-.*\.css$/.test(n))!), "utf8");
    expect(shared).toMatch(/url\(data:font\/woff2;base64,/);
    const faces = shared.match(/@font-face\{[^}]*\}/g) ?? [];
    expect(faces).toHaveLength(13);
    for (const face of faces) expect(face).toMatch(/font-display:swap/);
    for (const face of faces) expect(face).toMatch(/unicode-range:/);
  });
});
