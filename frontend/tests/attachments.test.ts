// What goes with a message: the user's files once each, the Help Desk's files by default.
import { beforeEach, describe, expect, test } from "vitest";
import { addAttachments, afterSend, idsToSend, previewKind, removeAttachment, toggleAttachment } from "../src/attachments.ts";
import * as store from "../src/store.ts";
import { flush, installBridge } from "./support/bridge.ts";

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
  beforeEach(() => {
    store.attachments.value = [];
    store.desks.value = [
      { id: "h", name: "Help Desk", description: null, category: "help", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "" },
      { id: "w", name: "Work", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 1, createdAt: "" },
    ];
  });

  test("opening the Help Desk attaches its files; another desk drops them and keeps the user's", async () => {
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
    expect(store.attachments.value.map((a) => a.resource.id)).toEqual(["mine"]);
    expect(bridge.called("get_help_desk_resource_ids")).toHaveLength(1);
  });

  test("a failing knowledge lookup leaves the Help Desk without attachments", async () => {
    installBridge({ get_conversations_for_desk: [], get_prompts_for_desk: [], get_help_desk_resource_ids: new Error("db") });
    await store.selectDesk("h");
    expect(store.attachments.value).toEqual([]);
  });
});
