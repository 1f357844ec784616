import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

const here = import.meta.dirname;

export default defineConfig({
  root: here,
  resolve: { alias: { "@transport": resolve(here, "src/bridge/no-transport.ts") } },
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  test: {
    environment: "happy-dom",
    // The tables never load anything: no navigation, no fetched scripts or style sheets.
    environmentOptions: {
      happyDOM: {
        settings: {
          navigation: { disableMainFrameNavigation: true, disableChildFrameNavigation: true, disableChildPageNavigation: true },
          disableJavaScriptFileLoading: true,
          disableCSSFileLoading: true,
        },
      },
    },
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    restoreMocks: true,
    // These only end a hang: a loaded machine can take many seconds to transform and import a
    // module again after resetModules, which is no failure of the page.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
