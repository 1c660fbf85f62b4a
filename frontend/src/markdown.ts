// Markdown of model and tool output: raw HTML is shown as text, the result is sanitised, links
// open outside the program, and code blocks are highlighted later, once their grammar has loaded.
import DOMPurify from "dompurify";
import { Marked, type Tokens } from "marked";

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

const purifyConfig = {
  ALLOWED_TAGS: [
    "a", "b", "blockquote", "br", "button", "code", "del", "div", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr",
    "i", "input", "li", "ol", "p", "pre", "span", "strong", "table", "tbody", "td", "th", "thead", "tr", "ul",
  ],
  ALLOWED_ATTR: ["href", "target", "rel", "class", "type", "checked", "disabled", "data-copy", "data-lang", "align"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|tel:)/i,
};

// Every remaining link opens with the system handler, never inside the program's window.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.nodeName === "A") {
    node.setAttribute("target", "_blank");
    node.setAttribute("rel", "noopener noreferrer");
  }
});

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
  const html = marked.parse(text) as string;
  const clean = DOMPurify.sanitize(html, purifyConfig) as unknown as string;
  if (text.length <= CACHE_MAX_SOURCE) {
    cache.set(text, clean);
    if (cache.size > CACHE_ENTRIES) cache.delete(cache.keys().next().value as string);
  }
  return clean;
}

