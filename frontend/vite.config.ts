import { defineConfig } from "vite";

// The build output is embedded into the program; every file is served from the program's own origin.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // No data: URLs: every asset stays a file of its own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  server: { port: 1420, strictPort: true },
});
