// The mock program as one classic script, for the page tests' init script. Not part of the page set.
import { resolve } from "node:path";
import { defineConfig } from "vite";

const here = import.meta.dirname;
const outDir = process.env.OSTRELLE_UI_MOCK_OUT ?? resolve(here, "../build/ui/mock");

export default defineConfig({
  root: here,
  logLevel: "warn",
  publicDir: false,
  resolve: { alias: { "@transport": resolve(here, "src/bridge/no-transport.ts") } },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    minify: false,
    reportCompressedSize: false,
    lib: {
      entry: resolve(here, "src/bridge/mock/install.ts"),
      formats: ["iife"],
      name: "ostrelleMock",
      fileName: () => "mock.js",
    },
  },
});
