// Text that comes from outside (names of files, desks, servers, tools, users; answers and code) as
// the screen shows it.

// Characters that reorder the text around them: embeddings, overrides, isolates and marks. In a
// name they only serve to disguise it ("report\u202Etxt.exe" reads as "reportexe.txt").
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const BIDI_CONTROL = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

export function plainName(name: string | null | undefined): string {
  return (name ?? "").replace(BIDI_CONTROLS, "");
}

export function hasBidiControl(text: string): boolean {
  return BIDI_CONTROL.test(text);
}

const CONTROL_NAMES: Record<string, string> = {
  "\u061C": "ARABIC LETTER MARK",
  "\u200E": "LEFT-TO-RIGHT MARK",
  "\u200F": "RIGHT-TO-LEFT MARK",
  "\u202A": "LEFT-TO-RIGHT EMBEDDING",
  "\u202B": "RIGHT-TO-LEFT EMBEDDING",
  "\u202C": "POP DIRECTIONAL FORMATTING",
  "\u202D": "LEFT-TO-RIGHT OVERRIDE",
  "\u202E": "RIGHT-TO-LEFT OVERRIDE",
  "\u2066": "LEFT-TO-RIGHT ISOLATE",
  "\u2067": "RIGHT-TO-LEFT ISOLATE",
  "\u2068": "FIRST STRONG ISOLATE",
  "\u2069": "POP DIRECTIONAL ISOLATE",
};

// `text` cut into its plain parts and its direction controls, in order.
export function bidiParts(text: string): { text: string; control: boolean }[] {
  const out: { text: string; control: boolean }[] = [];
  let at = 0;
  for (const m of text.matchAll(BIDI_CONTROLS)) {
    if (m.index! > at) out.push({ text: text.slice(at, m.index), control: false });
    out.push({ text: m[0], control: true });
    at = m.index! + 1;
  }
  if (at < text.length) out.push({ text: text.slice(at), control: false });
  return out;
}

// A direction control shown where it stands, as a small badge naming it ("U+202E"). The control
// itself stays in the text (a copy keeps it), isolated, so that it reorders nothing.
export function controlMark(control: string): HTMLElement {
  const mark = document.createElement("span");
  mark.className = "bidi-mark";
  mark.dataset.bidi = `U+${control.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`;
  mark.title = CONTROL_NAMES[control] ?? mark.dataset.bidi;
  mark.textContent = control;
  return mark;
}

// Code with its direction controls shown as marks.
export function markedControls(text: string): DocumentFragment {
  const out = document.createDocumentFragment();
  for (const p of bidiParts(text)) out.append(p.control ? controlMark(p.text) : p.text);
  return out;
}

// Prose whose direction controls reach no further than their own line: each line that holds one
// is isolated from what follows it.
export function isolatedLines(text: string): DocumentFragment {
  const out = document.createDocumentFragment();
  for (const line of text.split(/(\n)/)) {
    if (!line) continue;
    if (line === "\n" || !hasBidiControl(line)) out.append(line);
    else {
      const run = document.createElement("span");
      run.className = "bidi-run";
      run.textContent = line;
      out.append(run);
    }
  }
  return out;
}

// Rendered markup whose direction controls are contained: in code they show as marks, elsewhere
// each line holding one is isolated.
export function containBidi(root: ParentNode) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const found: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (hasBidiControl((n as Text).data)) found.push(n as Text);
  for (const n of found) {
    const inCode = !!n.parentElement?.closest("code, pre");
    if (n.parentElement?.closest(".bidi-mark, .bidi-run")) continue;
    n.replaceWith(inCode ? markedControls(n.data) : isolatedLines(n.data));
  }
}
