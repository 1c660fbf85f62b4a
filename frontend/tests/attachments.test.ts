// What goes with a message: the user's files once each, the Help Desk's files by default.
import { cleanup, render, waitFor } from "@testing-library/preact";
import { h } from "preact";
import { beforeEach, describe, expect, test } from "vitest";
import { App } from "../src/ui/App.tsx";
import { addAttachments, afterSend, idsToSend, previewKind, removeAttachment, toggleAttachment } from "../src/attachments.ts";
import * as store from "../src/store.ts";
import { deferred, flush, installBridge } from "./support/bridge.ts";

const res = (id: string, name = `${id}.txt`) => ({ id, path: `/home/u/${name}`, name, mime_type: null });

describe("attachment rules", () => {
  test("a file attached twice is sent once; a Help Desk file can be left out but not removed", () => {
    let list = addAttachments([], [res("k")], "help-desk");
    list = addAttachments(list, [res("a"), res("a"), res("b")], "user");
    expect(idsToSend(list)).toEqual(["k", "a", "b"]);
    list = removeAttachment(list, "k");
    list = removeAttachment(list, "a");
    expect(list.map((a) => [a.resource.id, a.included])).toEqual([["k", false], ["b", true]]);
    expect(idsToSend(list)).toEqual(["b"]);
    list = toggleAttachment(list, "k");
    expect(idsToSend(list)).toEqual(["k", "b"]);
    // After a send only the Help Desk files stay, included again.
    expect(afterSend(toggleAttachment(list, "k")).map((a) => [a.resource.id, a.included])).toEqual([["k", true]]);
  });

  test.each([
    ["photo.PNG", null, "image"],
    ["scan", "application/pdf", "pdf"],
    ["main.cpp", null, "text"],
    ["notes", "text/plain", "text"],
    ["archive.zip", "application/zip", "none"],
  ])("%s (%s) previews as %s", (name, mime, kind) => {
    expect(previewKind(name, mime)).toBe(kind);
  });
});

describe("the Help Desk's knowledge files", () => {
  beforeEach(async () => {
    installBridge({ logout: null });
    await store.signOut();
    store.desks.value = [
      { id: "h", name: "Help Desk", description: null, category: "help", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "" },
      { id: "w", name: "Work", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 1, createdAt: "" },
    ];
  });

  test("opening the Help Desk attaches its files; another desk has its own, and coming back finds both again", async () => {
    const bridge = installBridge({
      get_conversations_for_desk: [],
      get_prompts_for_desk: [],
      get_help_desk_resource_ids: ["kb", "gone"],
      get_resource: ({ resourceId }: Record<string, unknown>) => (resourceId === "kb" ? res("kb", "help.md") : new Error("Resource not found")),
      add_or_get_resource: ({ filePath }: Record<string, unknown>) => res("mine", String(filePath).split("/").pop()),
    });
    await store.selectDesk("h");
    expect(store.attachments.value.map((a) => [a.resource.id, a.origin, a.included])).toEqual([["kb", "help-desk", true]]);
    await store.attachPaths(["/home/u/mine.txt"]);
    await store.selectDesk("w");
    await flush();
    // The file was picked for the Help Desk's next question, not for this desk's.
    expect(store.attachments.value).toEqual([]);
    expect(bridge.called("get_help_desk_resource_ids")).toHaveLength(1);
    await store.selectDesk("h");
    expect(store.attachments.value.map((a) => [a.resource.id, a.origin])).toEqual([["mine", "user"], ["kb", "help-desk"]]);
  });

  test("a failing knowledge lookup leaves the Help Desk without attachments", async () => {
    installBridge({ get_conversations_for_desk: [], get_prompts_for_desk: [], get_help_desk_resource_ids: new Error("db") });
    await store.selectDesk("h");
    expect(store.attachments.value).toEqual([]);
  });
});

describe("files picked in a conversation", () => {
  const file = (name: string, extra: Record<string, unknown> = {}) => ({
    id: name, path: `/home/u/${name}`, name, mime_type: null, file_type: "text", size_bytes: 10, is_available: true, ...extra,
  });
  const sent = (bridge: ReturnType<typeof installBridge>) =>
    bridge.called("execute_llm_interaction").map((a) => [a.conversationId, a.fileResourceIds]);
  let bridge: ReturnType<typeof installBridge>;
  let next = 100;
  beforeEach(async () => {
    store.live.value = {};
    bridge = installBridge({
      get_conversations_for_desk: [],
      get_prompts_for_desk: [],
      load_chat_message_items: [],
      add_or_get_resource: ({ filePath }: Record<string, unknown>) => file(String(filePath).split("/").pop()!),
      "plugin:fs|exists": true,
      create_conversation_for_desk: () => ({ id: next++ }),
      execute_llm_interaction: { totalRounds: 1 },
      logout: null,
    });
    await store.signOut();
    store.desks.value = [{ id: "w", name: "Work", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 1, createdAt: "" }];
    await store.selectDesk("w");
  });

  test("go with that conversation's next question only, and are there again on coming back", async () => {
    await store.openConversation(1);
    await store.attachPaths(["/home/u/one.txt"]);
    await store.openConversation(2);
    expect(store.attachments.value).toEqual([]);
    expect(await store.send("in two")).toBe(true);
    await flush();
    await store.openConversation(1);
    expect(store.attachments.value.map((a) => a.resource.id)).toEqual(["one.txt"]);
    expect(await store.send("in one")).toBe(true);
    await flush();
    expect(store.attachments.value).toEqual([]);
    expect(sent(bridge)).toEqual([[2, []], [1, ["one.txt"]]]);
  });

  test("picked before a conversation exists go with its first question, in the conversation made for it", async () => {
    await store.attachPaths(["/home/u/draft.txt"]);
    await store.openConversation(1);
    expect(store.attachments.value).toEqual([]);
    await store.selectDesk("w");
    expect(store.attachments.value.map((a) => a.resource.id)).toEqual(["draft.txt"]);
    const made = next;
    expect(await store.send("first")).toBe(true);
    await flush();
    expect(sent(bridge)).toEqual([[made, ["draft.txt"]]]);
    expect(store.conversationId.value).toBe(made);
    expect(store.attachments.value).toEqual([]);
    await store.selectDesk("w");
    expect(store.attachments.value).toEqual([]);
  });

  test("land in the conversation they were picked in when the user moves on meanwhile", async () => {
    const slow = deferred<unknown>();
    bridge.answer("add_or_get_resource", () => slow.promise);
    await store.openConversation(1);
    const attaching = store.attachPaths(["/home/u/slow.txt"]);
    await store.openConversation(2);
    slow.resolve(file("slow.txt"));
    await attaching;
    expect(store.attachments.value).toEqual([]);
    await store.openConversation(1);
    expect(store.attachments.value.map((a) => a.resource.id)).toEqual(["slow.txt"]);
  });

  test("of a deleted conversation are gone with it", async () => {
    bridge.answer("delete_conversation", null);
    await store.openConversation(1);
    await store.attachPaths(["/home/u/one.txt"]);
    await store.deleteConversation(1);
    expect(store.attachments.value).toEqual([]);
    await store.openConversation(1);
    expect(store.attachments.value).toEqual([]);
  });
});

describe("a file whose content cannot be sent", () => {
  test("is marked with a plain reason: not a kind that is sent, too large, gone, or outside the file access", async () => {
    const records: Record<string, Record<string, unknown>> = {
      "notes.txt": { file_type: "text" },
      "odd.txt": { file_type: "text" },  // not UTF-8: sent as the preview shows it
      "sheet.xlsx": { file_type: "binary" },
      "huge.log": { file_type: "text", size_bytes: 65 * 1024 * 1024 },
      "gone.md": { file_type: "text", is_available: false },
      "secret.png": { file_type: "image", path: "/srv/keys/secret.png" },
    };
    const bridge = installBridge({
      get_conversations_for_desk: [],
      get_prompts_for_desk: [],
      load_chat_message_items: [],
      logout: null,
      add_or_get_resource: ({ filePath }: Record<string, unknown>) => {
        const name = String(filePath).split("/").pop()!;
        return { id: name, path: String(filePath), name, mime_type: null, size_bytes: 10, is_available: true, ...records[name] };
      },
      "plugin:fs|exists": ({ path }: Record<string, unknown>) =>
        String(path).startsWith("/srv/") ? new Error(`forbidden path: ${path}`) : true,
    });
    await store.signOut();
    store.desks.value = [{ id: "w", name: "Work", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 1, createdAt: "" }];
    await store.selectDesk("w");
    await store.attachPaths(Object.keys(records).map((n) => (n === "secret.png" ? "/srv/keys/secret.png" : `/home/u/${n}`)));
    const problems = Object.fromEntries(store.attachments.value.map((a) => [a.resource.id, a.problem]));
    expect(problems).toEqual({
      "notes.txt": null,
      "odd.txt": null,
      "sheet.xlsx": "Only text, data, images and PDFs can be sent; the model gets just this file's name.",
      "huge.log": "This file is larger than 64 MB, more than a message can take, so it cannot be sent.",
      "gone.md": "This file is no longer where it was attached from, so it cannot be sent.",
      "secret.png": "This file is outside the folders the program may read, so it cannot be sent. Attach it with the clip button or drop it on the window.",
    });
    // The check is the one a preview meets, and only files whose record lets them go are asked about.
    expect(bridge.called("plugin:fs|exists").map((a) => a.path)).toEqual(["/home/u/notes.txt", "/home/u/odd.txt", "/srv/keys/secret.png"]);

    // The composer marks those chips and says why.
    store.step.value = "done";
    store.user.value = { id: 1, email: "ada@example.com", name: "Ada", displayName: null, avatarUrl: null, onboardingCompleted: true };
    const { container } = render(h(App, {}));
    await waitFor(() => expect(container.querySelector(".chips")).not.toBeNull());
    const marked = [...container.querySelectorAll(".chip.unsendable")].map((c) => [
      c.querySelector(".chip-name")?.textContent,
      c.querySelector(".chip-problem .sr-only")?.textContent,
    ]);
    expect(marked).toEqual(
      ["sheet.xlsx", "huge.log", "gone.md", "secret.png"].map((n) => [n, problems[n]]),
    );
    expect(container.querySelectorAll(".chip:not(.unsendable)")).toHaveLength(2);
    cleanup();
  });
});
