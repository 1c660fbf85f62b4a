// Markdown of model and tool output: raw HTML is shown as text, the result is sanitised, links
// open outside the program, and code blocks are highlighted later, once their grammar has loaded.
// Deep nesting is flattened before parsing, and a large answer is cut into pieces that the page
// renders one after the other (see `piecesOf`), so that no answer holds the window up.
import DOMPurify from "dompurify";
import { Marked, type Tokens } from "marked";
import { leadsElsewhere, realTarget } from "./links.ts";
import { containBidi, hasBidiControl } from "./text.ts";

function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

const SAFE_LINK = /^(https?:|mailto:|tel:)/i;

const marked = new Marked({
  gfm: true,
  breaks: false,
  async: false,
  renderer: {
    // Raw HTML in the text stays text.
    html(token: Tokens.HTML | Tokens.Tag) {
      return escapeHtml(token.text);
    },
    code(token: Tokens.Code) {
      const lang = (token.lang ?? "").trim().split(/\s+/)[0].toLowerCase().replace(/[^a-z0-9+#._-]/g, "");
      return (
        `<div class="code-block"><div class="code-head"><span class="code-lang">${escapeHtml(lang || "text")}</span>` +
        `<button type="button" class="copy" data-copy>Copy</button></div>` +
        `<pre><code data-lang="${escapeHtml(lang)}">${escapeHtml(token.text)}</code></pre></div>`
      );
    },
    link(token: Tokens.Link) {
      const text = this.parser.parseInline(token.tokens);
      if (!SAFE_LINK.test(token.href)) return text;
      return `<a href="${escapeHtml(token.href)}" target="_blank" rel="noopener noreferrer">${text}</a>`;
    },
    image(token: Tokens.Image) {
      // Images from the network are not loaded; the text stands in for them.
      return escapeHtml(token.text || token.href);
    },
  },
});

// The markup a rendered answer may hold. Task lists keep their check boxes and tables their
// column alignment: the scheme rule applies to link addresses only.
const purifyConfig = {
  ALLOWED_TAGS: [
    "a", "b", "blockquote", "br", "button", "code", "del", "div", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr",
    "i", "input", "li", "ol", "p", "pre", "span", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul",
  ],
  ALLOWED_ATTR: ["href", "target", "rel", "class", "type", "checked", "disabled", "data-copy", "data-lang", "align", "start"],
};

// Read once: a configuration given with each call is read again on every call. The markup is
// sanitised where it was parsed, in the inert document of a template (no script runs there and
// nothing loads): a text given as a string would be parsed into a new document at each call.
DOMPurify.setConfig({ ...purifyConfig, IN_PLACE: true });
const inert = document.createElement("template").content.ownerDocument;

// `html` parsed, sanitised and written out again; with `bidi`, its text is contained as well.
function sanitized(html: string, bidi: boolean): string {
  const holder = inert.createElement("div");
  holder.innerHTML = html;
  DOMPurify.sanitize(holder);
  if (bidi) containBidi(holder);
  return holder.innerHTML;
}

const LINK_ATTRIBUTES = new Set(["href", "src", "xlink:href", "action", "formaction"]);

DOMPurify.addHook("uponSanitizeAttribute", (_node, data) => {
  if (LINK_ATTRIBUTES.has(data.attrName) && !SAFE_LINK.test(data.attrValue.replace(/[\u0000-\u0020]/g, "")))
    data.keepAttr = false;
});

// Every remaining link opens with the system handler, never inside the program's window, and
// names its target in its title; one whose text shows another address is marked, so that it asks
// before it opens. The only input that stays is a task list's check box, which cannot be changed.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.nodeName === "A") {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
    const href = node.getAttribute("href");
    if (href) {
      const target = realTarget(href);
      const elsewhere = leadsElsewhere(node.textContent ?? "", href);
      node.setAttribute("title", elsewhere ? `Leads to ${target}` : target);
      if (elsewhere) node.setAttribute("data-elsewhere", "");
    }
  }
  if (node.nodeName === "INPUT") {
    node.setAttribute("type", "checkbox");
    node.setAttribute("disabled", "");
  }
  if (node.nodeName === "BUTTON") node.setAttribute("type", "button");
  // Each block takes its direction from its own text, and what reorders text inside it stays in it.
  if (ISOLATED_BLOCKS.has(node.nodeName)) node.setAttribute("dir", "auto");
});

const ISOLATED_BLOCKS = new Set(["P", "LI", "H1", "H2", "H3", "H4", "H5", "H6", "BLOCKQUOTE", "TD", "TH"]);

// ---- nesting ----

// The deepest quotes and lists drawn as such; deeper ones are shown at this depth.
export const MAX_NESTING = 4;
const INDENT_CAP = 2 * MAX_NESTING;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const QUOTES = /^(?: {0,3}>[ \t]?)+/;
const LIST_ITEM = /^([ \t]*)((?:[-*+]|\d{1,9}[.)])(?:[ \t]+|$))/;
const STACKED_BULLETS = new RegExp(`^([ \\t]*)((?:[-*+][ \\t]+){${MAX_NESTING + 1},})`);

function columns(indent: string): number {
  let n = 0;
  for (const c of indent) n = c === "\t" ? n + 4 - (n % 4) : n + 1;
  return n;
}

// The source with quotes deeper than MAX_NESTING and lists nested deeper than about MAX_NESTING
// levels brought up to that depth. Fenced code is left as it is.
export function flattenNesting(source: string): string {
  // Only the start of each line is looked at, so that a long line costs nothing.
  const lines = source.split("\n");
  let fence: string | null = null;
  let inDeepList = false;
  let changed = false;
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    const before = line;
    const f = FENCE.exec(line);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && !line.slice(f[0].length).trim()) fence = null;
      continue;
    }
    if (f) {
      fence = f[1];
      continue;
    }
    const q = QUOTES.exec(line);
    if (q && (q[0].match(/>/g)?.length ?? 0) > MAX_NESTING) line = "> ".repeat(MAX_NESTING) + line.slice(q[0].length);
    const stacked = STACKED_BULLETS.exec(line);
    if (stacked) line = stacked[1] + "- ".repeat(MAX_NESTING) + line.slice(stacked[0].length);
    const indent = /^[ \t]*/.exec(line)![0];
    const deep = columns(indent) > INDENT_CAP;
    if (LIST_ITEM.test(line)) inDeepList = deep;
    if (deep && inDeepList) line = " ".repeat(INDENT_CAP) + line.slice(indent.length);
    else if (!deep && !LIST_ITEM.test(line) && /\S/.test(line.slice(0, 64))) inDeepList = false;
    if (line !== before) {
      lines[i] = line;
      changed = true;
    }
  }
  return changed ? lines.join("\n") : source;
}

// ---- rendering ----

// Rows scrolled out of the list and back in ask for the same text again: the latest results are
// kept, oldest dropped first.
const CACHE_ENTRIES = 300;
const CACHE_MAX_SOURCE = 32 * 1024;
const cache = new Map<string, string>();

export function renderMarkdown(source: string): string {
  const text = source ?? "";
  const hit = cache.get(text);
  if (hit !== undefined) {
    cache.delete(text);
    cache.set(text, hit);
    return hit;
  }
  let html: string;
  try {
    html = marked.parse(flattenNesting(text)) as string;
  } catch {
    // A text the parser cannot take is shown as it stands.
    html = `<p class="plain-text">${escapeHtml(text)}</p>`;
  }
  const bidi = hasBidiControl(text);
  let clean: string;
  try {
    clean = sanitized(html, bidi);
  } catch {
    // Markup the sanitiser refuses to clean where it stands is shown as text.
    clean = sanitized(`<p class="plain-text">${escapeHtml(text)}</p>`, bidi);
  }
  if (text.length <= CACHE_MAX_SOURCE) {
    cache.set(text, clean);
    if (cache.size > CACHE_ENTRIES) cache.delete(cache.keys().next().value as string);
  }
  return clean;
}

// ---- large answers ----

// Up to this size an answer is rendered at once.
export const RENDER_AT_ONCE = 20_000;
// Beyond this size an answer is shown as plain text.
export const MARKDOWN_MAX = 1_000_000;
// A single paragraph or code block longer than this is shown as plain text.
const BLOCK_MAX = 32_000;
// The size of one piece of Markdown, and of plain text, rendered in one step.
const MARKDOWN_PIECE = 4_000;
const TEXT_PIECE = 2_000;

export interface Piece {
  kind: "markdown" | "text";
  text: string;
}

// `text` in pieces of about `size` characters, cut after a line end where there is one near.
export function cutText(text: string, size = TEXT_PIECE): string[] {
  const out: string[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(text.length, at + size);
    if (end < text.length) {
      // Only the second half of the piece is searched: a text without line ends costs no more.
      const half = at + Math.floor(size / 2);
      const nl = text.slice(half, end).lastIndexOf("\n");
      if (nl >= 0) end = half + nl + 1;
    }
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

// The blocks of a Markdown text: split at blank lines outside fenced code.
function blocksOf(source: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of source.split("\n")) {
    const f = FENCE.exec(line);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
    } else if (f) fence = f[1];
    else if (!line.trim() && current.length) {
      blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    current.push(line);
  }
  if (current.length) blocks.push(current.join("\n"));
  return blocks;
}

// How a large answer is rendered, piece by piece: Markdown in small pieces cut between blocks; a
// block too long to format, and any answer beyond MARKDOWN_MAX, as plain text.
export function piecesOf(source: string): Piece[] {
  if (source.length > MARKDOWN_MAX) return cutText(source).map((text) => ({ kind: "text", text }));
  source = flattenNesting(source);
  const out: Piece[] = [];
  let pending: string[] = [];
  let size = 0;
  const flush = () => {
    if (pending.length) out.push({ kind: "markdown", text: pending.join("\n\n") });
    pending = [];
    size = 0;
  };
  for (const block of blocksOf(source)) {
    if (block.length > BLOCK_MAX) {
      flush();
      const fenced = FENCE.exec(block);
      const body = fenced ? block.split("\n").slice(1, -1).join("\n") : block;
      for (const text of cutText(body)) out.push({ kind: "text", text });
      continue;
    }
    if (size + block.length > MARKDOWN_PIECE) flush();
    pending.push(block);
    size += block.length + 2;
  }
  flush();
  return out;
}
