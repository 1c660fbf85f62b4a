// The conversation as the user reads it: a stop kept after a reload, large answers drawn in steps,
// hostile text that stays text, names in their true order, and the earlier turns sent within a
// budget, with a note when older ones stay behind.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, onTestFinished, test, vi } from "vitest";
import * as store from "../src/store.ts";
import { App } from "../src/ui/App.tsx";
import { ItemView } from "../src/ui/Message.tsx";
import { PAYLOADS } from "./support/payloads.ts";
import { desk, item, stubResizeObserver } from "./support/fixtures.ts";
import { deferred, flush, installBridge } from "./support/bridge.ts";
import { READING_STOPPED } from "../src/bridge/pageBridge.ts";
import { afterNextFrame } from "../src/lazy.ts";

afterEach(cleanup);
stubResizeObserver();
// Waits end when what they wait for has come; this bound only turns a hang into a failure.
const HANG_GUARD = 120_000;

const C = 7;

describe("a stopped answer after a reload", () => {
  test("the stored note reads as the stop the user saw, and a tool cut off mid-run as stopped", () => {
    const { container } = render(
      <>
        <ItemView item={item({ item_id: "c", item_type: "system", content: "User cancelled interaction" })} />
        <ItemView item={item({ item_id: "t", item_type: "tool_execution", tool_name: "sleep", error: "Cancelled by user", execution_time_ms: 0 })} />
        <ItemView item={item({ item_id: "f", item_type: "tool_execution", tool_name: "fetch", error: "Connection refused", execution_time_ms: 12 })} />
      </>,
    );
    expect(container.querySelector(".msg-system")?.textContent).toBe("Stopped.");
    const [stopped, failed] = [...container.querySelectorAll(".tool")];
    expect(stopped.className).toContain("tool-cancelled");
    expect(stopped.querySelector(".tool-status")?.textContent).toBe("Stopped");
    expect(failed.className).toContain("tool-error");
    expect(failed.querySelector(".tool-status")?.textContent).toBe("Failed · 12 ms");
    fireEvent.click(stopped.querySelector(".tool-head")!);
    expect(stopped.textContent).toContain("Stopped before it finished");
  });

  test("a model error stored in the conversation reads in plain words, its body behind Details", () => {
    const body = JSON.stringify({ type: "error", error: { type: "api_error", message: "Internal server error" }, trace: "t".repeat(5000) });
    const { container } = render(<ItemView item={item({ item_type: "system", level: "error", content: `Anthropic API error: ${body}` })} />);
    expect(container.querySelector(".error-summary")?.textContent).toBe("Anthropic answered with an error: Internal server error");
    const details = container.querySelector("details.error-details pre")!.textContent!;
    expect(details.length).toBeLessThan(2100);
    expect(details.startsWith('{"type":"error"')).toBe(true);
  });
});

describe("a large answer", () => {
  test("is drawn in steps and comes whole without being asked for; a single long line stays plain text", async () => {
    const line = "word ".repeat(60_000);
    const source = `# Report\n\n${"Some **bold** words.\n\n".repeat(200)}${line}\n\nThe end.`;
    const { container } = render(<ItemView item={item({ item_type: "assistant", content: source })} />);
    const body = container.querySelector(".markdown.large")!;
    // The first step leaves work for later steps: the window gets its turn in between.
    expect(body.getAttribute("aria-busy")).toBe("true");
    expect(body.querySelectorAll(".piece").length).toBeLessThan(10);
    // Until the last step has drawn (each step draws at least one piece, and a render waits for
    // the end of its act); the test's own time-out guards against a hang.
    const settle = async () => {
      while (body.getAttribute("aria-busy") === "true") await act(() => new Promise((r) => setTimeout(r, 5)));
    };
    await settle();
    expect(body.getAttribute("aria-busy")).toBe("false");
    expect(body.querySelector("h1")?.textContent).toBe("Report");
    expect(body.querySelectorAll("strong")).toHaveLength(200);
    // All of it comes without being asked for, and nothing is lost.
    const drawnText = () => [...body.querySelectorAll(".plain-text")].map((p) => p.textContent).join("");
    expect(drawnText()).toBe(line);
    // Each section of pieces keeps the place its text will take until it is laid out.
    const sections = [...body.querySelectorAll<HTMLElement>(":scope > .pieces-section")];
    expect(sections.length).toBeGreaterThan(5);
    for (const section of sections) expect(section.style.containIntrinsicSize).toMatch(/^auto \d+px$/);
    expect(sections.reduce((n, s) => n + s.querySelectorAll(".piece").length, 0)).toBe(body.querySelectorAll(".piece").length);
    expect(body.textContent?.trim().endsWith("The end.")).toBe(true);
    expect(container.querySelector(".show-more")).toBeNull();
    expect(container.querySelector(".more")?.textContent).toBe(`Copy all ${Math.ceil(source.length / 1000)} KB`);
  });
});

describe("hostile content", () => {
  beforeEach(() => {
    store.step.value = "done";
    store.user.value = { id: 1, email: "ada@example.com", name: "Ada", displayName: null, avatarUrl: null, onboardingCompleted: true };
    store.deskId.value = null;
    store.conversationId.value = null;
    store.items.value = [];
    store.live.value = {};
    (window as unknown as { hit?: unknown }).hit = undefined;
  });

  test("stays inert in an answer, a tool's name and result, a desk's, a conversation's and a user's name", async () => {
    const everything = PAYLOADS.map(([p]) => p).join("\n\n");
    const named = '<img src=x onerror="window.__QUILLORA__.invoke(\'delete_desk\', {deskId: \'d1\'})">';
    const stored = [
      item({ item_id: "u", content: everything }),
      item({ item_id: "a", sequence: 2, item_type: "assistant", content: everything, thoughts: everything }),
      item({
        item_id: "t", sequence: 3, item_type: "tool_execution", tool_name: named, parameters: JSON.stringify({ q: everything }),
        result: JSON.stringify({ html: everything }), execution_time_ms: 3,
      }),
      item({ item_id: "s", sequence: 4, item_type: "system", level: "error", content: everything }),
    ];
    const bridge = installBridge({
      get_desks: [desk({ name: named })],
      get_conversations_for_desk: [{ id: C, title: named, deskId: "d1", createdAt: "", messageCount: 4 }],
      get_prompts_for_desk: [],
      load_chat_message_items: stored,
      list_output_styles: [],
      log_desk_switch: null,
      mcp_auto_connect_desk_servers: [],
      mcp_list_servers: [],
      mcp_get_all_server_statuses: {},
    });
    store.user.value = { ...store.user.value!, name: named, displayName: named };
    const { container } = render(<App />);
    await store.enterMain();
    await store.openConversation(C);
    await flush(10);
    for (const head of container.querySelectorAll<HTMLButtonElement>(".tool-head")) fireEvent.click(head);
    for (const d of container.querySelectorAll("details")) d.setAttribute("open", "");
    await flush(5);
    const before = bridge.calls.length;
    await flush(5);
    expect(container.textContent).toContain("<svg onload=");
    expect(container.querySelectorAll(".vlist img, .vlist svg:not(.glyph), .vlist script, .vlist iframe, .vlist math, .vlist style")).toHaveLength(0);
    expect(container.querySelectorAll("[onerror], [onload], [onclick]")).toHaveLength(0);
    for (const a of container.querySelectorAll("a[href]")) expect(a.getAttribute("href")).toMatch(/^https?:/);
    expect((window as unknown as { hit?: unknown }).hit).toBeUndefined();
    expect(bridge.called("delete_desk")).toEqual([]);
    expect(bridge.calls.length).toBe(before);
  });

  test("a long title is cut by the column and shown whole on hover", async () => {
    const title = "A very long conversation title that goes on about the quarterly report and its many appendices";
    installBridge({
      get_desks: [desk()],
      get_conversations_for_desk: [{ id: C, title, deskId: "d1", createdAt: "", messageCount: 2 }],
      get_prompts_for_desk: [],
      list_output_styles: [],
      load_chat_message_items: [],
    });
    const { container } = render(<App />);
    await store.enterMain();
    await store.openConversation(C);
    await flush();
    const row = container.querySelector(".conv-title .conv-name")!;
    expect(row.getAttribute("title")).toBe(title);
    expect(row.textContent).toBe(title);
    expect(container.querySelector(".chat-head h2 bdi")?.getAttribute("title")).toBe(title);
  });

  test("a name with a direction override reads in its true order, isolated from its neighbours", async () => {
    installBridge({ get_desks: [desk({ name: "report\u202Etxt.exe" })], get_conversations_for_desk: [], get_prompts_for_desk: [], list_output_styles: [] });
    const { container } = render(<App />);
    await store.enterMain();
    await flush();
    const label = container.querySelector(".desk-label")!;
    expect(label.tagName).toBe("BDI");
    expect(label.textContent).toBe("reporttxt.exe");
  });
});

describe("the earlier turns sent with a message", () => {
  const many = (n: number, size: number) =>
    Array.from({ length: n }, (_, i) =>
      item({ item_id: `s${i}`, sequence: i + 1, item_type: i % 2 ? "assistant" : "user", content: `${i}:`.padEnd(size, "x") }),
    );

  test.each([
    ["a short conversation goes whole", 10, 100, 10, 0],
    ["a long one sends the latest turns that fit, starting with a question", 10_000, 130, 844, 9156],
    ["a last answer larger than the budget leaves everything out", 2, store.HISTORY_BUDGET + 1, 0, 2],
  ])("%s", (_, n, size, sent, leftOut) => {
    const h = store.historyOf(many(n, size));
    expect(h.messages).toHaveLength(sent);
    expect(h.leftOut).toBe(leftOut);
    expect(h.total).toBe(n);
    if (sent) expect(h.messages[0].role).toBe("user");
    const chars = h.messages.reduce((s, m) => s + m.content.length, 0);
    expect(chars).toBeLessThanOrEqual(store.HISTORY_BUDGET + 22 * sent);
  });

  test("a send from a long conversation carries only what fits and says so before the question", async () => {
    store.desks.value = [desk()];
    store.deskId.value = "d1";
    store.conversationId.value = C;
    store.items.value = many(10_000, 130);
    store.live.value = {};
    store.historyNotes.value = {};
    const answer = deferred<unknown>();
    const bridge = installBridge({ execute_llm_interaction: () => answer.promise, load_chat_message_items: [] });
    expect(await store.send("And now?")).toBe(true);
    const [args] = bridge.called("execute_llm_interaction");
    const history = args.conversationHistory as { content: string }[];
    expect(history.length).toBeLessThan(1000);
    expect(JSON.stringify(history).length).toBeLessThan(store.HISTORY_BUDGET * 1.3);
    // Once the question is stored, the note stands right before it.
    const list = [...store.items.value, item({ item_id: "q", sequence: 10_001, content: "And now?" })];
    const { list: shown, pending } = store.withHistoryNotes(list, store.historyNotes.value[C]);
    expect(pending).toEqual([]);
    const at = shown.findIndex((i) => i.item_id === "q");
    expect(shown[at - 1].item_type).toBe("system");
    expect(shown[at - 1].content).toMatch(/^Older messages were left out: only the latest 844 of 10,000 earlier messages went with this question/);
    answer.resolve({ conversationId: C, totalRounds: 1, totalToolsExecuted: 0, conversationComplete: true, toolSummary: [] });
    await flush();
  });
});

test("a notice goes with the user who signs out", async () => {
  installBridge({ logout: null });
  store.notice.value = { kind: "error", text: "Something failed" };
  await store.signOut();
  expect(store.notice.value).toBeNull();
  expect(store.live.value).toEqual({});
});

test("the composer grows with its text up to a limit", async () => {
  store.step.value = "done";
  store.desks.value = [desk()];
  store.deskId.value = "d1";
  store.conversationId.value = null;
  installBridge({});
  const heights: Record<string, number> = { short: 40, long: 800 };
  let current = "short";
  const proto = HTMLTextAreaElement.prototype;
  const original = Object.getOwnPropertyDescriptor(proto, "scrollHeight");
  Object.defineProperty(proto, "scrollHeight", { configurable: true, get: () => heights[current] });
  try {
    render(<App />);
    const area = screen.getByLabelText("Message") as HTMLTextAreaElement;
    fireEvent.input(area, { target: { value: "one line" } });
    expect(area.style.height).toBe("42px");
    current = "long";
    fireEvent.input(area, { target: { value: "many\n".repeat(60) } });
    expect(area.style.height).toBe("240px");
    expect(area.style.overflowY).toBe("auto");
  } finally {
    if (original) Object.defineProperty(proto, "scrollHeight", original);
    else delete (proto as unknown as Record<string, unknown>).scrollHeight;
  }
});

test("Escape stops the running answer, unless a dialog is open: then it closes the dialog", async () => {
  store.step.value = "done";
  store.desks.value = [desk()];
  store.deskId.value = "d1";
  store.conversationId.value = null;
  store.prompts.value = [];
  store.live.value = { [C]: { conversationId: C, status: "running", rounds: [], error: null, cancelling: false, userText: "hi" } };
  const bridge = installBridge({ cancel_llm_interaction: null });
  render(<App />);
  store.conversationId.value = C;
  await flush();
  fireEvent.click(document.querySelector<HTMLElement>(".composer-bar button[aria-expanded]")!);
  expect(screen.getByRole("dialog", { name: "Saved prompts" })).toBeTruthy();
  fireEvent.keyDown(document.body, { key: "Escape" });
  await flush();
  expect(screen.queryByRole("dialog", { name: "Saved prompts" })).toBeNull();
  expect(bridge.called("cancel_llm_interaction")).toEqual([]);
  fireEvent.keyDown(document.body, { key: "Escape" });
  await flush();
  expect(bridge.called("cancel_llm_interaction")).toEqual([{ conversationId: C }]);
});

describe("the items' order", () => {
  test.each([
    { what: "an ordered list is kept as it came", sequences: [1, 2, 2, 3], order: "abcd", kept: true },
    { what: "a reordered one is sorted, equal ones in their order", sequences: [3, 1, 2, 1], order: "bdca", kept: false },
    { what: "an empty one stays empty", sequences: [], order: "", kept: true },
  ])("$what", ({ sequences, order, kept }) => {
    const list = sequences.map((sequence, i) => item({ item_id: "abcd"[i], sequence }));
    const sorted = store.sortItems(list);
    expect(sorted.map((i) => i.item_id).join("")).toBe(order);
    expect(sorted === list).toBe(kept);
    // The answer itself is left as it came.
    expect(list.map((i) => i.item_id).join("")).toBe("abcd".slice(0, sequences.length));
  });
});

describe("a long conversation opened", () => {
  // A bridge whose list answer hands the newest items to `firstLook` (with the list's length), the
  // pieces before them to `piece` when told, and the whole list when told.
  type Reading = {
    firstLook?: (last: unknown[], count: number) => void;
    piece?: (items: unknown[], at: number) => void;
    near?: () => number;
    wanted?: () => boolean;
  };
  function piecedBridge(length = 6, answers: Record<string, unknown> = {}) {
    const whole = Array.from({ length }, (_, i) => item({ item_id: `i${i + 1}`, sequence: i + 1, content: `text ${i + 1}` }));
    const newest = whole.slice(-2);
    const calls: { options?: Reading; done: () => void; stop: () => void }[] = [];
    installBridge(answers);
    const scripted = window.__QUILLORA__!.invoke;
    window.__QUILLORA__ = {
      ...window.__QUILLORA__!,
      invoke(cmd, args, options?: Reading) {
        if (cmd !== "load_chat_message_items") return scripted(cmd, args);
        const rest = deferred<unknown>();
        calls.push({ options, done: () => rest.resolve(null), stop: () => rest.reject(READING_STOPPED) });
        return rest.promise.then(() => whole);
      },
    };
    const look = (n = 0) => calls[n].options?.firstLook?.(newest, whole.length);
    const piece = (from: number, to: number, n = 0) => calls[n].options?.piece?.(whole.slice(from, to), from);
    return { whole, newest, calls, look, piece };
  }
  const ids = () => store.items.value.map((i) => (store.isUnread(i) ? "_" : i.item_id)).join(" ");

  test("shows its newest items at once in a list as long as the whole one, each piece as it is read, then the whole list", async () => {
    const b = piecedBridge();
    const opening = store.openConversation(C);
    expect(store.itemsLoading.value).toBe(true);
    b.look();
    expect(ids()).toBe("_ _ _ _ i5 i6");
    expect(store.items.value[4]).toBe(b.newest[0]);
    expect(store.itemsLoading.value).toBe(false);
    // The pieces read in one go reach the screen together.
    const before = store.items.value;
    b.piece(0, 2);
    b.piece(2, 3);
    expect(store.items.value).toBe(before);
    await flush(1);
    expect(ids()).toBe("i1 i2 i3 _ i5 i6");
    b.calls[0].done();
    await opening;
    expect(store.items.value).toBe(b.whole);
    expect(store.items.value[4]).toBe(b.newest[0]);
  });

  test("a piece read once the list on screen is another one is not shown", async () => {
    const b = piecedBridge();
    const opening = store.openConversation(C);
    b.look();
    // A reload put the whole list on screen meanwhile.
    const reloaded = b.whole.slice();
    store.items.value = reloaded;
    b.piece(0, 2);
    await flush(1);
    expect(store.items.value).toBe(reloaded);
    b.calls[0].done();
    await opening;
  });

  test("a reload of the conversation on screen keeps its list until the whole list is read", async () => {
    const b = piecedBridge();
    store.conversationId.value = C;
    store.items.value = b.whole.slice(0, 4);
    const reload = store.loadItems(C);
    expect(b.calls[0].options).toBeUndefined();
    b.calls[0].done();
    await reload;
    expect(store.items.value).toBe(b.whole);
  });

  test("the list has its whole height at the first look, and a scroll to its start asks for the start first", async () => {
    const conversation = { id: C, title: "Long", deskId: "d1", createdAt: "", messageCount: 3000 };
    const b = piecedBridge(3000, {
      get_desks: [desk()],
      get_conversations_for_desk: [conversation],
      get_prompts_for_desk: [],
      list_output_styles: [],
      log_desk_switch: null,
      mcp_auto_connect_desk_servers: [],
      mcp_list_servers: [],
      mcp_get_all_server_statuses: {},
    });
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
    Object.defineProperty(Element.prototype, "clientHeight", { configurable: true, get: () => 800 });
    onTestFinished(() => Object.defineProperty(Element.prototype, "clientHeight", height));
    store.step.value = "done";
    store.desks.value = [desk()];
    store.deskId.value = "d1";
    store.conversations.value = [conversation];
    const { container } = render(<App />);
    const opening = store.openConversation(C);
    b.look();
    await flush(2);
    // 3,000 rows at the estimated 96 px, the newest two in view and the others held by placeholders.
    const space = container.querySelector<HTMLElement>(".vspace")!;
    expect(space.style.height).toBe(`${3000 * 96}px`);
    await waitFor(() => expect(container.querySelector("[data-row=i3000]")?.textContent).toContain("text 3000"), { timeout: HANG_GUARD });
    expect(container.querySelector('[data-placeholder="2997"] .unread-row')).not.toBeNull();
    expect(b.calls[0].options!.near!()).toBeGreaterThan(2990);
    // The user scrolls to the top: the place asked for is the start.
    // The view's scroll position as a browser keeps it: the list was scrolled to its end.
    const list = container.querySelector<HTMLElement>(".vlist")!;
    let at = 3000 * 96 - 800;
    Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => 3000 * 96 });
    Object.defineProperty(list, "scrollTop", { configurable: true, get: () => at, set: (v: number) => (at = Math.min(v, 3000 * 96 - 800)) });
    fireEvent.scroll(list);
    await flush(2);
    list.scrollTop = 0;
    fireEvent.scroll(list);
    await flush(2);
    expect(b.calls[0].options!.near!()).toBeLessThan(20);
    expect(container.querySelector('[data-placeholder="0"] .unread-row')).not.toBeNull();
    b.piece(0, 1000);
    await waitFor(() => expect(container.querySelector("[data-row=i1]")?.textContent).toContain("text 1"), { timeout: HANG_GUARD });
    b.calls[0].done();
    await opening;
  }, 2 * HANG_GUARD);

  test.each([
    ["a question sent", (b: ReturnType<typeof piecedBridge>) => store.send("And next?"), "And next?"],
    ["a Retry of the unanswered question at its end", () => store.retry(), "text 5"],
  ])("%s while only part of the list is shown goes with the whole history", async (_, act, question) => {
    const b = piecedBridge();
    // The conversation ends with a question that got an empty answer.
    b.whole[5] = item({ item_id: "i6", sequence: 6, item_type: "assistant", content: "" });
    b.newest[1] = b.whole[5];
    b.whole[4] = item({ item_id: "i5", sequence: 5, content: "text 5" });
    b.newest[0] = b.whole[4];
    const sent = deferred<unknown>();
    const scripted = window.__QUILLORA__!.invoke;
    const asked: Record<string, unknown>[] = [];
    window.__QUILLORA__ = {
      ...window.__QUILLORA__!,
      invoke(cmd, args, options) {
        if (cmd !== "execute_llm_interaction") return scripted(cmd, args, options);
        asked.push(args ?? {});
        return sent.promise;
      },
    };
    store.deskId.value = "d1";
    store.live.value = {};
    store.outputStyles.value = [];
    const opening = store.openConversation(C);
    b.look();
    const sending = act(b);
    await flush();
    expect(asked).toEqual([]);
    b.calls[0].done();
    await opening;
    await flush();
    expect(asked).toHaveLength(1);
    expect(asked[0].content).toBe(question);
    const history = asked[0].conversationHistory as { content: string }[];
    const earlier = question === "text 5" ? b.whole.slice(0, 4) : b.whole.slice(0, 5);
    expect(history.map((m) => m.content.replace(/^\[[^\]]*\] - /, ""))).toEqual(earlier.map((i) => i.content));
    sent.resolve({ conversationId: C, totalRounds: 1, totalToolsExecuted: 0, conversationComplete: true, toolSummary: [] });
    await sending;
  });

  test.each([
    ["for another one", [C + 1]],
    ["and opened again", [C + 1, C]],
  ])("a conversation left %s while its pieces are read: the rest is not wanted, and its stopped reading shows nothing", async (_, next) => {
    const b = piecedBridge();
    store.notice.value = null;
    const opening = store.openConversation(C);
    b.look(0);
    const wanted = () => b.calls[0].options!.wanted!();
    expect(wanted()).toBe(true);
    const others = next.map((id) => store.openConversation(id));
    const last = b.calls.length - 1;
    if (next.at(-1) === C) {
      // Opened again: the first reading goes on until the new one has its first look.
      expect(wanted()).toBe(true);
      b.look(last);
      expect(b.calls[last].options!.wanted!()).toBe(true);
    }
    expect(wanted()).toBe(false);
    const shown = store.items.value;
    b.calls[0].stop();
    await opening;
    expect(store.notice.value).toBeNull();
    expect(store.items.value).toBe(shown);
    // Whatever is open next is read to its end and shown.
    for (let n = 1; n < b.calls.length; n++) b.calls[n].done();
    await Promise.all(others);
    expect(store.conversationId.value).toBe(next.at(-1));
    expect(store.items.value).toBe(b.whole);
    expect(store.itemsLoading.value).toBe(false);
  });

  test("the newest items of a conversation left meanwhile are not shown", async () => {
    const b = piecedBridge();
    const opening = store.openConversation(C);
    const other = store.openConversation(C + 1);
    b.look(0);
    expect(store.conversationId.value).toBe(C + 1);
    expect(store.items.value).toEqual([]);
    expect(store.itemsLoading.value).toBe(true);
    b.calls[0].done();
    await opening;
    expect(store.items.value).toEqual([]);
    b.calls[1].done();
    await other;
    expect(store.items.value).toBe(b.whole);
  });
});

describe("a question that got no answer", () => {
  const overloaded = 'API request failed: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}';
  const question = item({ item_id: "q2", sequence: 3, content: "And the moon?", file_resource_ids: '["r1","r2"]' });
  const earlier = [item({ item_id: "q1", sequence: 1, content: "Hello?" }), item({ item_id: "a1", sequence: 2, item_type: "assistant", content: "Hi." })];

  beforeEach(() => {
    store.step.value = "done";
    store.user.value = { id: 1, email: "ada@example.com", name: "Ada", displayName: null, avatarUrl: null, onboardingCompleted: true };
    store.desks.value = [desk()];
    store.deskId.value = "d1";
    store.conversationId.value = null;
    store.items.value = [];
    store.live.value = {};
    store.historyNotes.value = {};
    store.outputStyles.value = [];
  });

  // The conversation on screen ends with `ending`; a Retry sends the same question again.
  test.each([
    ["an error stored after it", item({ item_id: "e", sequence: 4, item_type: "system", level: "error", content: overloaded }), "The provider is overloaded right now"],
    ["an empty answer", item({ item_id: "e", sequence: 4, item_type: "assistant", content: "" }), "The model sent an empty answer."],
  ])("ending with %s, is sent again as it was, with its files, in the same conversation", async (_, ending, words) => {
    const sent = deferred<unknown>();
    const reread = deferred<unknown>();
    let reads = 0;
    const bridge = installBridge({
      get_desks: [desk()],
      get_conversations_for_desk: [{ id: C, title: "Moon", deskId: "d1", createdAt: "", messageCount: 4 }],
      get_prompts_for_desk: [],
      load_chat_message_items: () => (reads++ === 0 ? [...earlier, question, ending] : reread.promise),
      list_output_styles: [],
      log_desk_switch: null,
      mcp_auto_connect_desk_servers: [],
      mcp_list_servers: [],
      mcp_get_all_server_statuses: {},
      execute_llm_interaction: () => sent.promise,
    });
    const { container } = render(<App />);
    await store.openConversation(C);
    await flush(10);
    await waitFor(() => expect(container.querySelector(".msg-system.level-error .error-summary")?.textContent).toContain(words), { timeout: HANG_GUARD });
    const buttons = container.querySelectorAll<HTMLButtonElement>("button.retry");
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]);
    await flush(5);
    const [args] = bridge.called("execute_llm_interaction");
    expect(args).toMatchObject({ content: "And the moon?", fileResourceIds: ["r1", "r2"], conversationId: C, deskId: "d1" });
    // The earlier turns go as history; the unanswered question only once, as the new turn.
    const history = args.conversationHistory as { content: string }[];
    expect(history.map((m) => m.content.replace(/^\[[^\]]*\] - /, ""))).toEqual(["Hello?", "Hi."]);
    expect(container.querySelector<HTMLButtonElement>("button.retry")?.disabled ?? true).toBe(true);
    sent.resolve({ conversationId: C, totalRounds: 1, totalToolsExecuted: 0, conversationComplete: true, toolSummary: [] });
    await flush(5);
    // The turn has ended and the list is being read again: the unanswered end shown above it is no
    // longer the conversation's end, and offers no Retry meanwhile.
    expect(store.live.value[C]?.status).toBe("complete");
    expect(container.querySelector("button.retry")).toBeNull();
    // The question stays on screen meanwhile: the list read before the turn does not hold it yet.
    expect(container.querySelector(".live .msg-user")?.textContent).toBe("And the moon?");
    const answered = [...earlier, question, ending, item({ item_id: "q3", sequence: 5, content: "And the moon?" }),
      item({ item_id: "a3", sequence: 6, item_type: "assistant", content: "Rock." })];
    reread.resolve(answered);
    await flush(5);
    expect(store.live.value[C]).toBeUndefined();
    expect(container.querySelector("button.retry")).toBeNull();
    expect(container.querySelector(".live")).toBeNull();
  }, 2 * HANG_GUARD);

  test("an empty answer earlier in the conversation is said so, without a Retry; one before a tool call is no answer at all", async () => {
    installBridge({
      get_desks: [desk()],
      get_conversations_for_desk: [{ id: C, title: "Moon", deskId: "d1", createdAt: "", messageCount: 6 }],
      get_prompts_for_desk: [],
      load_chat_message_items: [
        item({ item_id: "q1", sequence: 1, content: "Hello?" }),
        item({ item_id: "a1", sequence: 2, item_type: "assistant", content: "" }),
        item({ item_id: "q2", sequence: 3, content: "Anyone?" }),
        item({ item_id: "a2", sequence: 4, item_type: "assistant", content: "" }),
        item({ item_id: "t2", sequence: 5, item_type: "tool_execution", tool_name: "look", execution_time_ms: 1 }),
        item({ item_id: "a3", sequence: 6, item_type: "assistant", content: "Here." }),
      ],
      list_output_styles: [],
      log_desk_switch: null,
      mcp_auto_connect_desk_servers: [],
      mcp_list_servers: [],
      mcp_get_all_server_statuses: {},
    });
    const { container } = render(<App />);
    await store.openConversation(C);
    await waitFor(() => expect(container.querySelector("[data-row=a3]")?.textContent?.trim()).toBe("Here."), { timeout: HANG_GUARD });
    expect(container.querySelector("[data-row=a1]")?.textContent).toBe("The model sent an empty answer.");
    expect(container.querySelector("[data-row=a2] .error")).toBeNull();
    expect(container.querySelector("button.retry")).toBeNull();
  }, 2 * HANG_GUARD);

  test("that failed just now is sent again from the live error, with the files it went with", async () => {
    let calls = 0;
    const bridge = installBridge({
      load_chat_message_items: [...earlier],
      execute_llm_interaction: () => {
        calls++;
        throw new Error(`Interaction failed: ${overloaded}`);
      },
    });
    store.conversationId.value = C;
    store.items.value = [...earlier];
    store.attachments.value = [{ resource: { id: "r9", path: "/tmp/a.txt", name: "a.txt", mime_type: "text/plain" }, origin: "user", included: true }];
    const { container } = render(<App />);
    expect(await store.send("Once more?")).toBe(true);
    await flush(10);
    expect(store.live.value[C]?.status).toBe("error");
    expect(container.querySelector(".live .error-summary")?.textContent).toContain("The provider is overloaded right now");
    fireEvent.click(container.querySelector<HTMLButtonElement>(".live button.retry")!);
    await flush(10);
    expect(calls).toBe(2);
    const [first, second] = bridge.called("execute_llm_interaction");
    expect(second).toMatchObject({ content: "Once more?", fileResourceIds: ["r9"], conversationId: C });
    expect(second.conversationHistory).toEqual(first.conversationHistory);
  });
});

test("a link whose text shows another address asks before it opens, and opens only when told", async () => {
  store.step.value = "loading";
  installBridge({});
  render(<App />);
  const { container } = render(
    <ItemView item={item({ item_type: "assistant", content: "See [bank.example](https://evil.example/login) or [the docs](https://docs.example/)." })} />,
  );
  // What reaches the system's opener: a click on a link that is let through.
  const opened: string[] = [];
  const record = (e: MouseEvent) => {
    const a = (e.target as Element).closest("a");
    if (a && !e.defaultPrevented) opened.push(a.href);
    e.preventDefault();
  };
  document.addEventListener("click", record);
  try {
    const [misleading, plain] = container.querySelectorAll("a");
    fireEvent.click(plain);
    expect(opened).toEqual(["https://docs.example/"]);
    expect(screen.queryByRole("alertdialog")).toBeNull();

    fireEvent.click(misleading);
    await flush();
    expect(opened).toHaveLength(1);
    const question = screen.getByRole("alertdialog");
    expect(question.textContent).toContain("The link reads bank.example, but it opens https://evil.example/login.");
    expect(document.activeElement?.id).toBe("link-stay");
    fireEvent.click(screen.getByText("Don't open"));
    await flush();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(opened).toHaveLength(1);

    fireEvent.click(misleading);
    await flush();
    fireEvent.click(screen.getByText("Open it"));
    await flush();
    expect(opened).toEqual(["https://docs.example/", "https://evil.example/login"]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  } finally {
    document.removeEventListener("click", record);
  }
});

test("direction controls in a tool's arguments and result show as marks, and in a question stay in their line", () => {
  const RLO = "\u202E";
  const { container } = render(
    <>
      <ItemView item={item({ item_id: "t", item_type: "tool_execution", tool_name: "write_file", parameters: JSON.stringify({ path: `a${RLO}txt.exe` }), result: JSON.stringify({ ok: `done${RLO}` }), execution_time_ms: 2 })} />
      <ItemView item={item({ item_id: "u", content: `first${RLO} line\nsecond line` })} />
    </>,
  );
  fireEvent.click(container.querySelector(".tool-head")!);
  const marks = [...container.querySelectorAll<HTMLElement>(".tool-pre .bidi-mark")];
  expect(marks.map((m) => m.dataset.bidi)).toEqual(["U+202E", "U+202E"]);
  expect(container.querySelector(".tool-pre")!.textContent).toContain(`a${RLO}txt.exe`);
  expect([...container.querySelectorAll(".bubble .bidi-run")].map((r) => r.textContent)).toEqual([`first${RLO} line`]);
  expect(container.querySelector(".bubble")!.textContent).toBe(`first${RLO} line\nsecond line`);
});

test.each([
  ["one file", '["n1"]', "Attached: notes.md"],
  ["files, one no longer known", '["n1","gone"]', "2 files attached: notes.md, a file no longer on this computer"],
  ["many files", '["n1","n2","n3","n4","n5"]', "5 files attached: notes.md, plan.pdf, r3.txt and 2 more"],
])("a question sent with %s names them", async (_, ids, shown) => {
  const names: Record<string, string> = { n1: "notes.md", n2: "plan.pdf", n3: "r3.txt", n4: "r4.txt", n5: "r5.txt" };
  installBridge({
    get_resource: (a: Record<string, unknown>) => {
      const name = names[a.resourceId as string];
      if (!name) throw new Error("Resource not found");
      return { id: a.resourceId, path: `/home/ada/${name}`, name, mime_type: null };
    },
  });
  const { container } = render(<ItemView item={item({ item_id: `u${ids}`, content: "Look at these", file_resource_ids: ids })} />);
  await waitFor(() => expect(container.querySelector(".msg-meta")?.textContent).toBe(shown), { timeout: HANG_GUARD });
}, 2 * HANG_GUARD);

// Work put off until the page has drawn (the conversation's code, fetched once the main view is
// up): it runs once, after the frame's own work, or after a while where no frame is drawn (a page
// kept hidden).
describe("work after the next frame", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "performance"] }));
  afterEach(() => vi.useRealTimers());

  test("runs once the frame's callbacks are done, not within them, and only once", () => {
    const ran: string[] = [];
    afterNextFrame(() => ran.push("task"));
    requestAnimationFrame(() => ran.push("frame"));
    vi.advanceTimersByTime(17);
    expect(ran).toEqual(["frame", "task"]);
    vi.advanceTimersByTime(1000);
    expect(ran).toEqual(["frame", "task"]);
  });

  test("runs after half a second where no frame comes, and not again when one does", () => {
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    onTestFinished(() => raf.mockRestore());
    const task = vi.fn();
    afterNextFrame(task);
    vi.advanceTimersByTime(499);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(task).toHaveBeenCalledTimes(1);
    const frame = raf.mock.calls[0][0];
    frame(0);
    vi.runAllTimers();
    expect(task).toHaveBeenCalledTimes(1);
  });
});
