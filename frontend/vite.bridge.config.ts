import { defineConfig } from "vite";

// The page bridge (src/bridge/pageBridge.ts) as one script of its own, apart from the page: the web
// process runs it in each page of the program before the page's own scripts, and the program embeds
// it (src/shell/page_bridge_script.S). Its text is one expression whose value is installBridge; the
// wrapper keeps the bundle's own name out of the page's global scope.
export default defineConfig({
  publicDir: false,
  logLevel: "warn",
  build: {
    outDir: "dist-bridge",
    emptyOutDir: true,
    target: "es2022",
    lib: {
      entry: "src/bridge/pageBridge.ts",
      formats: ["iife"],
      name: "pageBridge",
      fileName: () => "page_bridge.js",
    },
    rollupOptions: {
      output: { banner: "(function () {", footer: "return pageBridge.installBridge;\n})()" },
    },
  },
});
