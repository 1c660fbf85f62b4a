// The conversation list and the items on screen follow "conversation-updated" from what the event
// carries; they are read again only when the event cannot tell what changed.
import { beforeEach, describe, expect, test } from "vitest";
import type { Conversation } from "../src/commands.ts";
import * as store from "../src/store.ts";
import { deferred, flush, installBridge } from "./support/bridge.ts";
import { item } from "./support/fixtures.ts";

const conv = (id: number, title: string, messageCount: number): Conversation => ({
  id,
  title,
  deskId: "d1",
  createdAt: "2025-06-01T12:00:00Z",
  messageCount,
});
// Newest first, as the native side orders them.
const list = () => [conv(3, "Third", 2), conv(2, "Second", 5), conv(1, "First", 1)];
const shape = (l: Conversation[] | null) => l?.map((c) => `${c.id}:${c.title}:${c.messageCount}`) ?? null;

describe("an update applied to the conversation list", () => {
  test("a rename in place, stored items to the top, and a read again where the event cannot say", () => {
    const cases: [string, store.ConversationUpdate | null, string[] | null][] = [
      ["renamed", { conversationId: 2, title: "Renamed", messageCount: 5 }, ["3:Third:2", "2:Renamed:5", "1:First:1"]],
      ["items stored", { conversationId: 1, title: "First", messageCount: 3 }, ["1:First:3", "3:Third:2", "2:Second:5"]],
      ["stored in the newest", { conversationId: 3, title: "Third", messageCount: 4 }, ["3:Third:4", "2:Second:5", "1:First:1"]],
      ["titled as it is stored", { conversationId: 2, title: "Titled", messageCount: 6 }, ["2:Titled:6", "3:Third:2", "1:First:1"]],
      ["nothing new", { conversationId: 2, title: "Second", messageCount: 5 }, ["3:Third:2", "2:Second:5", "1:First:1"]],
      ["not in the list", { conversationId: 9, title: "Elsewhere", messageCount: 1 }, null],
      ["no count", { conversationId: 2, title: "Second" }, null],
      ["no title", { conversationId: 2, messageCount: 6 }, null],
      ["no payload", null, null],
    ];
    for (const [name, update, want] of cases) expect(shape(store.applyConversationUpdate(list(), update)), name).toEqual(want);
  });

  test("keeps the list itself when nothing changed, and the other conversations' records", () => {
    const before = list();
    expect(store.applyConversationUpdate(before, { conversationId: 2, title: "Second", messageCount: 5 })).toBe(before);
    const after = store.applyConversationUpdate(before, { conversationId: 1, title: "First", messageCount: 2 })!;
    expect(after[1]).toBe(before[0]);
    expect(after[2]).toBe(before[1]);
  });
});

describe("the page hearing conversation-updated", () => {
  const C = 2;
  const onScreen = [item({ item_id: "a", conversation_id: C, sequence: 1 }), item({ item_id: "b", conversation_id: C, sequence: 2 })];
  // The conversation on screen holds the two items it counts.
  const shown = () => [conv(3, "Third", 2), conv(C, "Second", 2), conv(1, "First", 1)];
  let bridge: ReturnType<typeof installBridge>;

  beforeEach(async () => {
    bridge = installBridge({
      get_conversations_for_desk: [conv(9, "New elsewhere", 1), ...shown()],
      load_chat_message_items: [...onScreen, item({ item_id: "c", conversation_id: C, sequence: 3 })],
    });
    store.deskId.value = "d1";
    store.conversations.value = shown();
    store.conversationId.value = C;
    store.items.value = onScreen;
    store.live.value = {};
    await store.listenToNative();
  });

  test("follows each kind of event without reading anything again, and the list is right after each", async () => {
    const steps: [store.ConversationUpdate, string[]][] = [
      [{ conversationId: C, title: "Renamed", messageCount: 2 }, ["3:Third:2", "2:Renamed:2", "1:First:1"]],
      [{ conversationId: 1, title: "First", messageCount: 2 }, ["1:First:2", "3:Third:2", "2:Renamed:2"]],
      [{ conversationId: 3, title: "A title", messageCount: 2 }, ["1:First:2", "3:A title:2", "2:Renamed:2"]],
    ];
    for (const [update, want] of steps) {
      bridge.emit("conversation-updated", update);
      await flush();
      expect(shape(store.conversations.value), JSON.stringify(update)).toEqual(want);
    }
    expect(bridge.called("get_conversations_for_desk")).toEqual([]);
    expect(bridge.called("load_chat_message_items")).toEqual([]);
    expect(store.items.value).toBe(onScreen);
  });

  test("a conversation the list lacks has the list read again", async () => {
    bridge.emit("conversation-updated", { conversationId: 9, title: "New elsewhere", messageCount: 1 });
    await flush();
    expect(bridge.called("get_conversations_for_desk")).toEqual([{ deskId: "d1" }]);
    expect(shape(store.conversations.value)).toEqual(["9:New elsewhere:1", "3:Third:2", "2:Second:2", "1:First:1"]);
    expect(bridge.called("load_chat_message_items")).toEqual([]);
  });

  test("the conversation on screen with a renamed title keeps its items; one with items it lacks reads them", async () => {
    bridge.emit("conversation-updated", { conversationId: C, title: "Renamed", messageCount: 2 });
    await flush();
    expect(bridge.called("load_chat_message_items")).toEqual([]);
    bridge.emit("conversation-updated", { conversationId: C, title: "Renamed", messageCount: 3 });
    await flush();
    expect(bridge.called("load_chat_message_items")).toEqual([{ conversationId: C }]);
    expect(store.items.value.map((i) => i.item_id)).toEqual(["a", "b", "c"]);
    expect(shape(store.conversations.value)).toEqual(["2:Renamed:3", "3:Third:2", "1:First:1"]);
  });
});

test("a first turn's items are read once when it ends, and its new title reads nothing again", async () => {
  const C = 4;
  const answer = deferred<unknown>();
  const title = deferred<unknown>();
  const stored = [
    item({ item_id: "u", conversation_id: C, sequence: 1, content: "hello" }),
    item({ item_id: "a", conversation_id: C, sequence: 2, item_type: "assistant", content: "Hi." }),
  ];
  const bridge = installBridge({
    execute_llm_interaction: () => answer.promise,
    execute_magic_operation: () => title.promise,
    load_chat_message_items: stored,
    get_conversations_for_desk: [conv(C, "Title", 2)],
  });
  bridge.answer("update_conversation_title", (args: Record<string, unknown>) => {
    bridge.emit("conversation-updated", { conversationId: args.id, title: args.title, messageCount: 2 });
    return null;
  });
  store.deskId.value = "d1";
  store.conversations.value = [conv(C, "New conversation", 0)];
  store.conversationId.value = C;
  store.items.value = [];
  store.live.value = {};
  store.outputStyles.value = [];
  await store.listenToNative();
  expect(await store.send("hello")).toBe(true);
  bridge.emit("conversation-updated", { conversationId: C, title: "New conversation", messageCount: 1 });
  bridge.emit("llm-content-received", { conversationId: C, content: "Hi.", interactionRound: 1, isFinal: true, thoughts: null });
  bridge.emit("conversation-updated", { conversationId: C, title: "New conversation", messageCount: 2 });
  bridge.emit("interaction-complete", { conversationId: C, totalRounds: 1, totalToolsExecuted: 0, conversationComplete: true, toolSummary: [] });
  answer.resolve({ conversationId: C, totalRounds: 1, totalToolsExecuted: 0, conversationComplete: true, toolSummary: [] });
  await flush();
  expect(store.items.value).toBe(stored);
  title.resolve("Title");
  await flush();
  expect(bridge.called("update_conversation_title")).toEqual([{ id: C, title: "Title" }]);
  expect(bridge.called("load_chat_message_items")).toEqual([{ conversationId: C }]);
  expect(shape(store.conversations.value)).toEqual(["4:Title:2"]);
});
