import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "./style.css";

import { boot } from "./boot.ts";
import type { SessionState } from "./session.ts";

const PRODUCT_NAME = "Quillora Tallisen";

function render(root: HTMLElement, state: SessionState | null): void {
  root.replaceChildren();
  const main = document.createElement("main");
  main.className = "welcome";

  const logo = document.createElement("img");
  logo.src = "/quillora-logo.svg";
  logo.alt = "";
  logo.className = "logo";

  const title = document.createElement("h1");
  title.textContent = PRODUCT_NAME;

  const status = document.createElement("p");
  status.className = "status";
  status.setAttribute("role", "status");
  if (!state || state.loading) {
    status.textContent = "Loading…";
  } else if (state.user) {
    const name = state.user.displayName || state.user.name || state.user.email;
    status.textContent = `Signed in as ${name}`;
  } else {
    status.textContent = "Not signed in";
  }

  main.append(logo, title, status);
  root.append(main);
}

const root = document.getElementById("root");
if (root) void boot((state) => render(root, state));
