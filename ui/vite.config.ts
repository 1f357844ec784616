// The four page documents and their shared modules. `npm run dev` serves them on the scripted
// program of src/bridge/mock; `npm run build` writes the page set the program embeds.
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import { licenceCheck } from "./tools/licence-check.ts";

const here = import.meta.dirname;
const outDir = process.env.OSTRELLE_UI_OUT ?? resolve(here, "../build/ui/dist");

// The program's transport module, once it is in the tree; before that every call fails as a lost
// connection (tests and the dev server bring their own scripted program).
const realTransport = resolve(here, "transport/index.js");
const transport = existsSync(realTransport) ? realTransport : resolve(here, "src/bridge/no-transport.ts");

// The shared modules the documents preload, by source folder, in order of precedence: a group
// also takes the modules it depends on that no earlier group took. Everything from node_modules
// (Preact, the icons) travels with the bridge, which every page loads.
const CHUNKS: ReadonlyArray<[string, RegExp]> = [
  ["bridge", /[\\/](node_modules|src[\\/]bridge)[\\/]/],
  ["error-logger", /[\\/]src[\\/]shared[\\/]error-logger\.ts$/],
  ["runtime-capabilities", /[\\/]src[\\/]shared[\\/]capabilities\.ts$/],
  ["confirm-dialog", /[\\/]src[\\/]shared[\\/]confirm\.ts$/],
  ["wizard-frame", /[\\/]src[\\/]frame[\\/]/],
  ["input-controls", /[\\/]src[\\/]inputs[\\/]/],
  ["app-guide", /[\\/]src[\\/]app-guide[\\/]/],
  ["guide-app", /[\\/]src[\\/]guide[\\/]/],
];

// The order in which each document announces its shared modules; the bundler would list them in
// the order it meets their imports.
const PRELOAD_ORDER: Readonly<Record<string, readonly string[]>> = {
  "index.html": ["bridge", "wizard-frame", "app-guide", "guide-app", "runtime-capabilities", "confirm-dialog", "input-controls", "error-logger"],
  "guide.html": ["bridge", "wizard-frame", "app-guide", "guide-app", "error-logger"],
  "driver.html": ["bridge", "input-controls", "wizard-frame", "app-guide", "runtime-capabilities"],
  "widget.html": ["bridge", "error-logger"],
};

function preloadOrder(): Plugin {
  const link = /<link rel="modulepreload"[^>]*href="\/assets\/([^"]+?)-[A-Za-z0-9_-]{8}\.js"[^>]*>\s*/g;
  return {
    name: "ostrelle-preload-order",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const [file, order] of Object.entries(PRELOAD_ORDER)) {
        const page = bundle[file];
        if (page?.type !== "asset" || typeof page.source !== "string") continue;
        const html = page.source;
        const links = [...html.matchAll(link)];
        if (links.length === 0) continue;
        const rank = (name: string) => (order.includes(name) ? order.indexOf(name) : order.length);
        const sorted = [...links].sort((a, b) => rank(a[1]!) - rank(b[1]!)).map((m) => m[0]);
        // The links stand together; they go back where the first one stood.
        const start = links[0]!.index!;
        let rest = html.slice(0, start);
        let at = start;
        for (const m of links) {
          rest += html.slice(at, m.index!);
          at = m.index! + m[0].length;
        }
        page.source = rest.slice(0, start) + sorted.join("") + rest.slice(start) + html.slice(at);
      }
    },
  };
}

// In the dev server the scripted program is installed before the page's own script.
function devMock(): Plugin {
  return {
    name: "ostrelle-dev-mock",
    apply: "serve",
    transformIndexHtml: {
      order: "pre",
      handler: () => [{ tag: "script", attrs: { type: "module", src: "/src/bridge/mock/dev.ts" }, injectTo: "head-prepend" }],
    },
  };
}

export default defineConfig({
  root: here,
  base: "/",
  // A build says only what went wrong; the file table is in the output folder.
  logLevel: "warn",
  publicDir: false,
  resolve: { alias: { "@transport": transport } },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  plugins: [devMock(), preloadOrder(), licenceCheck({ notices: resolve(here, "THIRD-PARTY-NOTICES.md") })],
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
    // Files stay files; only JetBrains Mono's small cyrillic-ext face travels inside the style sheet.
    modulePreload: { polyfill: false },
    assetsInlineLimit: (file) => /jetbrains-mono-cyrillic-ext-wght-normal\.woff2$/.test(file),
    rolldownOptions: {
      input: {
        index: resolve(here, "index.html"),
        guide: resolve(here, "guide.html"),
        driver: resolve(here, "driver.html"),
        widget: resolve(here, "widget.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The shared style sheet travels with the bridge chunk, the main page's with its entry.
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? "";
          if (name === "bridge.css") return "assets/shared-[hash][extname]";
          if (name === "index.css") return "assets/main-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
        codeSplitting: {
          groups: CHUNKS.map(([name, test], i) => ({ name, test, priority: CHUNKS.length - i })),
        },
      },
    },
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: false },
});
