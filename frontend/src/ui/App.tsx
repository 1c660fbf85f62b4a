import { useEffect, useRef } from "preact/hooks";
import { lazyComponent } from "../lazy.ts";
import { askBeforeMisleadingLinks, linkAsked, openLink } from "../links.ts";
import { cancel, notice, running, signOut, signOutAsked, step, user } from "../store.ts";
import { Icon } from "./Icon.tsx";
import { onEscape, useModal } from "./modal.ts";
import { Name } from "./Name.tsx";

// How long a notice that needs no answer stays.
const INFO_NOTICE_MS = 6000;

// The main view and the sign-in screens each load with their first showing.
export const Main = lazyComponent(() => import("./Main.tsx").then((m) => m.Main));
export const Onboarding = lazyComponent(() => import("./Onboarding.tsx").then((m) => m.Onboarding));

function Notice() {
  const n = notice.value;
  useEffect(() => {
    if (n?.kind !== "info") return;
    const t = setTimeout(() => notice.value === n && (notice.value = null), INFO_NOTICE_MS);
    return () => clearTimeout(t);
  }, [n]);
  if (!n) return null;
  return (
    <div class={`notice ${n.kind}`} role={n.kind === "error" ? "alert" : "status"}>
      <div class="notice-text">
        <span>{n.text}</span>
        {n.details && (
          <details class="error-details">
            <summary>Details</summary>
            <pre>{n.details}</pre>
          </details>
        )}
      </div>
      <button type="button" class="icon" aria-label="Dismiss" onClick={() => (notice.value = null)}><Icon name="close" /></button>
    </div>
  );
}

// A sign-in link asks before it ends the current sign-in.
function SignOutQuestion() {
  const ref = useRef<HTMLDivElement>(null);
  const stay = () => (signOutAsked.value = false);
  useModal(ref, stay, "#deep-link-stay");
  const u = user.value;
  return (
    <div class="overlay">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="deep-link-title" aria-describedby="deep-link-text" ref={ref} tabIndex={-1}>
        <h2 id="deep-link-title">Sign in with another account?</h2>
        <p id="deep-link-text">
          A sign-in link was opened. To follow it, <Name text={u?.displayName || u?.name || u?.email || "you"} hover={false} /> is
          signed out first. Your desks and conversations stay on this computer.
        </p>
        <div class="row end">
          <button type="button" class="secondary" id="deep-link-stay" onClick={stay}>Stay signed in</button>
          <button type="button" class="primary" id="deep-link-sign-out" onClick={() => void signOut()}>Sign out</button>
        </div>
      </div>
    </div>
  );
}

// A link whose text shows another address than the one it leads to asks before it opens.
function LinkQuestion({ shown, target }: { shown: string; target: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const stay = () => (linkAsked.value = null);
  useModal(ref, stay, "#link-stay");
  return (
    <div class="overlay">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="link-title" aria-describedby="link-text" ref={ref} tabIndex={-1}>
        <h2 id="link-title">This link leads somewhere else</h2>
        <p id="link-text">
          The link reads <Name text={shown} class="link-shown" hover={false} />, but it opens <code class="link-target">{target}</code>.
        </p>
        <div class="row end">
          <button type="button" class="secondary" id="link-stay" onClick={stay}>Don't open</button>
          <button
            type="button"
            class="primary"
            id="link-open"
            onClick={() => {
              linkAsked.value = null;
              openLink(target);
            }}
          >
            Open it
          </button>
        </div>
      </div>
    </div>
  );
}

export function App() {
  const s = step.value;
  useEffect(() => {
    // Escape with no dialog open stops the answer that is running.
    onEscape(() => {
      if (!running.value) return false;
      void cancel();
      return true;
    });
    const stopLinks = askBeforeMisleadingLinks();
    return () => {
      onEscape(null);
      stopLinks();
    };
  }, []);
  const link = linkAsked.value;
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
      {signOutAsked.value && user.value && <SignOutQuestion />}
      {link && <LinkQuestion shown={link.shown} target={link.target} />}
      <Notice />
    </>
  );
}
