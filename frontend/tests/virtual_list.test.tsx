// The long list renders only rows in and near the view: a list that keeps to the bottom (a
// conversation opened) renders its last rows from its first frame on, and none of its first ones;
// one the user has scrolled away from the bottom stays where the user took it.
import { cleanup, fireEvent, render, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, onTestFinished, test } from "vitest";
import { VirtualList } from "../src/ui/VirtualList.tsx";
import { stubResizeObserver } from "./support/fixtures.ts";

afterEach(cleanup);
stubResizeObserver();

describe("a long list", () => {
  test.each([
    { count: 3, rendered: [0, 1, 2] },
    { count: 10_000, near: 9_999 },
    { count: 100_000, near: 99_999 },
  ])("of $count rows renders only rows near the bottom it keeps to", ({ count, rendered, near }) => {
    const items = Array.from({ length: count }, (_, i) => i);
    const drawn = new Set<number>();
    const { container } = render(
      <VirtualList items={items} keyOf={(i) => `r${i}`} render={(i) => (drawn.add(i), <p>{i}</p>)} label="Rows" />,
    );
    if (rendered) {
      expect([...drawn].sort((a, b) => a - b)).toEqual(rendered);
      return;
    }
    // 800 px of view and 600 px on each side at 96 px a row: a few dozen rows, all at the end.
    expect(drawn.size).toBeLessThan(40);
    expect(drawn.has(near)).toBe(true);
    expect(Math.min(...drawn)).toBeGreaterThan(near - 40);
    expect(container.querySelector(`[data-row="r${near}"]`)).not.toBeNull();
  });

  test("just filled, draws the rows in view first and the rows around them a moment later", async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => i);
    const drawn = new Set<number>();
    const list = (items: number[]) => (
      <VirtualList items={items} keyOf={(i) => `r${i}`} render={(i) => (drawn.add(i), <p>{i}</p>)} label="Rows" />
    );
    // A view of 800 px (the page's documents have no layout of their own here).
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
    Object.defineProperty(Element.prototype, "clientHeight", { configurable: true, get: () => 800 });
    onTestFinished(() => Object.defineProperty(Element.prototype, "clientHeight", height));
    const { rerender, container } = render(list([]));
    rerender(list(rows));
    // 800 px of view at 96 px a row.
    expect(drawn.has(9_999)).toBe(true);
    expect(Math.min(...drawn)).toBeGreaterThan(9_999 - 10);
    const inView = drawn.size;
    // Then the 600 px above the view as well.
    await waitFor(() => expect(container.querySelector(`[data-row="r${9_999 - inView - 3}"]`)).not.toBeNull());
    expect(container.querySelector('[data-row="r9999"]')).not.toBeNull();
  });

  test("scrolled away from the bottom, it stays there while its rows change, before its scroll event has come", async () => {
    const list = (items: (number | string)[]) => (
      <VirtualList items={items} keyOf={(i) => `r${i}`} render={(i) => <p>{i}</p>} label="Rows" />
    );
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
    Object.defineProperty(Element.prototype, "clientHeight", { configurable: true, get: () => 800 });
    onTestFinished(() => Object.defineProperty(Element.prototype, "clientHeight", height));
    // The view's scroll position as a browser keeps it: at most the list's height less the view.
    const rows = Array.from({ length: 10_000 }, (_, i) => i);
    const { rerender, container } = render(list(rows));
    const view = container.querySelector<HTMLElement>(".vlist")!;
    let at = 0;
    Object.defineProperty(view, "scrollHeight", { configurable: true, get: () => rows.length * 96 });
    Object.defineProperty(view, "scrollTop", { configurable: true, get: () => at, set: (v: number) => (at = Math.max(0, Math.min(v, rows.length * 96 - 800))) });
    rerender(list(rows.slice()));
    expect(at).toBe(rows.length * 96 - 800);
    fireEvent.scroll(view);
    // The user drags the list to its top; rows change before the scroll event is dispatched.
    at = 0;
    rerender(list(rows.map((r) => (r === 5 ? "five" : r))));
    expect(at).toBe(0);
    await waitFor(() => expect(container.querySelector('[data-row="r0"]')).not.toBeNull());
    // A list that grows at its end meanwhile stays where the user took it too.
    rerender(list([...rows, 10_000]));
    expect(at).toBe(0);
  });
});
