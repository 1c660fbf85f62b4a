// Model and tool output is never live markup.
import { expect, test } from "vitest";
import { renderMarkdown } from "../src/markdown.ts";

test.each([
  ["<script>window.hit = 1</script>", "<script>window.hit = 1</script>"],
  ['<img src=x onerror="window.hit=1">', '<img src=x onerror="window.hit=1">'],
  ["[click](javascript:window.hit=1)", "click"],
  ['<a href="javascript:alert(1)">x</a>', '<a href="javascript:alert(1)">x</a>'],
  ['<iframe src="https://example.com"></iframe>', '<iframe src="https://example.com"></iframe>'],
  ["![x](https://example.com/track.png)", "x"],
  ["<p onclick=\"window.hit=1\">hi</p>", '<p onclick="window.hit=1">hi</p>'],
])("%s is shown as text, not as markup", (source, shown) => {
  const holder = document.createElement("div");
  holder.innerHTML = renderMarkdown(source);
  expect(holder.textContent?.trim()).toBe(shown);
  expect(holder.querySelectorAll("script, iframe, img, [onerror], [onclick]")).toHaveLength(0);
  for (const a of holder.querySelectorAll("a")) expect(a.getAttribute("href")).toMatch(/^https?:/);
});

test("markdown keeps its structure, code blocks get a copy button and links open outside", () => {
  const holder = document.createElement("div");
  holder.innerHTML = renderMarkdown("# Title\n\n**bold** and [site](https://example.com)\n\n```ts\nconst a = 1 < 2;\n```");
  expect(holder.querySelector("h1")?.textContent).toBe("Title");
  expect(holder.querySelector("a")?.getAttribute("target")).toBe("_blank");
  expect(holder.querySelector("code[data-lang=ts]")?.textContent).toBe("const a = 1 < 2;");
  expect(holder.querySelector("button[data-copy]")).not.toBeNull();
});
