import { lazyComponent } from "../lazy.ts";
import { notice, step } from "../store.ts";
import { Icon } from "./Icon.tsx";

// The main view and the sign-in screens each load with their first showing.
export const Main = lazyComponent(() => import("./Main.tsx").then((m) => m.Main));
export const Onboarding = lazyComponent(() => import("./Onboarding.tsx").then((m) => m.Onboarding));

function Notice() {
  const n = notice.value;
  if (!n) return null;
  return (
    <div class={`notice ${n.kind}`} role={n.kind === "error" ? "alert" : "status"}>
      <span>{n.text}</span>
      <button type="button" class="icon" aria-label="Dismiss" onClick={() => (notice.value = null)}><Icon name="close" /></button>
    </div>
  );
}

export function App() {
  const s = step.value;
  return (
    <>
      {s === "loading" ? (
        <main class="welcome" aria-busy="true">
          <img src="/quillora-logo.svg" alt="" class="logo" />
          <p class="status" role="status">Loading…</p>
        </main>
      ) : s === "done" ? (
        <Main />
      ) : (
        <Onboarding />
      )}
      <Notice />
    </>
  );
}
