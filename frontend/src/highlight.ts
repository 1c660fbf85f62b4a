// Syntax highlighting whose grammars load on demand, one module per language, from the bundle.
// The regular-expression engine is the JavaScript one: no WebAssembly under the page's policy.
import type { HighlighterCore } from "shiki/core";
import { hasBidiControl, markedControls } from "./text.ts";

let highlighter: Promise<HighlighterCore> | null = null;
const loaded = new Set<string>();

function core(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import("shiki/core"),
      import("shiki/engine/javascript"),
    ]);
    return createHighlighterCore({
      themes: [import("shiki/themes/github-light.mjs"), import("shiki/themes/github-dark.mjs")],
      langs: [],
      engine: createJavaScriptRegexEngine({ forgiving: true }),
    });
  })();
  return highlighter;
}

const ALIASES: Record<string, string> = {
  js: "javascript", ts: "typescript", py: "python", sh: "shellscript", bash: "shellscript", shell: "shellscript",
  zsh: "shellscript", yml: "yaml", rs: "rust", rb: "ruby", "c++": "cpp", cs: "csharp", md: "markdown", kt: "kotlin",
};

export interface Token {
  content: string;
  style: Record<string, string>;
}

// The coloured tokens of `code` by line, or null when the language is unknown or highlighting
// fails. Colours are CSS variables per theme; the page's style sheet picks the light or dark one.
export async function highlight(code: string, lang: string): Promise<Token[][] | null> {
  const name = ALIASES[lang] ?? lang;
  if (!name || name === "text" || name === "plain") return null;
  try {
    const { bundledLanguages } = await import("shiki/langs");
    const loader = (bundledLanguages as Record<string, () => Promise<unknown>>)[name];
    if (!loader) return null;
    const h = await core();
    if (!loaded.has(name)) {
      await h.loadLanguage((await loader()) as never);
      loaded.add(name);
    }
    const { tokens } = h.codeToTokens(code, {
      lang: name as never,
      themes: { light: "github-light", dark: "github-dark" },
      defaultColor: false,
    });
    return tokens.map((line) =>
      line.map((t) => ({ content: t.content, style: (t.htmlStyle ?? {}) as Record<string, string> })),
    );
  } catch {
    return null;
  }
}

// Highlights every not yet highlighted code block below `root`. The markup is built as elements
// with text content and styles set through the style object, so nothing is parsed as HTML and the
// page's style policy holds.
// Highlighting runs on the page's only thread: longer code stays plain, so that it never holds the
// window up.
export const HIGHLIGHT_MAX = 12_000;

export function enhanceCode(root: HTMLElement) {
  for (const code of root.querySelectorAll<HTMLElement>("code[data-lang]:not([data-done])")) {
    code.dataset.done = "1";
    const source = code.textContent ?? "";
    if (source.length > HIGHLIGHT_MAX) continue;
    void highlight(source, code.dataset.lang ?? "").then((lines) => {
      if (!lines || !code.isConnected) return;
      const out = document.createDocumentFragment();
      lines.forEach((line, i) => {
        for (const t of line) {
          const span = document.createElement("span");
          // Direction controls in code show as marks, as in code drawn without colours.
          if (hasBidiControl(t.content)) span.append(markedControls(t.content));
          else span.textContent = t.content;
          for (const [k, v] of Object.entries(t.style)) if (k.startsWith("--shiki-")) span.style.setProperty(k, v);
          out.append(span);
        }
        if (i < lines.length - 1) out.append("\n");
      });
      code.replaceChildren(out);
      code.classList.add("highlighted");
    });
  }
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}
