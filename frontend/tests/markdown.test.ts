// Model and tool output is never live markup; its structure survives, deep nesting is brought to
// a depth the page can draw, and a large answer is cut into pieces drawn one after the other.
import { describe, expect, test, vi } from "vitest";
import { flattenNesting, MARKDOWN_MAX, MAX_NESTING, piecesOf, renderMarkdown } from "../src/markdown.ts";
import { PAYLOADS } from "./support/payloads.ts";

function rendered(source: string): HTMLElement {
  const holder = document.createElement("div");
  holder.innerHTML = renderMarkdown(source);
  return holder;
}

test.each(PAYLOADS)("%s is shown as text, not as markup", (source, shown) => {
  const holder = rendered(source);
  expect(holder.textContent?.trim()).toBe(shown);
  expect(holder.querySelectorAll("script, iframe, img, svg, math, style, noscript, [onerror], [onclick], [onload]")).toHaveLength(0);
  for (const a of holder.querySelectorAll("a")) expect(a.getAttribute("href")).toMatch(/^https?:/);
});

test("markdown keeps its structure, code blocks get a copy button and links open outside", () => {
  const holder = rendered("# Title\n\n**bold** and [site](https://example.com)\n\n```ts\nconst a = 1 < 2;\n```");
  expect(holder.querySelector("h1")?.textContent).toBe("Title");
  expect(holder.querySelector("a")?.getAttribute("target")).toBe("_blank");
  expect(holder.querySelector("code[data-lang=ts]")?.textContent).toBe("const a = 1 < 2;");
  expect(holder.querySelector("button[data-copy]")).not.toBeNull();
});

test("rows are sanitised where their markup was parsed: no document of its own is made for each", () => {
  const parse = vi.spyOn(DOMParser.prototype, "parseFromString");
  const made = vi.spyOn(document.implementation, "createHTMLDocument");
  try {
    for (let i = 0; i < 20; i++) {
      const holder = rendered(`Row **${i}** with [a link](https://example.com/${i}) and \`code\``);
      expect(holder.querySelector("strong")?.textContent).toBe(String(i));
      expect(holder.querySelector("a")?.getAttribute("title")).toBe(`https://example.com/${i}`);
    }
    expect(parse).not.toHaveBeenCalled();
    expect(made).not.toHaveBeenCalled();
  } finally {
    parse.mockRestore();
    made.mockRestore();
  }
});

describe("direction controls in an answer", () => {
  const RLO = "\u202E";
  test("reach no further than their own line: each block takes its own direction, and what follows is not reordered", () => {
    const holder = rendered(`Open invoice${RLO}fdp.exe **now**\nand this line\n\n- item${RLO} one\n- item two`);
    for (const block of holder.querySelectorAll("p, li")) expect(block.getAttribute("dir")).toBe("auto");
    const runs = [...holder.querySelectorAll(".bidi-run")].map((r) => r.textContent);
    expect(runs).toEqual([`Open invoice${RLO}fdp.exe `, `item${RLO} one`]);
    // The bold word, the next line and the next item stand outside every isolated run.
    for (const text of ["now", "and this line", "item two"]) {
      const node = [...holder.querySelectorAll("p, li, strong")].flatMap((e) => [...e.childNodes]).find((n) => n.textContent?.includes(text))!;
      expect(node.parentElement?.closest(".bidi-run")).toBeNull();
    }
    expect(holder.textContent).toContain(`invoice${RLO}fdp.exe`);
  });

  test.each([
    ["inline code", "Run `rm${RLO} -rf` here"],
    ["a code block", "```js\nconst ok = \"user${RLO} // \";\n```"],
  ])("in %s show as marks that name them, and stay in the text a copy takes", (_, template) => {
    const holder = rendered(template.replaceAll("${RLO}", RLO));
    const mark = holder.querySelector("code .bidi-mark") as HTMLElement;
    expect(mark.dataset.bidi).toBe("U+202E");
    expect(mark.title).toBe("RIGHT-TO-LEFT OVERRIDE");
    expect(holder.querySelector("code")!.textContent).toContain(RLO);
    expect(holder.querySelector(".bidi-run")).toBeNull();
  });
});

describe("a link whose text shows an address", () => {
  test.each([
    ["its own address", "[https://example.com/docs](https://example.com/docs)", false],
    ["a bare address", "https://example.com/a?b=1", false],
    ["its host, leading to a page there", "[example.com](https://example.com/login)", false],
    ["its host with www", "[www.example.com](https://example.com/)", false],
    ["a path it leads below", "[example.com/docs](https://example.com/docs/intro)", false],
    ["an e-mail address", "[ada@example.com](mailto:ada@example.com)", false],
    ["words, not an address", "[the docs](https://elsewhere.example/)", false],
    ["another host", "[bank.example](https://evil.example/bank.example)", true],
    ["another host with a scheme", "[https://bank.example/login](https://bank.example.evil.example/login)", true],
    ["another path", "[example.com/docs](https://example.com/downloads/tool.exe)", true],
    ["http behind an https text", "[https://bank.example](http://bank.example)", true],
    ["another mailbox", "[ada@example.com](mailto:eve@example.com)", true],
    ["an address in bold", "[**bank.example**](https://evil.example/)", true],
  ])("%s: names its target, and asks first only when it leads elsewhere", (_, source, elsewhere) => {
    const a = rendered(source).querySelector("a")!;
    expect(a.hasAttribute("data-elsewhere")).toBe(elsewhere);
    const target = new URL(a.getAttribute("href")!).href;
    expect(a.getAttribute("title")).toBe(elsewhere ? `Leads to ${target}` : target);
  });

  test("a look-alike host shows in its network form in the title", () => {
    const a = rendered("[paypal.com](https://p\u0430ypal.com/)").querySelector("a")!;
    expect(a.hasAttribute("data-elsewhere")).toBe(true);
    expect(a.getAttribute("title")).toBe("Leads to https://xn--pypal-4ve.com/");
  });
});

test("task lists keep their check boxes and tables their column alignment", () => {
  const holder = rendered("- [x] done\n- [ ] open\n\n| left | middle | right |\n|:--|:-:|--:|\n| a | b | c |\n\n3. three\n4. four");
  const boxes = [...holder.querySelectorAll<HTMLInputElement>("li input")];
  expect(boxes.map((b) => [b.type, b.checked, b.disabled])).toEqual([
    ["checkbox", true, true],
    ["checkbox", false, true],
  ]);
  expect([...holder.querySelectorAll("th")].map((t) => t.getAttribute("align"))).toEqual(["left", "center", "right"]);
  expect([...holder.querySelectorAll("td")].map((t) => t.getAttribute("align"))).toEqual(["left", "center", "right"]);
  expect(holder.querySelector("ol")?.getAttribute("start")).toBe("3");
  // The scheme rule still holds for links.
  expect(rendered("[x](ftp://example.com/file)").querySelector("a")).toBeNull();
  expect(rendered("<mailto:ada@example.com>").querySelector("a")?.getAttribute("href")).toBe("mailto:ada@example.com");
});

function depth(root: Element, tags: string): number {
  let deepest = 0;
  for (const el of root.querySelectorAll(tags)) {
    let d = 0;
    for (let p: Element | null = el; p && p !== root; p = p.parentElement) if (p.matches(tags)) d++;
    deepest = Math.max(deepest, d);
  }
  return deepest;
}

describe("deep nesting", () => {
  test.each([
    ["a 3,000-deep quote", ">".repeat(3000) + " deep words", "blockquote", "deep words"],
    ["a 3,000-deep quote with blanks", "> ".repeat(3000) + "deep words", "blockquote", "deep words"],
    ["a 300-deep list", Array.from({ length: 300 }, (_, i) => "  ".repeat(i) + `- item ${i}`).join("\n"), "ul", "item 299"],
    ["a 300-deep list with tabs", Array.from({ length: 300 }, (_, i) => "\t".repeat(i) + `- item ${i}`).join("\n"), "ul", "item 299"],
    ["300 bullets on one line", "- ".repeat(300) + "deep words", "ul", "deep words"],
  ])("%s is drawn at most a few levels deep, with all its words", (_, source, tags, words) => {
    const holder = rendered(source);
    expect(holder.textContent).toContain(words);
    expect(depth(holder, tags)).toBeLessThanOrEqual(MAX_NESTING + 1);
    expect(depth(holder, tags)).toBeGreaterThan(1);
  });

  test("code, shallow lists and indented code keep their shape", () => {
    const code = "```\n" + ">".repeat(50) + "\n" + " ".repeat(40) + "- not a list\n```";
    expect(flattenNesting(code)).toBe(code);
    const shallow = "- a\n  - b\n    - c\n\n> > quoted twice";
    expect(flattenNesting(shallow)).toBe(shallow);
    const indented = "    def f():\n" + " ".repeat(28) + "return 1";
    expect(flattenNesting(indented)).toBe(indented);
  });
});

describe("a large answer", () => {
  const joined = (source: string) => piecesOf(source).map((p) => p.text);

  test("is cut between blocks into small Markdown pieces, and a block too long to format is plain text", () => {
    const paragraphs = Array.from({ length: 400 }, (_, i) => `Paragraph **${i}** with some words.`).join("\n\n");
    const line = "word ".repeat(60_000);
    const code = "```js\n" + "const x = 1;\n".repeat(4000) + "```";
    const pieces = piecesOf(`${paragraphs}\n\n${line}\n\n${code}\n\nThe end.`);
    const kinds = pieces.map((p) => p.kind);
    expect(pieces.filter((p) => p.kind === "markdown").every((p) => p.text.length <= 8000)).toBe(true);
    expect(pieces.filter((p) => p.kind === "text").every((p) => p.text.length <= 2_000)).toBe(true);
    expect(kinds[0]).toBe("markdown");
    expect(kinds.at(-1)).toBe("markdown");
    expect(kinds).toContain("text");
    // Nothing is lost: the long line and the code come whole, in order.
    const text = pieces.filter((p) => p.kind === "text").map((p) => p.text).join("");
    expect(text).toBe(line + "const x = 1;\n".repeat(4000).slice(0, -1));
    expect(pieces.map((p) => p.text).join("")).toContain("Paragraph **399** with some words.");
  });

  test("beyond the limit is plain text only, cut after line ends, all of it", () => {
    const source = "line of an enormous answer\n".repeat(Math.ceil((MARKDOWN_MAX + 10) / 27));
    const pieces = piecesOf(source);
    expect(pieces.every((p) => p.kind === "text")).toBe(true);
    expect(joined(source).join("")).toBe(source);
    expect(pieces.slice(0, -1).every((p) => p.text.endsWith("\n"))).toBe(true);
  });
});
