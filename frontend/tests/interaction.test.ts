// The round-by-round view of an interaction, and cancellation, through the store against a
// scripted bridge.
import { beforeEach, describe, expect, test } from "vitest";
import { afterReload, applyEvent, startInteraction } from "../src/interaction.ts";
import * as store from "../src/store.ts";
import { deferred, flush, installBridge } from "./support/bridge.ts";

const C = 7;
const desk = { id: "d1", name: "Work", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "2025-01-01T00:00:00Z" };
const userItem = { item_id: "u1", conversation_id: C, item_type: "user", sequence: 1, round_number: null, content: "earlier", thoughts: null, tool_name: null, tool_use_id: null, execution_id: null, parameters: null, result: null, error: null, execution_time_ms: null, level: null, file_resource_ids: null, created_at: "2025-06-01T12:03:59Z" };

describe("the live view reducer", () => {
  test("rounds, thoughts and tools build up in order and other conversations are ignored", () => {
    const events: [string, Record<string, unknown>][] = [
      ["llm-thoughts-received", { conversationId: C, thoughts: "let me look", interactionRound: 1 }],
      ["llm-content-received", { conversationId: C, content: "Checking.", interactionRound: 1, isFinal: false, thoughts: null }],
      ["tool-execution-started", { conversationId: C, toolExecutionId: "x1", toolUseId: "t1", toolName: "read_file", parameters: { path: "/a" }, startedAt: 1 }],
      ["tool-execution-started", { conversationId: 99, toolExecutionId: "zz", toolUseId: "t9", toolName: "other", parameters: {}, startedAt: 1 }],
      ["tool-execution-completed", { conversationId: C, toolExecutionId: "x1", toolUseId: "t1", toolName: "read_file", success: true, resultData: { text: "hi" }, errorMessage: null, executionTimeMs: 12, completedAt: 2 }],
      ["llm-content-received", { conversationId: C, content: "Done: hi", interactionRound: 2, isFinal: true, thoughts: "easy" }],
      ["interaction-complete", { conversationId: C, totalRounds: 2, totalToolsExecuted: 1, conversationComplete: true, toolSummary: [] }],
      ["llm-content-received", { conversationId: C, content: "late", interactionRound: 3, isFinal: true, thoughts: null }],
    ];
    const s = events.reduce((acc, [n, p]) => applyEvent(acc, n, p), startInteraction(C));
    expect(s.status).toBe("complete");
    expect(s.rounds.map((r) => [r.round, r.content, r.thoughts, r.isFinal])).toEqual([
      [1, "Checking.", "let me look", false],
      [2, "Done: hi", "easy", true],
    ]);
    expect(s.rounds[0].tools).toEqual([
      { executionId: "x1", toolUseId: "t1", name: "read_file", parameters: { path: "/a" }, status: "success", result: { text: "hi" }, error: null, executionTimeMs: 12 },
    ]);
  });

  test.each([
    [true, null, "success"],
    [false, "Connection refused", "error"],
    [false, "Cancelled by user", "cancelled"],
  ])("a tool that ends with success %s and error %j shows as %s", (success, errorMessage, status) => {
    let s = applyEvent(startInteraction(C), "tool-execution-started", { conversationId: C, toolExecutionId: "x", toolName: "slow" });
    s = applyEvent(s, "tool-execution-completed", { conversationId: C, toolExecutionId: "x", success, resultData: null, errorMessage, executionTimeMs: 5 });
    expect(s.rounds[0].tools[0].status).toBe(status);
  });

  test.each([
    ["interaction-error", { conversationId: C, error: "API error 500", errorType: "api-error", interactionRound: 1, context: null }, "error", "cancelled"],
    ["interaction-cancelled", { conversationId: C, interactionRound: 1, cancelledTools: 1 }, "cancelled", "cancelled"],
  ])("%s ends the interaction and cuts off running tools", (name, payload, status, tool) => {
    let s = applyEvent(startInteraction(C), "tool-execution-started", { conversationId: C, toolExecutionId: "x", toolName: "slow" });
    s = applyEvent(s, name, payload);
    expect(s.status).toBe(status);
    if (status === "cancelled") expect(s.rounds[0].tools[0].status).toBe(tool);
    if (status === "error") expect(s.error).toBe("API error 500");
  });
});

describe("sending and stopping through the store", () => {
  beforeEach(() => {
    store.desks.value = [desk];
    store.deskId.value = "d1";
    store.conversationId.value = C;
    store.items.value = [userItem];
    store.live.value = {};
    store.attachments.value = [];
    store.outputStyles.value = [];
    store.outputStyle.value = null;
  });

  test("a send carries the history with local times, shows the rounds live, and reloads the items at the end", async () => {
    const answer = deferred<unknown>();
    const bridge = installBridge({
      execute_llm_interaction: () => answer.promise,
      load_chat_message_items: [],
      get_conversations_for_desk: [],
      execute_magic_operation: "Title",
    });
    await store.listenToNative();
    expect(await store.send("  hello  ")).toBe(true);
    const [args] = bridge.called("execute_llm_interaction");
    expect(args.content).toBe("hello");
    expect(args.conversationId).toBe(C);
    expect(args.deskId).toBe("d1");
    expect((args.conversationHistory as { content: string }[])[0].content).toMatch(/^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] - earlier$/);
    expect(store.running.value).toBe(true);
    // A second send while running is refused without a call.
    expect(await store.send("again")).toBe(false);
    expect(bridge.called("execute_llm_interaction")).toHaveLength(1);

    bridge.emit("llm-content-received", { conversationId: C, content: "Looking", interactionRound: 1, isFinal: false, thoughts: null });
    bridge.emit("tool-execution-started", { conversationId: C, toolExecutionId: "e1", toolUseId: "u", toolName: "echo", parameters: { text: "x" }, startedAt: 0 });
    expect(store.currentLive.value?.rounds[0].tools[0].status).toBe("running");
    bridge.emit("interaction-complete", { conversationId: C, totalRounds: 1, totalToolsExecuted: 1, conversationComplete: true, toolSummary: [] });
    answer.resolve({ conversationId: C, totalRounds: 1, totalToolsExecuted: 1, conversationComplete: true, toolSummary: [] });
    await flush();
    expect(store.running.value).toBe(false);
    expect(bridge.called("load_chat_message_items")).toEqual([{ conversationId: C }]);
  });

  test("stop during a tool cancels the conversation's interaction and marks the tool stopped", async () => {
    const answer = deferred<unknown>();
    const bridge = installBridge({
      execute_llm_interaction: () => answer.promise,
      cancel_llm_interaction: null,
      load_chat_message_items: [],
    });
    await store.listenToNative();
    await store.send("run the slow tool");
    bridge.emit("tool-execution-started", { conversationId: C, toolExecutionId: "e1", toolName: "sleep", parameters: {}, startedAt: 0 });
    await store.cancel();
    expect(bridge.called("cancel_llm_interaction")).toEqual([{ conversationId: C }]);
    // The command ends with its cancellation text, without any event.
    answer.reject("Interaction cancelled");
    await flush();
    const live = store.live.value[C];
    expect(live.status).toBe("cancelled");
    expect(live.rounds[0].tools[0].status).toBe("cancelled");
    expect(store.running.value).toBe(false);
  });

  test("once the ended turn is stored, the reloaded items replace its live copy", async () => {
    const answer = deferred<unknown>();
    const stored = [
      userItem,
      { ...userItem, item_id: "u2", sequence: 2, content: "run the slow tool" },
      { ...userItem, item_id: "a2", sequence: 3, item_type: "assistant", content: "Running it." },
      { ...userItem, item_id: "c2", sequence: 4, item_type: "system", content: "User cancelled interaction" },
    ];
    installBridge({
      execute_llm_interaction: () => answer.promise,
      cancel_llm_interaction: null,
      load_chat_message_items: stored,
    });
    await store.listenToNative();
    await store.send("run the slow tool");
    await store.cancel();
    answer.reject("Interaction cancelled");
    await flush();
    expect(store.items.value.map((i) => i.item_id)).toEqual(["u1", "u2", "a2", "c2"]);
    expect(store.live.value[C]).toBeUndefined();
    expect(store.running.value).toBe(false);
  });

  test("after a reload the live view keeps only what the store lacks", () => {
    const ended = (status: "complete" | "error" | "cancelled") => ({
      ...startInteraction(C, "hi"),
      status,
      rounds: [{ round: 1, content: "partial", thoughts: null, isFinal: false, tools: [] }],
    });
    const user = { item_type: "user", content: "hi" };
    const cases: [string, ReturnType<typeof ended>, { item_type: string; content?: string }[], string][] = [
      ["message never stored", ended("error"), [], "kept"],
      ["complete and stored", ended("complete"), [user, { item_type: "assistant", content: "x" }], "gone"],
      ["stopped with its note", ended("cancelled"), [user, { item_type: "system", content: "User cancelled interaction" }], "gone"],
      ["stopped without a note", ended("cancelled"), [user], "status line"],
    ];
    for (const [name, state, list, want] of cases) {
      const kept = afterReload(state, list);
      const got = kept === state ? "kept" : kept === null ? "gone" : kept.userText === "" && kept.rounds.length === 0 && kept.status === state.status ? "status line" : "other";
      expect(got, name).toBe(want);
    }
    const running = startInteraction(C, "hi");
    expect(afterReload(running, [{ item_type: "user", content: "hi" }])).toBe(running);
  });

  test("without the interaction commands in this build the user reads a plain message", async () => {
    installBridge({ load_chat_message_items: [] });
    await store.send("hello");
    await flush();
    expect(store.live.value[C].status).toBe("error");
    expect(store.live.value[C].error).toBe("Sending messages is not available in this build.");
  });
});
