// Links in model and tool output. A link's text may look like an address while the link leads
// somewhere else ("bank.example" leading to another site): such a link names its real target in its
// title, and asks before it opens.
import { signal } from "@preact/signals";

// The address a link's text shows, when its text is one: an address with a scheme, a host name with
// an optional path ("example.com/docs"), or an e-mail address.
function shownAddress(text: string): URL | null {
  const t = text.trim();
  if (!t || /\s/.test(t)) return null;
  try {
    if (/^(https?|mailto|tel|ftp):/i.test(t)) return new URL(t);
    if (/^[^@/:]+@(?:[\p{L}\p{N}-]+\.)+\p{L}{2,}$/u.test(t)) return new URL(`mailto:${t}`);
    if (/^(?:[\p{L}\p{N}-]+\.)+\p{L}{2,}(?::\d+)?(?:[/?#]\S*)?$/u.test(t)) return new URL(`https://${t}`);
  } catch {
    /* not an address after all */
  }
  return null;
}

const host = (u: URL) => u.hostname.replace(/^www\./, "");

// Whether a link whose text is `text` leads somewhere other than the address its text shows.
export function leadsElsewhere(text: string, href: string): boolean {
  const shown = shownAddress(text);
  if (!shown) return false;
  let real: URL;
  try {
    real = new URL(href);
  } catch {
    return true;
  }
  if (shown.protocol === "mailto:" || shown.protocol === "tel:")
    return real.protocol !== shown.protocol || decodeURIComponent(real.pathname).toLowerCase() !== decodeURIComponent(shown.pathname).toLowerCase();
  if (real.protocol !== "http:" && real.protocol !== "https:") return true;
  if (/^[a-z]+:/i.test(text.trim()) && shown.protocol !== real.protocol) return true;
  if (host(shown) !== host(real) || shown.port !== real.port) return true;
  // A text that names a path leads there, or below it.
  const named = shown.pathname.replace(/\/$/, "") + shown.search + shown.hash;
  return named !== "" && !(real.pathname + real.search + real.hash).startsWith(named);
}

// The target as it opens: host names in the form the network uses (so a look-alike letter shows).
export function realTarget(href: string): string {
  try {
    return new URL(href).href;
  } catch {
    return href;
  }
}

// The link whose opening waits for the user's answer.
export const linkAsked = signal<{ shown: string; target: string } | null>(null);

// Opens `target` the way a link the user clicked opens.
export function openLink(target: string) {
  const a = document.createElement("a");
  a.href = target;
  a.target = "_blank";
  a.rel = "noopener noreferrer";
  a.dataset.confirmed = "1";
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
}

// Clicks (and middle clicks) on a link that leads elsewhere ask first.
export function askBeforeMisleadingLinks(): () => void {
  const onClick = (e: MouseEvent) => {
    const a = (e.target as Element | null)?.closest?.<HTMLAnchorElement>("a[data-elsewhere]");
    if (!a || a.dataset.confirmed) return;
    e.preventDefault();
    e.stopPropagation();
    linkAsked.value = { shown: (a.textContent ?? "").trim(), target: realTarget(a.getAttribute("href") ?? "") };
  };
  document.addEventListener("click", onClick, true);
  document.addEventListener("auxclick", onClick, true);
  return () => {
    document.removeEventListener("click", onClick, true);
    document.removeEventListener("auxclick", onClick, true);
  };
}
