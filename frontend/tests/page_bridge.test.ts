// The page's half of the bridge over a stand-in for the web process's native object: the call
// messages it posts, how answers, long lists in pieces and events reach the page, the global it
// defines; the built script as the web process runs it; and its names held to the native side's.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, test, vi } from "vitest";
import { FRAME_WAIT_MS, installBridge, PIECE_ITEMS, READ_SLICE_MS, READING_STOPPED, type NativeBridge, type PageBridge } from "../src/bridge/pageBridge.ts";
import { wire } from "../src/bridge/wire.ts";

interface Posted {
  message: Record<string, unknown>;
  reply: (answer: unknown) => void;
  inPieces: boolean;
}

// A native object that records each posted call; the test answers through `reply`.
function fakeNative() {
  const posted: Posted[] = [];
  const native: NativeBridge = {
    post(message, reply, inPieces) {
      posted.push({ message: JSON.parse(message), reply, inPieces });
    },
  };
  return { native, posted };
}

// The bridge over a fake native object, drawing a frame only when the test says so.
function install() {
  const { native, posted } = fakeNative();
  const page: Record<string, unknown> = {};
  const frames: (() => void)[] = [];
  installBridge(native, page, (f) => void frames.push(f));
  // Draws one frame: what waited for it runs, and then the tasks it queued.
  const drawFrame = async () => {
    for (const f of frames.splice(0)) f();
    await settleAll();
  };
  return { native, posted, page, bridge: page.__QUILLORA__ as PageBridge, frames, drawFrame };
}

// Lets the bridge's queued tasks and promise callbacks run.
const settle = () => new Promise((r) => setTimeout(r, 0));
async function settleAll(times = 20) {
  for (let i = 0; i < times; i++) await settle();
}

// A long list answered in pieces as the web process answers it: its length, its last `last` items,
// and any part of it asked for (each one recorded).
function inPieces(list: unknown[], last: number) {
  const reads: [number, number][] = [];
  const answer = {
    ok: true,
    count: list.length,
    newest: () => list.slice(-last),
    read: (from: number, to: number) => {
      reads.push([from, to]);
      return list.slice(from, to);
    },
  };
  return { answer, reads };
}
// The answer with each read doing `meanwhile` first (moving the page's clock on, say).
function readsDoing(answer: ReturnType<typeof inPieces>["answer"], meanwhile: () => void) {
  return {
    ...answer,
    read: (from: number, to: number) => {
      meanwhile();
      return answer.read(from, to);
    },
  };
}
const numbers = (n: number) => Array.from({ length: n }, (_, i) => ({ n: i }));

// The page's folder (frontend/).
const frontend = join(dirname(fileURLToPath(import.meta.url)), "..");

afterEach(() => vi.restoreAllMocks());

describe("calls", () => {
  test("each call posts one message with its own number, and its answer settles the call", async () => {
    const { posted, bridge } = install();
    const first = bridge.invoke("get_desks");
    const second = bridge.invoke("delete_desk", { deskId: "d1" });
    expect(posted.map((p) => p.message)).toEqual([
      { id: 1, cmd: "get_desks", args: {} },
      { id: 2, cmd: "delete_desk", args: { deskId: "d1" } },
    ]);
    expect(posted.map((p) => p.inPieces)).toEqual([false, false]);
    posted[1].reply({ id: 2, ok: false, value: "no such desk" });
    posted[0].reply({ id: 1, ok: true, value: [{ id: "d1" }] });
    await expect(first).resolves.toEqual([{ id: "d1" }]);
    await expect(second).rejects.toBe("no such desk");
  });

  test("the message's text keeps its members in order, and a name that is no text is made one", () => {
    const { native, bridge } = install();
    const texts: string[] = [];
    native.post = (message) => void texts.push(message);
    void bridge.invoke(7 as unknown as string, null);
    expect(texts).toEqual(['{"id":1,"cmd":"7","args":null}']);
  });

  test("arguments that cannot be written as JSON reject the call and post nothing", async () => {
    const { posted, bridge } = install();
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    await expect(bridge.invoke("x", loop)).rejects.toMatch(/TypeError/);
    await expect(bridge.invoke("x", { n: 1n })).rejects.toMatch(/BigInt/);
    expect(posted).toEqual([]);
  });

  test("a reply that is no object leaves the call waiting", async () => {
    const { posted, bridge } = install();
    let settled = false;
    bridge.invoke("x").then(
      () => (settled = true),
      () => (settled = true),
    );
    for (const nothing of [null, undefined, "text", 5]) posted[0].reply(nothing);
    await settleAll();
    expect(settled).toBe(false);
    posted[0].reply({ id: 1, ok: true, value: null });
    await settleAll();
    expect(settled).toBe(true);
  });
});

describe("long lists in pieces", () => {
  test("the newest items and the list's length come first, the whole list once every piece has been read", async () => {
    const { posted, bridge, drawFrame } = install();
    const looks: [unknown[], number][] = [];
    const read: [number, number][] = [];
    const list = numbers(2 * PIECE_ITEMS + 150);
    let done = false;
    const all = bridge.invoke("load_chat_message_items", { conversationId: 3 }, {
      firstLook: (l, count) => looks.push([l, count]),
      piece: (items, at) => read.push([at, items.length]),
    });
    void all.then(() => (done = true));
    expect(posted[0].inPieces).toBe(true);
    const { answer } = inPieces(list, 100);
    posted[0].reply(answer);
    expect(looks).toHaveLength(1);
    expect(looks[0][0]).toEqual(list.slice(-100));
    expect(looks[0][1]).toBe(list.length);
    while (!done) await drawFrame();
    const whole = (await all) as unknown[];
    expect(whole).toEqual(list);
    expect(whole[list.length - 100]).toBe(looks[0][0][0]);
    // Every item before the newest ones in one piece each, none twice.
    expect(read.sort((a, b) => a[0] - b[0])).toEqual([
      [0, PIECE_ITEMS],
      [PIECE_ITEMS, PIECE_ITEMS],
      [2 * PIECE_ITEMS, 50],
    ]);
  });

  test("nothing more is read before the frame that can show the newest items has been drawn and shown, and each frame after takes its share", async () => {
    const { posted, bridge, frames, drawFrame } = install();
    // Each read takes the whole share of time the reading has after a frame.
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    const list = numbers(3 * PIECE_ITEMS + 100);
    const { answer, reads } = inPieces(list, 100);
    const looked = vi.fn();
    const all = bridge.invoke("x", {}, { firstLook: looked });
    posted[0].reply(readsDoing(answer, () => (clock += READ_SLICE_MS)));
    expect(looked).toHaveBeenCalledTimes(1);
    await settleAll();
    expect(reads).toEqual([]);
    // The frame that draws the newest items and the one that shows them read nothing; each one
    // after them reads its share.
    expect(frames).toHaveLength(1);
    await drawFrame();
    await drawFrame();
    expect(reads).toEqual([]);
    for (let n = 1; n <= 3; n++) {
      await drawFrame();
      expect(reads).toHaveLength(n);
    }
    await expect(all).resolves.toEqual(list);
    // Quick reads go on after one frame until the list is whole.
    clock = 0;
    const quick = inPieces(list, 100);
    const again = bridge.invoke("x", {}, { firstLook: () => {} });
    posted[1].reply(quick.answer);
    for (let i = 0; i < 3; i++) await drawFrame();
    expect(quick.reads).toHaveLength(3);
    await expect(again).resolves.toEqual(list);
  });

  test("the piece nearest to the place the page shows is read first", async () => {
    const { posted, bridge, drawFrame } = install();
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    const list = numbers(10 * PIECE_ITEMS + 100);
    const { answer, reads } = inPieces(list, 100);
    let shown = list.length - 1;
    const all = bridge.invoke("x", {}, { firstLook: () => {}, near: () => shown });
    posted[0].reply(readsDoing(answer, () => (clock += READ_SLICE_MS)));
    // At the end: the pieces before the newest items, back from them.
    for (let i = 0; i < 4; i++) await drawFrame();
    expect(reads).toEqual([
      [9 * PIECE_ITEMS, 10 * PIECE_ITEMS],
      [8 * PIECE_ITEMS, 9 * PIECE_ITEMS],
    ]);
    // Scrolled to the start: the first piece next, then on from it.
    shown = 3;
    await drawFrame();
    await drawFrame();
    expect(reads.slice(2)).toEqual([
      [0, PIECE_ITEMS],
      [PIECE_ITEMS, 2 * PIECE_ITEMS],
    ]);
    // In the middle: the piece that holds the place shown.
    shown = 5 * PIECE_ITEMS + 7;
    await drawFrame();
    expect(reads[4]).toEqual([5 * PIECE_ITEMS, 6 * PIECE_ITEMS]);
    while (reads.length < 10) await drawFrame();
    await expect(all).resolves.toEqual(list);
  });

  test("once the page no longer wants the rest, nothing more is read and the call rejects", async () => {
    const { posted, bridge, frames, drawFrame } = install();
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    const list = numbers(4 * PIECE_ITEMS + 100);
    const { answer, reads } = inPieces(list, 100);
    let wanted = true;
    const pieces = vi.fn();
    const all = bridge.invoke("x", {}, { firstLook: () => {}, piece: pieces, wanted: () => wanted });
    const stopped = expect(all).rejects.toBe(READING_STOPPED);
    posted[0].reply(readsDoing(answer, () => (clock += READ_SLICE_MS)));
    for (let i = 0; i < 3; i++) await drawFrame();
    expect(reads).toHaveLength(1);
    wanted = false;
    await drawFrame();
    await stopped;
    expect(reads).toHaveLength(1);
    expect(pieces).toHaveBeenCalledTimes(1);
    // No frame is asked for any more.
    expect(frames).toEqual([]);

    // Not wanted from the start: the newest items are given, nothing else is read.
    const again = inPieces(list, 100);
    const looked = vi.fn();
    const call = bridge.invoke("x", {}, { firstLook: looked, wanted: () => false });
    const refused = expect(call).rejects.toBe(READING_STOPPED);
    posted[1].reply(again.answer);
    for (let i = 0; i < 3; i++) await drawFrame();
    await refused;
    expect(looked).toHaveBeenCalledTimes(1);
    expect(again.reads).toEqual([]);
  });

  test("a call with a first look still takes a whole answer, and one without never reads pieces", async () => {
    const { posted, bridge } = install();
    const looked = vi.fn();
    const whole = bridge.invoke("x", {}, { firstLook: looked });
    posted[0].reply({ id: 1, ok: true, value: [1, 2] });
    await expect(whole).resolves.toEqual([1, 2]);
    expect(looked).not.toHaveBeenCalled();

    const plain = bridge.invoke("y");
    expect(posted[1].inPieces).toBe(false);
    const { answer, reads } = inPieces(numbers(200), 100);
    posted[1].reply(answer);
    await expect(plain).resolves.toBeUndefined();
    expect(reads).toEqual([]);
  });

  test("pieces that cannot be read reject the call; a page callback that fails does not", async () => {
    const { posted, bridge, drawFrame } = install();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const list = numbers(PIECE_ITEMS + 150);
    const unreadable = [
      { ...inPieces(list, 100).answer, newest: () => undefined },
      { ...inPieces(list, 100).answer, count: "many" },
      { ...inPieces(list, 100).answer, count: 50 },  // fewer than the newest items
      { ...inPieces(list, 100).answer, read: () => undefined },
      { ...inPieces(list, 100).answer, read: () => [1] },  // not the items asked for
    ];
    for (const answer of unreadable) {
      const call = bridge.invoke("x", {}, { firstLook: () => {} });
      const refused = expect(call).rejects.toBe("the answer could not be read");
      posted[posted.length - 1].reply(answer);
      for (let i = 0; i < 3; i++) await drawFrame();
      await refused;
    }

    const fail = () => {
      throw new Error("the page failed");
    };
    const looking = bridge.invoke("x", {}, { firstLook: fail, piece: fail, near: fail });
    posted[posted.length - 1].reply(inPieces(list, 100).answer);
    for (let i = 0; i < 4; i++) await drawFrame();
    await expect(looking).resolves.toEqual(list);
    expect(errors.mock.calls.length).toBeGreaterThanOrEqual(3);
  });

  // The bridge as the web process installs it, waiting for the page's own frames.
  function installShown() {
    const { native, posted } = fakeNative();
    const page: Record<string, unknown> = {};
    installBridge(native, page);
    return { posted, bridge: page.__QUILLORA__ as PageBridge };
  }

  test("a page not shown reads its list without waiting for frames", async () => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const frame = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    const { posted, bridge } = installShown();
    const list = numbers(PIECE_ITEMS + 150);
    const all = bridge.invoke("x", {}, { firstLook: () => {} });
    posted[0].reply(inPieces(list, 100).answer);
    await expect(all).resolves.toEqual(list);
    expect(frame).not.toHaveBeenCalled();
  });

  test("a frame that does not come is waited for a moment only, and one that comes late reads nothing twice", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((f) => frames.push(f));
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
    const { posted, bridge } = installShown();
    const list = numbers(3 * PIECE_ITEMS + 100);
    const { answer, reads } = inPieces(list, 100);
    void bridge.invoke("x", {}, { firstLook: () => {} });
    posted[0].reply(readsDoing(answer, () => (clock += READ_SLICE_MS)));
    // No frame comes: after three waits the first piece is read.
    await vi.waitFor(() => expect(reads).toHaveLength(1), { timeout: 20 * FRAME_WAIT_MS, interval: 20 });
    // The three frames waited for come at last: what waited for them has run already, and runs no
    // more; the frame the next piece waits for reads it.
    expect(frames).toHaveLength(4);
    for (const f of frames.splice(0, 3)) f(0);
    await settleAll();
    expect(reads).toHaveLength(1);
    frames.shift()!(0);
    await settleAll();
    expect(reads).toHaveLength(2);
  });
});

describe("events", () => {
  test("listeners are registered natively, receive their events, and stop", async () => {
    const { native, posted, bridge } = install();
    const seen: unknown[] = [];
    const listening = bridge.listen("conversation-updated", (e) => seen.push(e));
    expect(posted[0].message).toEqual({
      id: 1,
      cmd: "plugin:event|listen",
      args: { event: "conversation-updated", target: { kind: "Any" } },
    });
    posted[0].reply({ id: 1, ok: true, value: 41 });
    const stop = await listening;
    native.onevent!({ event: "conversation-updated", payload: { id: 3 } });
    native.onevent!({ event: "other", payload: 1 });
    for (const nothing of [null, "text"]) native.onevent!(nothing);
    expect(seen).toEqual([{ event: "conversation-updated", id: 41, payload: { id: 3 } }]);

    const stopped = stop();
    expect(posted[1].message).toEqual({ id: 2, cmd: "plugin:event|unlisten", args: { event: "conversation-updated", eventId: 41 } });
    native.onevent!({ event: "conversation-updated", payload: 2 });
    expect(seen).toHaveLength(1);
    posted[1].reply({ id: 2, ok: false, value: "gone" });
    await expect(stopped).resolves.toBeUndefined();
  });

  test("a listener that fails does not keep the event from the others", async () => {
    const { native, posted, bridge } = install();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: number[] = [];
    const a = bridge.listen("e", () => {
      throw new Error("listener failed");
    });
    const b = bridge.listen("e", (e) => seen.push(e.id));
    posted[0].reply({ id: 1, ok: true, value: 1 });
    posted[1].reply({ id: 2, ok: true, value: 2 });
    await Promise.all([a, b]);
    native.onevent!({ event: "e", payload: null });
    expect(seen).toEqual([2]);
    expect(errors).toHaveBeenCalledTimes(1);
  });

  test("once hears one event; emit sends the page's own", async () => {
    const { native, posted, bridge } = install();
    const seen: unknown[] = [];
    const once = bridge.once("e", (e) => seen.push(e.payload));
    posted[0].reply({ id: 1, ok: true, value: 9 });
    await once;
    native.onevent!({ event: "e", payload: "first" });
    native.onevent!({ event: "e", payload: "second" });
    expect(seen).toEqual(["first"]);
    expect(posted[1].message).toEqual({ id: 2, cmd: "plugin:event|unlisten", args: { event: "e", eventId: 9 } });

    void bridge.emit("hello");
    void bridge.emit("hello", { a: 1 });
    expect(posted.slice(2).map((p) => p.message.args)).toEqual([
      { event: "hello", payload: null },
      { event: "hello", payload: { a: 1 } },
    ]);
  });
});

describe("the page's global", () => {
  test("is frozen, cannot be replaced or deleted, and is defined once", () => {
    const { page, bridge } = install();
    expect(Object.isFrozen(bridge)).toBe(true);
    expect(Object.keys(bridge)).toEqual(["invoke", "listen", "once", "emit"]);
    const d = Object.getOwnPropertyDescriptor(page, "__QUILLORA__")!;
    expect([d.writable, d.configurable, d.enumerable]).toEqual([false, false, false]);
    expect(() => {
      "use strict";
      (page as { __QUILLORA__: unknown }).__QUILLORA__ = {};
    }).toThrow(TypeError);
    const second = fakeNative();
    installBridge(second.native, page);
    expect(page.__QUILLORA__).toBe(bridge);
    expect(second.native.onevent).toBeUndefined();
  });
});

describe("the built script", () => {
  test("evaluates to installBridge and leaves nothing else in the page's global scope", async () => {
    const { build } = await import("vite");
    const out = mkdtempSync(join(tmpdir(), "page-bridge-"));
    try {
      const config = (await import("../vite.bridge.config.ts")).default;
      await build({ ...config, root: frontend, configFile: false, logLevel: "silent", build: { ...config.build, outDir: out } });
      const script = readFileSync(join(out, "page_bridge.js"), "utf8");
      const before = new Set(Object.getOwnPropertyNames(globalThis));
      const install = (0, eval)(script) as typeof installBridge;
      expect(typeof install).toBe("function");
      expect(Object.getOwnPropertyNames(globalThis).filter((n) => !before.has(n))).toEqual([]);
      const { native, posted } = fakeNative();
      const page: Record<string, unknown> = {};
      install(native, page);
      void (page.__QUILLORA__ as PageBridge).invoke("get_environment");
      expect(posted[0].message).toEqual({ id: 1, cmd: "get_environment", args: {} });
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });
});

// The native side names the same in src/shell/page_channel.hpp, namespace `page`.
test("the page's names are the native side's", () => {
  const header = readFileSync(join(frontend, "..", "src", "shell", "page_channel.hpp"), "utf8");
  const block = /namespace page \{([\s\S]*?)\}  \/\/ namespace page/.exec(header);
  expect(block, "the header's namespace page").not.toBeNull();
  const native = Object.fromEntries(
    [...block![1].matchAll(/inline constexpr (?:const char\*|std::string_view) (\w+) = "([^"]*)";/g)].map((m) => [m[1], m[2]]),
  );
  expect(native).toEqual({ ...wire });
});
