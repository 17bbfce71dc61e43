import { defineConfig } from "vite";

// One script bundle and one style sheet: the program embeds the output as a fixed set of assets,
// so nothing may be split into extra chunks or inlined as data URLs.
export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // A test that loads the interface afresh (every language table, a view in happy-dom) takes a
    // few hundred milliseconds alone and several seconds on a loaded machine: vitest's 5 s would
    // fail it for the machine, not for the code.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
