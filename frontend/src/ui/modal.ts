// Dialogs and the keyboard: the open dialogs form a stack; Escape closes the top one wherever the
// focus is, Tab stays inside it, and a closed dialog gives the focus back to where it came from.
// With no dialog open, Escape goes to the page's own handler (it stops a running answer).
import { useLayoutEffect, useRef } from "preact/hooks";
import type { RefObject } from "preact";

interface Open {
  element: () => HTMLElement | null;
  close: () => void;
}

const stack: Open[] = [];
let fallback: (() => boolean) | null = null;

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

// Whether the engine lays the page out (a test's document does not).
function laidOut(): boolean {
  return document.documentElement.getClientRects().length > 0;
}

export function focusables(root: HTMLElement): HTMLElement[] {
  const layout = laidOut();
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => !e.closest("[inert]") && (!layout || e.getClientRects().length > 0),
  );
}

function onKey(e: KeyboardEvent) {
  if (e.defaultPrevented || e.isComposing) return;
  const top = stack[stack.length - 1];
  if (e.key === "Escape") {
    if (top) {
      e.preventDefault();
      top.close();
    } else if (fallback?.()) e.preventDefault();
    return;
  }
  if (e.key !== "Tab" || !top) return;
  const root = top.element();
  if (!root) return;
  const list = focusables(root);
  if (!list.length) {
    e.preventDefault();
    root.focus();
    return;
  }
  const active = document.activeElement as HTMLElement | null;
  const first = list[0];
  const last = list[list.length - 1];
  if (!active || !root.contains(active)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && (active === first || active === root)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

if (typeof document !== "undefined") document.addEventListener("keydown", onKey);

// What Escape does when no dialog is open; it answers whether it did anything.
export function onEscape(handler: (() => boolean) | null) {
  fallback = handler;
}

export function openDialogs(): number {
  return stack.length;
}

// Makes the element of `ref` a modal dialog for as long as it is mounted: it takes the focus
// (the first element matching `initial`, else its first field or button, else itself), keeps Tab
// inside, closes with Escape, and gives the focus back when it goes.
export function useModal(ref: RefObject<HTMLElement | null>, onClose: () => void, initial?: string) {
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const entry: Open = { element: () => ref.current, close: () => close.current() };
    stack.push(entry);
    const root = ref.current;
    if (root) {
      const target =
        (initial ? root.querySelector<HTMLElement>(initial) : null) ?? focusables(root)[0] ?? root;
      target.focus();
    }
    return () => {
      const at = stack.indexOf(entry);
      if (at >= 0) stack.splice(at, 1);
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || (root?.contains(now) ?? false);
      if (lost && opener?.isConnected) opener.focus();
    };
  }, []);
}

// A form or panel that opens in place of the button that opened it takes the focus: its first
// field (or the element matching `initial`), so that the focus never falls to the page.
export function useFocusOnOpen(ref: RefObject<HTMLElement | null>, initial?: string) {
  useLayoutEffect(() => {
    const root = ref.current;
    if (!root) return;
    const target = (initial ? root.querySelector<HTMLElement>(initial) : null) ?? focusables(root)[0] ?? root;
    target.focus();
  }, []);
}
