import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "./style.css";

import { h, render } from "preact";
import { boot } from "./boot.ts";
import { startManage } from "./manageStore.ts";
import { listenToNative, settle, step } from "./store.ts";
import { App, Main, Onboarding } from "./ui/App.tsx";

const root = document.getElementById("root");
if (root) {
  render(h(App, null), root);
  void listenToNative().catch(() => null);
  void startManage().catch(() => null);
  // The hand-over waits for the code of the first screen, so that the window shows it at once.
  void boot(async (state) => {
    if (!state) return;
    settle(state);
    await (step.value === "done" ? Main : Onboarding).load();
  });
}
