// The page's half of the bridge over a stand-in for the web process's native object: the call
// messages it posts, how answers, long lists in pieces and events reach the page, the global it
// defines; the built script as the web process runs it; and its names held to the native side's.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installBridge, type NativeBridge, type PageBridge } from "../src/bridge/pageBridge.ts";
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

function install() {
  const { native, posted } = fakeNative();
  const page: Record<string, unknown> = {};
  installBridge(native, page);
  return { native, posted, page, bridge: page.__QUILLORA__ as PageBridge };
}

// Lets the bridge's queued tasks and promise callbacks run.
const settle = () => new Promise((r) => setTimeout(r, 0));
async function settleAll(times = 20) {
  for (let i = 0; i < times; i++) await settle();
}

// An answer in pieces as the web process makes it: the newest items, then the earlier pieces.
function inPieces(newest: unknown, pieces: unknown[]) {
  return { ok: true, newest: () => newest, next: () => (pieces.length ? pieces.shift() : null) };
}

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
  test("the newest items come first, the whole list after every piece has been read", async () => {
    const { posted, bridge } = install();
    const looks: unknown[][] = [];
    const all = bridge.invoke("load_chat_message_items", { conversationId: 3 }, { firstLook: (l) => looks.push(l) });
    expect(posted[0].inPieces).toBe(true);
    const newest = [{ n: 5 }, { n: 6 }];
    posted[0].reply(inPieces(newest, [[{ n: 1 }, { n: 2 }], [{ n: 3 }, { n: 4 }]]));
    expect(looks).toEqual([newest]);
    const list = (await all) as unknown[];
    expect(list.map((i) => (i as { n: number }).n)).toEqual([1, 2, 3, 4, 5, 6]);
    expect(list[4]).toBe(newest[0]);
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
    const pieces = inPieces([1], []);
    posted[1].reply(pieces);
    await expect(plain).resolves.toBeUndefined();
  });

  test("pieces that cannot be read reject the call; a failing first look does not", async () => {
    const { posted, bridge } = install();
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const unreadable = bridge.invoke("x", {}, { firstLook: () => {} });
    posted[0].reply(inPieces(undefined, []));
    await expect(unreadable).rejects.toBe("the answer could not be read");

    const broken = bridge.invoke("x", {}, { firstLook: () => {} });
    posted[1].reply(inPieces([3], [[1], undefined]));
    await expect(broken).rejects.toBe("the answer could not be read");

    const looking = bridge.invoke("x", {}, {
      firstLook: () => {
        throw new Error("look failed");
      },
    });
    posted[2].reply(inPieces([2], [[1]]));
    await expect(looking).resolves.toEqual([1, 2]);
    expect(errors).toHaveBeenCalledTimes(1);
  });

  test("each piece is read in a task of its own", async () => {
    const { posted, bridge } = install();
    const read: number[] = [];
    const pieces = [[1], [2], [3]];
    const all = bridge.invoke("x", {}, { firstLook: () => {} });
    posted[0].reply({
      ok: true,
      newest: () => [4],
      next: () => {
        const p = pieces.shift() ?? null;
        if (p) read.push(p[0]);
        return p;
      },
    });
    await Promise.resolve();
    expect(read).toEqual([]);
    await expect(all).resolves.toEqual([1, 2, 3, 4]);
    expect(read).toEqual([1, 2, 3]);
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
