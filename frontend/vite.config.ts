import preact from "@preact/preset-vite";
import { defineConfig } from "vitest/config";

// Grammars left out of the bundle: their rules quote style sheet imports, which the program's check
// that no page loads anything from outside cannot tell from a real one. Such code stays plain text.
const LEFT_OUT_GRAMMARS = new Set(["@shikijs/langs/postcss", "@shikijs/langs/sass"]);
const leftOutGrammars = {
  name: "left-out-grammars",
  enforce: "pre" as const,
  // Named by the highlighter's table, or by another grammar that embeds one ("./postcss.mjs").
  resolveId: (id: string, importer?: string) =>
    LEFT_OUT_GRAMMARS.has(id) ||
    (importer?.includes("@shikijs/langs") && [...LEFT_OUT_GRAMMARS].some((g) => id === `./${g.split("/").pop()}.mjs`))
      ? "\0left-out-grammar"
      : null,
  load: (id: string) => (id === "\0left-out-grammar" ? "export default [];" : null),
};

// The build output is embedded into the program; every file is served from the program's own origin.
export default defineConfig({
  base: "/",
  plugins: [preact(), leftOutGrammars],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // No data: URLs: every asset stays a file of its own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    chunkSizeWarningLimit: 2048,
  },
  worker: { format: "es" },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    // Hang guards only: every wait of a test ends when what it waits for has happened, and a
    // test takes well under a second on two loaded cores.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    // Each test leaves no timer, animation frame or pending effect behind.
    setupFiles: ["tests/support/setup.ts"],
  },
});
