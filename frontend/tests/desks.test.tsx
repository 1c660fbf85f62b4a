// The desk sidebar and a desk's settings: one edit ends once, however it ends; every edit keeps
// the fields it does not change; the model's fill-in is a proposal the user edits before saving;
// the keyboard focus stays where the user works.
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { fillRequested, screen as manageScreen, servers, statuses } from "../src/manageStore.ts";
import * as store from "../src/store.ts";
import { Main } from "../src/ui/Main.tsx";
import { PromptsScreen } from "../src/ui/PromptLibrary.tsx";
import { desk } from "./support/fixtures.ts";
import { flush, installBridge } from "./support/bridge.ts";

afterEach(cleanup);
// The management dialog's code loads when it is first opened: loaded here once, ahead.
beforeAll(() => import("../src/ui/Manage.tsx"));

const research = desk({ description: "Papers and notes", systemPrompt: "You are careful.", category: "research" });

beforeEach(() => {
  store.desks.value = [research];
  store.deskId.value = null;
  store.conversationId.value = null;
  manageScreen.value = null;
  servers.value = [];
  statuses.value = {};
});

// Enter ends the edit, and the field then loses its focus as it goes away: the blur must not
// create or rename a second time.
test.each([
  ["a new desk", "New desk", "New desk name", "create_desk"],
  ["a renamed desk", "Rename Research", "Desk name", "update_desk"],
])("%s is stored once when Enter is followed by the field's blur", async (_, button, field, command) => {
  const bridge = installBridge({
    create_desk: { ...research, id: "d2", name: "Writing" },
    update_desk: null,
    get_desks: [research],
    get_conversations_for_desk: [],
    get_prompts_for_desk: [],
    get_help_desk_resource_ids: [],
  });
  render(<Main />);
  fireEvent.click(screen.getByRole("button", { name: button }));
  const input = screen.getByRole("textbox", { name: field });
  fireEvent.input(input, { target: { value: "Writing" } });
  fireEvent.keyDown(input, { key: "Enter" });
  fireEvent.blur(input);
  await flush();
  expect(bridge.called(command)).toHaveLength(1);
});

test("a rename keeps the desk's system prompt, description and category", async () => {
  const bridge = installBridge({ update_desk: research, get_desks: [research] });
  await store.renameDesk(research, " Research notes ");
  expect(bridge.called("update_desk")).toEqual([
    { deskId: "d1", name: "Research notes", category: "research", description: "Papers and notes", systemPrompt: "You are careful." },
  ]);
});

describe("the desk's settings", () => {
  const answers = (extra: Record<string, unknown> = {}) => ({
    get_desks: () => store.desks.value,
    get_conversations_for_desk: [],
    get_prompts_for_desk: [],
    get_help_desk_resource_ids: [],
    ...extra,
  });

  test("show the stored fields, and save every field with the ones changed", async () => {
    store.deskId.value = "d1";
    const bridge = installBridge(
      answers({ update_desk: (a: Record<string, unknown>) => ({ ...research, ...a, id: "d1" }) }),
    );
    render(<Main />);
    fireEvent.click(screen.getByRole("button", { name: "Desk settings" }));
    const prompt = (await screen.findByLabelText(/System prompt/)) as HTMLTextAreaElement;
    expect(prompt.value).toBe("You are careful.");
    expect((screen.getByLabelText("Description") as HTMLInputElement).value).toBe("Papers and notes");
    expect(screen.getByText("Save")).toHaveProperty("disabled", true);
    fireEvent.input(prompt, { target: { value: "You are careful and brief." } });
    fireEvent.click(screen.getByText("Save"));
    await flush();
    expect(bridge.called("update_desk")).toEqual([
      { deskId: "d1", name: "Research", category: "research", description: "Papers and notes", systemPrompt: "You are careful and brief." },
    ]);
    expect(screen.getByRole("status").textContent).toBe("Desk settings saved.");
  });

  test("take the model's proposal into the fields; only the edited proposal is stored, once saved", async () => {
    store.deskId.value = "d1";
    const proposal = {
      deskName: "Web Search", deskCategory: "RESEARCH", deskDescription: "Finds pages.",
      systemPrompt: "You search the web.", workflowStarters: ["Find the news"],
    };
    const bridge = installBridge(
      answers({
        execute_magic_operation: JSON.stringify(proposal),
        update_desk: (a: Record<string, unknown>) => ({ ...research, ...a, id: "d1" }),
      }),
    );
    render(<Main />);
    fireEvent.click(screen.getByRole("button", { name: "Desk settings" }));
    fireEvent.click(await screen.findByText("Fill in with magic"));
    await flush();
    expect(bridge.called("execute_magic_operation")[0].operationType).toBe("WorkspaceEnrich");
    expect(bridge.called("update_desk")).toEqual([]);
    expect(screen.getByText("Find the news")).toBeTruthy();
    const name = screen.getByLabelText("Name *") as HTMLInputElement;
    expect(name.value).toBe("Web Search");
    expect((screen.getByLabelText("Category") as HTMLInputElement).value).toBe("research");
    fireEvent.input(name, { target: { value: "Web research" } });
    fireEvent.click(screen.getByText("Save"));
    await flush();
    expect(bridge.called("update_desk")).toEqual([
      { deskId: "d1", name: "Web research", category: "research", description: "Finds pages.", systemPrompt: "You search the web." },
    ]);
  });

  test.each([
    ["kept as the desk's saved prompts when asked", true],
    ["left when not asked", false],
  ])("the fill-in's suggested questions are %s", async (_, keep) => {
    store.deskId.value = "d1";
    const starters = ["List my recent files", "Show today's events and the meetings that need an answer before the end of the week"];
    const bridge = installBridge(
      answers({
        execute_magic_operation: JSON.stringify({ deskName: "Files", workflowStarters: starters }),
        update_desk: (a: Record<string, unknown>) => ({ ...research, ...a, id: "d1" }),
        create_prompt: (a: Record<string, unknown>) => ({ id: 1, variables: [], ...(a.request as object) }),
      }),
    );
    render(<Main />);
    fireEvent.click(screen.getByRole("button", { name: "Desk settings" }));
    fireEvent.click(await screen.findByText("Fill in with magic"));
    await flush();
    if (keep) fireEvent.click(screen.getByLabelText(/Keep these as saved prompts/));
    fireEvent.click(screen.getByText("Save"));
    await flush(10);
    expect(bridge.called("update_desk")).toHaveLength(1);
    expect(bridge.called("create_prompt").map((a) => a.request)).toEqual(
      keep
        ? [
            { deskId: "d1", title: "List my recent files", content: starters[0], variables: [] },
            { deskId: "d1", title: "Show today's events and the meetings that need an answer…", content: starters[1], variables: [] },
          ]
        : [],
    );
  });

  test("open from the servers screen with the fill-in already asked for", async () => {
    store.deskId.value = "d1";
    installBridge(answers({ execute_magic_operation: JSON.stringify({ deskName: "Proposed" }) }));
    render(<Main />);
    manageScreen.value = "servers";
    await flush();
    fireEvent.click(await screen.findByText("Fill in this desk with magic"));
    await flush();
    expect(manageScreen.value).toBe("desk");
    expect(fillRequested.value).toBe(false);
    expect((screen.getByLabelText("Name *") as HTMLInputElement).value).toBe("Proposed");
  });
});

describe("edits not saved yet", () => {
  const answers = {
    get_desks: () => store.desks.value,
    get_conversations_for_desk: [],
    get_prompts_for_desk: [],
    get_help_desk_resource_ids: [],
    mcp_list_servers: [],
    mcp_get_all_server_statuses: {},
    update_desk: (a: Record<string, unknown>) => {
      const { deskId: _, ...edit } = a;
      store.desks.value = [{ ...research, ...edit }];
      return store.desks.value[0];
    },
    create_prompt: { id: 9, deskId: "d1", title: "Weekly", content: "Sum up", variables: [] },
    update_user_display_name: null,
  };
  const description = () => document.querySelector<HTMLInputElement>("#desk-description")!;
  const question = () => screen.queryByRole("alertdialog");
  async function openDeskSettings() {
    store.deskId.value = "d1";
    const bridge = installBridge(answers);
    render(<Main />);
    fireEvent.click(screen.getByRole("button", { name: "Desk settings" }));
    await screen.findByLabelText("Description");
    fireEvent.input(description(), { target: { value: "Drafts only" } });
    return bridge;
  }
  const ways: [string, () => void][] = [
    ["Escape", () => fireEvent.keyDown(description(), { key: "Escape" })],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
    ["a click beside the dialog", () => fireEvent.click(document.querySelector(".overlay")!)],
    ["another tab", () => fireEvent.click(screen.getByRole("tab", { name: "Vault" }))],
  ];

  test.each(ways)("of a desk's settings, left with %s, are asked about and kept while the user decides", async (_, leave) => {
    const bridge = await openDeskSettings();
    leave();
    await flush();
    expect(question()?.textContent).toContain("Changes to the desk settings are not saved yet.");
    expect(document.activeElement?.id).toBe("unsaved-save");
    // Keep editing (Escape says the same): everything typed is still there.
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await flush();
    expect(question()).toBeNull();
    expect(manageScreen.value).toBe("desk");
    expect(description().value).toBe("Drafts only");
    leave();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Keep editing" }));
    await flush();
    expect(description().value).toBe("Drafts only");
    // Discard: the dialog goes (or the other tab comes), nothing is stored.
    leave();
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await flush();
    expect(manageScreen.value === null || manageScreen.value === "vault").toBe(true);
    expect(bridge.called("update_desk")).toEqual([]);
  });

  test("of a desk's settings are stored by Save, and then the dialog closes", async () => {
    const bridge = await openDeskSettings();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await flush();
    fireEvent.click(document.querySelector("#unsaved-save")!);
    await flush(10);
    expect(bridge.called("update_desk")).toEqual([
      { deskId: "d1", name: "Research", category: "research", description: "Drafts only", systemPrompt: "You are careful." },
    ]);
    expect(manageScreen.value).toBeNull();
  });

  test("that cannot be stored keep the dialog open with the form's own message", async () => {
    await openDeskSettings();
    fireEvent.input(screen.getByLabelText("Name *"), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await flush();
    fireEvent.click(document.querySelector("#unsaved-save")!);
    await flush(10);
    expect(question()).toBeNull();
    expect(manageScreen.value).toBe("desk");
    expect(screen.getByText("Please enter a name")).toBeTruthy();
    expect(description().value).toBe("Drafts only");
  });

  // Every form of the dialog asks in the same way; a dialog without edits closes at once.
  test.each([
    ["a new prompt", "prompts", async () => {
      fireEvent.click(await screen.findByRole("button", { name: "New prompt" }));
      fireEvent.input(document.querySelector("#prompt-title")!, { target: { value: "Weekly" } });
      fireEvent.input(document.querySelector("#prompt-content")!, { target: { value: "Sum up" } });
    }, "Changes to the new prompt are not saved yet.", "create_prompt"],
    ["a new server", "servers", async () => {
      fireEvent.click(await screen.findByRole("button", { name: "Add server" }));
      fireEvent.input(document.querySelector("#server-name")!, { target: { value: "files" } });
    }, "Changes to the new server are not saved yet. A new server is saved once its connection test has passed", null],
    ["the display name", "settings", async () => {
      fireEvent.input(await screen.findByLabelText("Display name"), { target: { value: "Ada L." } });
    }, "Changes to your display name are not saved yet.", "update_user_display_name"],
    ["nothing typed", "prompts", async () => {}, null, null],
  ])("of %s are asked about too", async (_, tab, edit, words, command) => {
    store.deskId.value = "d1";
    store.user.value = { id: 1, email: "ada@example.com", name: "Ada", displayName: "Ada", avatarUrl: null, onboardingCompleted: true };
    const bridge = installBridge(answers);
    render(<Main />);
    manageScreen.value = tab as typeof manageScreen.value;
    await flush();
    await edit();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await flush();
    if (!words) return expect(manageScreen.value).toBeNull();
    expect(question()?.textContent).toContain(words);
    const save = document.querySelector<HTMLButtonElement>("#unsaved-save")!;
    expect(save.disabled).toBe(command === null);
    if (!command) return;
    fireEvent.click(save);
    await flush(10);
    expect(bridge.called(command)).toHaveLength(1);
    expect(manageScreen.value).toBeNull();
  });
});

describe("the keyboard focus", () => {
  const writing = desk({ id: "d2", name: "Writing", position: 2 });
  const notes = desk({ id: "d3", name: "Notes", position: 3 });

  test("is in the new desk's field before the first key arrives", async () => {
    installBridge({});
    render(<Main />);
    // A click as the browser delivers it (not wrapped in act, which runs every effect at once);
    // then only the promise jobs run: no timer, no animation frame, as before the next key.
    screen.getByRole("button", { name: "New desk" }).click();
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "New desk name" }));
  });

  test("comes back to the desk after a rename, and stays on it while Alt+Up moves it again and again", async () => {
    store.desks.value = [research, writing, notes];
    const bridge = installBridge({ update_desk: null, get_desks: () => store.desks.value, update_desk_positions: null });
    render(<Main />);
    const button = () => document.querySelector<HTMLButtonElement>('[data-desk-id="d3"] .desk-name')!;
    button().focus();
    fireEvent.keyDown(button(), { key: "F2" });
    const input = screen.getByRole("textbox", { name: "Desk name" });
    fireEvent.keyDown(input, { key: "Escape" });
    await flush();
    expect(document.activeElement).toBe(button());
    fireEvent.keyDown(button(), { key: "ArrowUp", altKey: true });
    await flush();
    expect(document.activeElement).toBe(button());
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp", altKey: true });
    await flush();
    expect(store.desks.value.map((d) => d.id)).toEqual(["d3", "d1", "d2"]);
    expect(document.activeElement).toBe(button());
    expect(bridge.called("update_desk_positions")).toHaveLength(2);
  });

  // The editor replaces the button that opened it; once it closes the focus must not fall to the
  // page. A deleted prompt's row goes with the button that had the focus.
  const saved = { id: 4, deskId: "d1", title: "Summary", content: "Sum up {{topic}}", variables: [] };
  test.each([
    ["a new prompt saved", "New prompt", "Save prompt", "New prompt"],
    ["a new prompt given up", "New prompt", "Cancel", "New prompt"],
    ["a prompt edited and saved", "Edit Summary", "Save prompt", "Edit Summary"],
    ["a prompt's edit given up", "Edit Summary", "Cancel", "Edit Summary"],
    ["a prompt deleted", "Delete Summary", null, "New prompt"],
  ])("comes back to the prompt list after %s", async (_, open, end, back) => {
    store.deskId.value = "d1";
    let stored = [saved];
    store.prompts.value = stored;
    installBridge({
      create_prompt: { ...saved, id: 5 },
      update_prompt: saved,
      delete_prompt: () => void (stored = []),
      get_prompts_for_desk: () => stored,
    });
    window.confirm = () => true;
    render(<PromptsScreen />);
    const opener = screen.getByRole("button", { name: open });
    opener.focus();
    fireEvent.click(opener);
    await flush();
    if (end) {
      fireEvent.input(document.querySelector("#prompt-title")!, { target: { value: "Summary" } });
      fireEvent.input(document.querySelector("#prompt-content")!, { target: { value: "Sum up {{topic}}" } });
      const button = screen.getByRole("button", { name: end });
      button.focus();
      fireEvent.click(button);
      await flush();
    }
    expect(document.activeElement).toBe(screen.getByRole("button", { name: back }));
  });

  // A form that opens in place of its button takes the focus into its first field.
  test.each([
    ["the server form", "servers", "Add server", "#server-name"],
    ["the prompt editor", "prompts", "New prompt", "#prompt-title"],
    ["the server catalogue", "servers", "Browse catalogue", ".catalogue .menu-item"],
    ["a new environment variable", "servers", "Add environment variable", ".pair input[aria-label='Environment variable name']"],
  ])("is in the first field of %s once it opens", async (_, tab, button, field) => {
    store.deskId.value = "d1";
    store.prompts.value = [];
    installBridge({
      get_conversations_for_desk: [],
      get_prompts_for_desk: [],
      get_help_desk_resource_ids: [],
      mcp_list_servers: [],
      mcp_get_all_server_statuses: {},
      fetch_global_servers: [{ id: "g1", name: "Files", description: "Files on disk", category: "tools", npmPackageName: "@x/files" }],
    });
    render(<Main />);
    manageScreen.value = tab as typeof manageScreen.value;
    await flush();
    if (button === "Add environment variable") fireEvent.click(await screen.findByRole("button", { name: "Add server" }));
    const opener = await screen.findByRole("button", { name: button });
    opener.focus();
    fireEvent.click(opener);
    await flush();
    expect(document.activeElement).toBe(document.querySelector(field));
  });

  test("is in the problem report's field once it opens", async () => {
    store.deskId.value = "d1";
    store.conversationId.value = 7;
    installBridge({});
    const { ConversationTools } = await import("../src/ui/ConversationTools.tsx");
    render(<ConversationTools />);
    fireEvent.click(screen.getByText("Report a problem"));
    await flush();
    expect(document.activeElement?.id).toBe("feedback-text");
  });

  // Enter ends a rename where it was typed: the row that takes the focus back must not take the
  // same key as a click (which would open the conversation, and send the focus to the composer).
  test.each([
    ["a conversation", "Rename Old title", "Conversation title"],
    ["a desk", "Rename Research", "Desk name"],
  ])("a rename of %s ends with Enter kept from the row", async (_, button, field) => {
    store.deskId.value = "d1";
    store.conversations.value = [{ id: 7, title: "Old title", deskId: "d1", createdAt: "", messageCount: 2 }];
    installBridge({ update_conversation_title: null, get_conversations_for_desk: () => store.conversations.value, update_desk: null, get_desks: [research] });
    render(<Main />);
    fireEvent.click(screen.getByRole("button", { name: button }));
    const input = screen.getByRole("textbox", { name: field });
    fireEvent.input(input, { target: { value: "New title" } });
    expect(fireEvent.keyDown(input, { key: "Enter" })).toBe(false);
    await flush();
  });

  // One Tab stop a row; the row's actions by the arrow keys.
  test.each([
    ["conversation", ".conv-list", "Rename First", "Delete First", "Second"],
    ["desk", ".desks", "Rename Writing", "Delete Writing", "Notes"],
  ])("a %s row takes one Tab stop, its actions and the next row the arrow keys", async (_, list, rename, remove, next) => {
    store.desks.value = [research, writing, notes];
    store.deskId.value = "d1";
    store.conversations.value = [
      { id: 7, title: "First", deskId: "d1", createdAt: "", messageCount: 2 },
      { id: 8, title: "Second", deskId: "d1", createdAt: "", messageCount: 1 },
    ];
    installBridge({ get_conversations_for_desk: () => store.conversations.value, get_prompts_for_desk: [], get_help_desk_resource_ids: [] });
    render(<Main />);
    const root = document.querySelector(list)!;
    const stops = [...root.querySelectorAll<HTMLElement>("button")].filter((b) => b.tabIndex >= 0);
    expect(stops).toHaveLength(root.querySelectorAll("li").length);
    const start = list === ".desks" ? stops[1] : stops[0];
    start.focus();
    const press = (key: string) => fireEvent.keyDown(document.activeElement!, { key });
    const focused = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;
    press("ArrowRight");
    expect(focused()).toBe(rename);
    press("ArrowRight");
    expect(focused()).toBe(remove);
    press("ArrowLeft");
    expect(focused()).toBe(rename);
    press("Escape");
    expect(document.activeElement).toBe(start);
    press("ArrowDown");
    expect(focused()).toContain(next);
    press("ArrowUp");
    expect(document.activeElement).toBe(start);
  });

  test("goes back to the opener when a dialog closes, Tab stays inside it and Escape closes it from anywhere", async () => {
    store.deskId.value = "d1";
    installBridge({ get_conversations_for_desk: [], get_prompts_for_desk: [], get_help_desk_resource_ids: [] });
    render(<Main />);
    const opener = screen.getByRole("button", { name: "Desk settings" });
    opener.focus();
    fireEvent.click(opener);
    await flush();
    const dialog = screen.getByRole("dialog");
    expect(dialog.contains(document.activeElement)).toBe(true);
    const close = screen.getByRole("button", { name: "Close" });
    const tabs = [...dialog.querySelectorAll<HTMLElement>("[role=tab]")];
    // Tab from the dialog's last control comes round to its first; Shift+Tab from the first goes
    // to the last; focus that has slipped out is brought back in.
    const all = [...dialog.querySelectorAll<HTMLElement>("button:not([disabled]), input:not([disabled]), textarea, select, summary")];
    all[all.length - 1].focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(tabs[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(all[all.length - 1]);
    document.body.focus();
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(close).toBeTruthy();
    // Escape with the focus outside the dialog still closes it.
    document.body.focus();
    fireEvent.keyDown(document.body, { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("the program started again", () => {
  const writing = desk({ id: "d2", name: "Writing", position: 2 });
  const help = desk({ id: "h", name: "Help Desk", position: 0 });
  const ada = { id: 1, email: "ada@example.com", name: "Ada", displayName: null, avatarUrl: null, onboardingCompleted: true };
  test.each([
    ["the desk its user used last", ada, [help, research, writing], "d2"],
    ["the first desk, when the desk used last is gone", ada, [help, research], "h"],
    ["the first desk for another user of this computer", { ...ada, id: 2 }, [help, research, writing], "h"],
  ])("opens on %s", async (_, who, list, opened) => {
    installBridge({ get_desks: () => list, get_conversations_for_desk: [], get_prompts_for_desk: [], get_help_desk_resource_ids: [], list_output_styles: [] });
    localStorage.clear();
    store.user.value = ada;
    await store.selectDesk("d2");
    // A new start: the page's state is gone, the stored one stays.
    store.deskId.value = null;
    store.user.value = who;
    await store.enterMain();
    expect(store.deskId.value).toBe(opened);
  });
});
