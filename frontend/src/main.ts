import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "./style.css";

import { h, render } from "preact";
import { boot } from "./boot.ts";
import { startManage } from "./manageStore.ts";
import { listenToNative, settle } from "./store.ts";
import { App } from "./ui/App.tsx";

const root = document.getElementById("root");
if (root) {
  render(h(App, null), root);
  void listenToNative().catch(() => null);
  void startManage().catch(() => null);
  void boot((state) => {
    if (state) settle(state);
  });
}
