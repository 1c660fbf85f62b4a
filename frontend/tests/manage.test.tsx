// The management forms' rules: required fields, secrets never shown in full, the form built from a
// tool's input schema, and features the build lacks named as such.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, test } from "vitest";
import type { McpServer } from "../src/commands.ts";
import { maskSecret } from "../src/keys.ts";
import { syncVariables, workflowToPrompt } from "../src/manage/prompts.ts";
import { checkServerForm, emptyServerForm, formToConfig, serverToForm, type ServerForm } from "../src/manage/servers.ts";
import { toolArguments, toolFields } from "../src/manage/tools.ts";
import { servers, statuses } from "../src/manageStore.ts";
import * as store from "../src/store.ts";
import { KeyRow, SettingsScreen, Updates } from "../src/ui/Settings.tsx";
import { ServerEditor, ServersScreen } from "../src/ui/Servers.tsx";
import { readText } from "../src/ui/Preview.tsx";
import { CodeView } from "../src/ui/Preview.tsx";
import { SchemaForm } from "../src/ui/ToolForm.tsx";
import { VaultScreen } from "../src/ui/Vault.tsx";
import { flush, installBridge } from "./support/bridge.ts";

afterEach(cleanup);

const stdio = (p: Partial<ServerForm>): ServerForm => ({ ...emptyServerForm(), name: "files", command: "npx", ...p });
const http = (p: Partial<ServerForm>): ServerForm => ({ ...emptyServerForm(), name: "web", transport: "HttpStreamable", ...p });

describe("the MCP server form", () => {
  test.each([
    ["a complete stdio server", stdio({}), {}],
    ["no name", stdio({ name: "  " }), { name: "Please enter a name" }],
    ["no command", stdio({ command: "" }), { command: "Please enter the command that starts the server" }],
    ["no address", http({}), { url: "Please enter the server's address" }],
    ["an address of another kind", http({ url: "file:///etc/passwd" }), { url: "Enter an http:// or https:// address" }],
    ["a complete http server", http({ url: "https://mcp.example.com/mcp" }), {}],
    ["a variable without a name", stdio({ env: [{ name: "", value: "x" }] }), { "env.0": "A name is required" }],
    ["a variable name with a blank", stdio({ env: [{ name: "MY KEY", value: "x" }] }), { "env.0": "Use letters, digits and _ only, not starting with a digit" }],
    ["a variable without a value", stdio({ env: [{ name: "TOKEN", value: "" }] }), { "env.0": "A value is required" }],
    ["a stored variable", stdio({ env: [{ name: "TOKEN", value: "", stored: true }] }), {}],
    ["a variable given twice", stdio({ env: [{ name: "A", value: "1" }, { name: "A", value: "2" }] }), { "env.1": "This name is given twice" }],
    ["an empty row", stdio({ env: [{ name: "", value: "" }] }), {}],
    ["a bad header name", http({ url: "https://x.example", headers: [{ name: "X Auth", value: "1" }] }), { "headers.0": "Not a valid header name" }],
    ["headers differing in case only", http({ url: "https://x.example", headers: [{ name: "Auth", value: "1" }, { name: "auth", value: "2" }] }), { "headers.1": "This name is given twice" }],
  ])("%s", (_, form, errors) => {
    expect(checkServerForm(form)).toEqual(errors);
  });

  test("the configuration sends new secrets only, and the fields of its own transport", () => {
    const form = stdio({
      args: ["-y", "@scope/server", "/home/ada/My Files", ""],
      url: "https://left.over",
      env: [{ name: "KEPT", value: "", stored: true }, { name: "NEW", value: "s3cret" }, { name: "", value: "" }],
      headers: [{ name: "Authorization", value: "Bearer x" }],
    });
    expect(formToConfig(form)).toEqual({
      name: "files",
      transport_type: "Stdio",
      command: "npx",
      args: ["-y", "@scope/server", "/home/ada/My Files", ""],
      env: { NEW: "s3cret" },
      working_dir: null,
      url: null,
      headers: {},
    });
    expect(formToConfig(http({ url: " https://x.example/mcp ", headers: [{ name: "Authorization", value: "Bearer x" }], command: "npx" }))).toMatchObject({
      command: null,
      args: [],
      env: {},
      url: "https://x.example/mcp",
      headers: { Authorization: "Bearer x" },
    });
  });

  test("a stored server comes back with its vault secrets as names only", () => {
    const server = {
      id: 3, deskId: "d1", name: "files", transportType: "stdio", isActive: true, createdAt: "", updatedAt: "",
      command: "npx", args: ["-y", "a b"], env: {}, workingDir: "", url: "", headers: {},
    } satisfies McpServer;
    const vault = [
      { id: "v1", provider: "files", displayName: "", metadata: { desk_id: "d1", env_var_name: "TOKEN", server_name: "files" }, createdAt: "", lastUsed: null, useCount: 0, usedInDesks: [] },
      { id: "v2", provider: "files", displayName: "", metadata: { desk_id: "d2", env_var_name: "OTHER", server_name: "files" }, createdAt: "", lastUsed: null, useCount: 0, usedInDesks: [] },
    ];
    const form = serverToForm(server, vault);
    expect(form.env).toEqual([{ name: "TOKEN", value: "", stored: true }]);
    expect(form.args).toEqual(["-y", "a b"]);
  });
});

describe("secrets on screen", () => {
  test.each([
    ["", ""],
    ["short", "••••••••"],
    ["sk-ant-api03-abcdefgh1234", "••••••••1234"],
  ])("%j is shown as %j", (secret, shown) => {
    expect(maskSecret(secret)).toBe(shown);
    if (secret.length > 8) expect(shown).not.toContain(secret.slice(0, -4));
  });

  test("the server form takes values in password fields and shows stored ones masked", () => {
    const initial = stdio({ env: [{ name: "STORED", value: "", stored: true }, { name: "NEW", value: "" }] });
    const { container } = render(<ServerEditor deskId="d1" server={null} initial={initial} onDone={() => {}} />);
    const value = screen.getByLabelText("Environment variable value") as HTMLInputElement;
    expect(value.type).toBe("password");
    fireEvent.input(value, { target: { value: "super-secret-value" } });
    expect(container.textContent).not.toContain("super-secret-value");
    expect(screen.getByLabelText("STORED value, stored").textContent).toBe("••••••••");
  });

  test("an API key is checked before it is saved, and never shown once saved", async () => {
    let saved = "";
    const bridge = installBridge({
      get_llm_api_key_status: () => (saved ? { isSet: true, maskedKey: saved.slice(0, 7) + "..." + saved.slice(-4) } : { isSet: false, maskedKey: null }),
      validate_llm_api_key: (a: Record<string, unknown>) => {
        if (a.apiKey === "sk-ant-bad-key-000000") throw new Error("Invalid API key");
        return true;
      },
      set_llm_api_key: (a: Record<string, unknown>) => void (saved = String(a.apiKey)),
    });
    const { container } = render(<KeyRow provider="anthropic" />);
    await flush();
    const input = screen.getByLabelText("New Anthropic API key") as HTMLInputElement;
    expect(input.type).toBe("password");
    expect(screen.getByText("Check and save")).toHaveProperty("disabled", true);

    fireEvent.input(input, { target: { value: "sk-ant-bad-key-000000" } });
    fireEvent.submit(input.form!);
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Invalid API key");
    expect(bridge.called("set_llm_api_key")).toEqual([]);

    fireEvent.input(input, { target: { value: " sk-ant-api03-secretpart-9876 " } });
    fireEvent.submit(input.form!);
    await flush();
    expect(bridge.called("set_llm_api_key")).toEqual([{ provider: "anthropic", apiKey: "sk-ant-api03-secretpart-9876" }]);
    expect(input.value).toBe("");
    expect(container.textContent).toContain("Saved ••••••••9876");
    expect(container.textContent).not.toContain("secretpart");
  });

  test("a new server is saved only after the form as it stands passed the test", async () => {
    const bridge = installBridge({
      mcp_test_connection: { tools: [{ name: "echo" }], resources: [], prompts: [] },
      mcp_add_server: { id: 1 },
    });
    let done: unknown = undefined;
    render(<ServerEditor deskId="d1" server={null} initial={stdio({})} onDone={(s) => (done = s)} />);
    const save = screen.getByText("Save") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.click(screen.getByText("Test connection"));
    await flush();
    expect(screen.getByRole("status").textContent).toBe("Connected: 1 tools, 0 resources, 0 prompts.");
    expect(save.disabled).toBe(false);
    fireEvent.click(screen.getByText("Add argument"));
    fireEvent.input(screen.getByLabelText("Argument 1"), { target: { value: "-y" } });
    expect(save.disabled).toBe(true);
    fireEvent.click(screen.getByText("Test connection"));
    await flush();
    fireEvent.submit(save.form!);
    await flush();
    expect(bridge.called("mcp_add_server")).toEqual([{ deskId: "d1", config: formToConfig(stdio({ args: ["-y"] })) }]);
    expect(done).toEqual({ id: 1 });
  });

  test("a form with a missing field is neither tested nor saved", async () => {
    const bridge = installBridge({ mcp_test_connection: { tools: [], resources: [], prompts: [] } });
    render(<ServerEditor deskId="d1" server={null} initial={stdio({ name: "" })} onDone={() => {}} />);
    fireEvent.click(screen.getByText("Test connection"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("Please enter a name");
    expect(bridge.calls).toEqual([]);
  });
});

describe("a tool's form from its input schema", () => {
  const schema = {
    type: "object",
    properties: {
      query: { type: "string", description: "What to look for" },
      limit: { type: "integer", default: 10 },
      ratio: { type: ["number", "null"] },
      exact: { type: "boolean" },
      mode: { type: "string", enum: ["fast", "full"] },
      filter: { type: "object" },
      apiToken: { type: "string" },
    },
    required: ["query", "mode"],
  };

  test("one field per property, of the property's kind", () => {
    expect(toolFields(schema).map((f) => [f.name, f.kind, f.required, f.initial, f.secret])).toEqual([
      ["query", "string", true, "", false],
      ["limit", "integer", false, "10", false],
      ["ratio", "number", false, "", false],
      ["exact", "boolean", false, "false", false],
      ["mode", "enum", true, "", false],
      ["filter", "json", false, "", false],
      ["apiToken", "string", false, "", true],
    ]);
    expect(toolFields(undefined)).toEqual([]);
    expect(toolFields({ type: "object" })).toEqual([]);
  });

  test.each([
    ["required fields missing", {}, { errors: { query: "Required", mode: "Required" } }],
    ["a fraction for an integer", { query: "a", mode: "fast", limit: "2.5" }, { errors: { limit: "Enter a whole number" } }],
    ["a word for a number", { query: "a", mode: "fast", ratio: "half" }, { errors: { ratio: "Enter a number" } }],
    ["broken JSON", { query: "a", mode: "fast", filter: "{" }, { errors: { filter: "Enter valid JSON" } }],
    ["a value outside the list", { query: "a", mode: "slow" }, { errors: { mode: "Choose one of the values" } }],
    [
      "every kind filled",
      { query: " two words ", mode: "full", limit: "3", ratio: "0.5", exact: "true", filter: '{"a":[1]}', apiToken: "t" },
      { args: { query: " two words ", mode: "full", limit: 3, ratio: 0.5, exact: true, filter: { a: [1] }, apiToken: "t" } },
    ],
    ["defaults and empty optionals", { query: "a", mode: "fast" }, { args: { query: "a", mode: "fast", limit: 10, exact: false } }],
  ])("%s", (_, values, expected) => {
    expect(toolArguments(toolFields(schema), values as Record<string, string>)).toEqual(expected);
  });

  test("the rendered form refuses to call without its required fields, then calls with typed values", () => {
    const calls: Record<string, unknown>[] = [];
    const { container } = render(<SchemaForm schema={schema} label="Call search" submitLabel="Call tool" onSubmit={(a) => calls.push(a)} />);
    fireEvent.click(screen.getByText("Call tool"));
    expect(calls).toEqual([]);
    expect(screen.getAllByRole("alert").map((e) => e.textContent)).toEqual(["Required", "Required"]);
    const field = (name: string) => container.querySelector(`[data-field=${name}] input, [data-field=${name}] select, [data-field=${name}] textarea`) as HTMLInputElement;
    expect(field("apiToken").type).toBe("password");
    fireEvent.input(field("query"), { target: { value: "cats" } });
    fireEvent.change(field("mode"), { target: { value: "fast" } });
    fireEvent.input(field("limit"), { target: { value: "5" } });
    fireEvent.click(screen.getByText("Call tool"));
    expect(calls).toEqual([{ query: "cats", mode: "fast", limit: 5, exact: false }]);
  });
});

describe("saved prompts and magic answers", () => {
  test("a prompt's variables follow its text and keep what was said about them", () => {
    const known = [{ name: "city", description: "Where", defaultValue: "Paris", required: false }];
    expect(syncVariables("Weather in {{city}} on {{ day }}, again {{city}}", known)).toEqual([
      known[0],
      { name: "day", description: null, defaultValue: null, required: true },
    ]);
    expect(syncVariables("no variables", known)).toEqual([]);
  });

  test("a workflow answer becomes a library prompt with its placeholders", () => {
    expect(workflowToPrompt({ name: " Deploy React App ", content: "Deploy {appName} to {{env}} using {x-y}" })).toEqual({
      title: "Deploy React App",
      content: "Deploy {{appName}} to {{env}} using {{x-y}}",
    });
    expect(workflowToPrompt({ name: "", content: "x" })).toBeNull();
  });
});

test("a screen whose commands the build lacks says so where the user looks", async () => {
  installBridge({});
  render(<VaultScreen />);
  await flush();
  expect(screen.getByRole("alert").textContent).toBe("The vault is not available in this build.");
});

describe("a desk's servers and their live statuses", () => {
  test("opening a desk logs the switch, connects its servers, then reads them; status events follow", async () => {
    const { deskId, desks, step } = await import("../src/store.ts");
    const live = await import("../src/manageStore.ts");
    const server = { id: 7, deskId: "d1", name: "files", transportType: "stdio", isActive: true, createdAt: "", updatedAt: "", command: "node", args: [], env: {}, workingDir: "", url: "", headers: {} };
    const bridge = installBridge({
      log_desk_switch: null,
      mcp_auto_connect_desk_servers: ["files"],
      mcp_list_servers: [server],
      mcp_get_all_server_statuses: { "7": { server_id: "7", status: "Connected", error: null, capabilities: { tools: [], resources: [], prompts: [] } } },
    });
    const stop = await live.startManage();
    desks.value = [{ id: "d1", name: "Research", description: null, category: "general", integrations: "", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "" }];
    step.value = "done";
    deskId.value = "d1";
    await flush(10);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["log_desk_switch", "mcp_auto_connect_desk_servers", "mcp_list_servers", "mcp_get_all_server_statuses"]);
    expect(bridge.called("log_desk_switch")).toEqual([{ deskName: "Research", deskId: "d1" }]);
    expect(live.servers.value).toEqual([server]);
    expect(live.statusOf(7).status).toBe("Connected");

    bridge.emit("mcp_status_changed", { desk_id: "d1", server_id: "7", server_name: "files", status: "Error", tools: null, resources: null, prompts: null, error: "Service not connected" });
    expect(live.statusOf(7)).toEqual({ status: "Error", error: "Service not connected", capabilities: null });
    bridge.emit("mcp_status_changed", { desk_id: "other", server_id: "7", server_name: "files", status: "Connected", tools: [], resources: [], prompts: [], error: null });
    expect(live.statusOf(7).status).toBe("Error");
    stop();
  });
});

// The names a server gives its tools, their inputs, its resources and prompts come from outside:
// each is shown in its true order, whatever direction marks it carries.
test("a server's names read in their true order wherever the screen shows them", async () => {
  const o = "\u202E";
  const named: McpServer = {
    id: 9, deskId: "d1", name: `files${o}txt.exe`, transportType: "stdio", isActive: true, createdAt: "", updatedAt: "",
    command: "node", args: [], env: {}, workingDir: null, url: null, headers: {},
  };
  store.desks.value = [{ id: "d1", name: "Tools", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "" }];
  store.deskId.value = "d1";
  const capabilities = {
    tools: [{ name: `run${o}fdp.exe`, description: null, inputSchema: { type: "object", properties: { [`path${o}gpj.exe`]: { type: "string" }, mode: { type: "string", enum: [`fast${o}exe.txt`] } } } }],
    resources: [{ name: `notes${o}txt.exe`, description: null, uri: `file:///notes${o}txt.exe`, mimeType: null }],
    prompts: [{ name: `brief${o}fdp.exe`, description: null, arguments: [{ name: `topic${o}txt.exe`, description: null, required: true }] }],
  };
  servers.value = [named];
  statuses.value = { "9": { status: "Connected", error: null, capabilities } };
  installBridge({
    mcp_list_servers: [named],
    mcp_get_all_server_statuses: { "9": { server_id: "9", status: "Connected", error: null, capabilities } },
  });
  const { container } = render(<ServersScreen />);
  await flush();
  const tool = container.querySelector<HTMLDetailsElement>("details.cap")!;
  tool.open = true;
  fireEvent(tool, new Event("toggle"));
  await flush();
  let shown = container.textContent ?? "";
  expect(shown).toContain("runfdp.exe");
  expect(shown).toContain("pathgpj.exe");
  expect(shown).toContain("fastexe.txt");
  fireEvent.click(screen.getByRole("tab", { name: /resources/ }));
  shown += container.textContent;
  fireEvent.click(screen.getByRole("tab", { name: /prompts/ }));
  shown += container.textContent;
  expect(shown).toContain("notestxt.exe");
  expect(shown).toContain("brieffdp.exe");
  expect(shown).toContain("topictxt.exe");
  expect(shown).not.toContain(o);
});

describe("editing a stored server", () => {
  const stored: McpServer = {
    id: 4, deskId: "d1", name: "fixture", transportType: "stdio", isActive: true, createdAt: "", updatedAt: "",
    command: "node", args: ["server.mjs", '{"k":"v"}', "it's \"quoted\"", " spaced ", ""], env: {}, workingDir: null, url: null, headers: {},
  };

  test("keeps every argument byte for byte and connects a connected server again once saved", async () => {
    store.desks.value = [{ id: "d1", name: "Tools", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "" }];
    store.deskId.value = "d1";
    servers.value = [stored];
    statuses.value = { "4": { status: "Connected", error: null, capabilities: { tools: [], resources: [], prompts: [] } } };
    const bridge = installBridge({
      vault_list_credentials: [],
      mcp_update_server: (a: Record<string, unknown>) => {
        // Saving stops the server: its status says so before the answer comes.
        statuses.value = { "4": { status: "Disconnected", error: null, capabilities: null } };
        return { ...stored, ...(a.config as object) };
      },
      mcp_connect_server: { connected: true },
      mcp_list_servers: [stored],
      mcp_get_all_server_statuses: { "4": { server_id: "4", status: "Connected", error: null, capabilities: { tools: [], resources: [], prompts: [] } } },
    });
    render(<ServersScreen />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Edit fixture" }));
    await flush();
    expect(stored.args.map((_, i) => (screen.getByLabelText(`Argument ${i + 1}`) as HTMLInputElement).value)).toEqual(stored.args);
    fireEvent.click(screen.getByText("Save"));
    await flush(10);
    expect((bridge.called("mcp_update_server")[0].config as { args: string[] }).args).toEqual(stored.args);
    expect(bridge.called("mcp_connect_server")).toEqual([{ deskId: "d1", serverId: "4" }]);
  });

  // The form replaces the buttons that open it; once it closes the focus must not fall to the page.
  test.each([
    ["an edit saved", "Edit fixture", "Save", "Edit fixture"],
    ["an edit given up", "Edit fixture", "Cancel", "Edit fixture"],
    ["a new server given up", "Add server", "Cancel", "Add server"],
  ])("the focus comes back to the list after %s", async (_, open, end, back) => {
    store.desks.value = [{ id: "d1", name: "Tools", description: null, category: "general", integrations: "[]", theme: null, enrichedData: null, systemPrompt: null, position: 0, createdAt: "" }];
    store.deskId.value = "d1";
    servers.value = [stored];
    statuses.value = {};
    installBridge({ vault_list_credentials: [], mcp_update_server: stored, mcp_list_servers: [stored], mcp_get_all_server_statuses: {} });
    render(<ServersScreen />);
    await flush();
    const opener = screen.getByRole("button", { name: open });
    opener.focus();
    fireEvent.click(opener);
    await flush();
    const button = screen.getByRole("button", { name: end });
    button.focus();
    fireEvent.click(button);
    await flush(10);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: back }));
  });

  test("a server that was not connected stays so", async () => {
    store.deskId.value = "d1";
    servers.value = [stored];
    statuses.value = {};
    const bridge = installBridge({ vault_list_credentials: [], mcp_update_server: stored, mcp_list_servers: [stored], mcp_get_all_server_statuses: {} });
    render(<ServersScreen />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Edit fixture" }));
    await flush();
    fireEvent.click(screen.getByText("Save"));
    await flush(10);
    expect(bridge.called("mcp_update_server")).toHaveLength(1);
    expect(bridge.called("mcp_connect_server")).toEqual([]);
  });
});

test("a vault search that fails says so, and only so", async () => {
  installBridge({ vault_list_credentials: [], vault_search_by_provider: new Error("Failed to search credentials: no such table: credentials_vault") });
  render(<VaultScreen />);
  await flush();
  expect(screen.getByText("The vault is empty.")).toBeTruthy();
  fireEvent.input(screen.getByLabelText("Provider"), { target: { value: "github" } });
  fireEvent.click(screen.getByText("Search"));
  await flush();
  expect(screen.getByRole("alert").textContent).toBe("The program could not read or write its local data. Please try again.");
  expect(screen.queryByText("The vault is empty.")).toBeNull();
  expect(screen.queryByText(/Nothing stored/)).toBeNull();
});

test("a delete the vault refuses is told above the entries, which stay", async () => {
  const entry = { id: "v1", displayName: "GitHub token", provider: "github", metadata: null, createdAt: "2025-06-01T12:00:00Z", lastUsed: null, useCount: 0, usedInDesks: [] };
  installBridge({ vault_list_credentials: [entry], vault_delete_credential: new Error("Failed to delete credential: database is locked") });
  window.confirm = () => true;
  render(<VaultScreen />);
  await flush();
  fireEvent.click(screen.getByRole("button", { name: "Delete GitHub token" }));
  await flush();
  expect(screen.getByRole("alert").textContent).toBe("The program could not read or write its local data. Please try again.");
  expect(screen.getByText("GitHub token")).toBeTruthy();
});

describe("updates", () => {
  test("show their notes formatted, and a refused package in the user's words", async () => {
    installBridge({
      "plugin:app|version": "0.7.0",
      "plugin:updater|check": { currentVersion: "0.7.0", version: "9.9.9", date: "2026-12-01T00:00:00Z", body: "## What's new\n\n- **Faster** start\n- A calmer sidebar" },
      "plugin:updater|download_and_install": new Error("invalid update signature: not a minisign signature"),
    });
    const { container } = render(<Updates />);
    fireEvent.click(screen.getByText("Check for updates"));
    await flush();
    expect(container.querySelector(".notes h2")?.textContent).toBe("What's new");
    expect(container.querySelector(".notes strong")?.textContent).toBe("Faster");
    expect(container.textContent).not.toContain("**");
    fireEvent.click(screen.getByText("Install update"));
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.querySelector(".error-summary")?.textContent).toBe("The update could not be verified as genuine, so it was not installed.");
    expect(alert.querySelector("details pre")?.textContent).toBe("invalid update signature: not a minisign signature");
  });

  // The settings screen is long: the result of a check stands under its button and is brought
  // into view, whatever it is.
  test.each([
    ["an update offered", { currentVersion: "0.7.0", version: "9.9.9", date: null, body: null }, "Version 9.9.9 is available."],
    ["no update", null, "You have the latest version."],
    ["a failed check", new Error("update check failed: connection refused"), "The update service could not be reached."],
  ])("with %s, bring the result into view under the button", async (_, answer, words) => {
    installBridge({ "plugin:app|version": "0.7.0", "plugin:updater|check": answer });
    const shown: Element[] = [];
    const proto = Element.prototype as unknown as { scrollIntoView?: (o?: unknown) => void };
    const before = proto.scrollIntoView;
    proto.scrollIntoView = function (this: Element) {
      shown.push(this);
    };
    try {
      const { container } = render(<Updates />);
      fireEvent.click(screen.getByText("Check for updates"));
      await flush();
      const result = container.querySelector(".update-result")!;
      expect(result.textContent).toContain(words);
      expect(shown).toContain(result);
      // Below the button that asked.
      expect(container.querySelector("#update-check")!.compareDocumentPosition(result) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    } finally {
      proto.scrollIntoView = before;
    }
  });
});

describe("file previews", () => {
  test("code is shown and copied exactly as the file holds it, fences included", async () => {
    const code = "Text with a fence:\n```js\nconst a = 1;\n```\nand ~~~ too\n";
    let copied = "";
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void (copied = t) } });
    const { container } = render(<CodeView code={code} lang="markdown" />);
    expect(container.querySelector("code")?.textContent).toBe(code);
    fireEvent.click(screen.getByText("Copy"));
    await flush();
    expect(copied).toBe(code);
  });

  test("a file that is not UTF-8 is read as bytes and shown with replacement characters", async () => {
    const bytes = [0x63, 0x61, 0x66, 0xe9, 0x0a, 0xff, 0x21];
    installBridge({
      read_file_content: new Error("Failed to read file: stream did not contain valid UTF-8"),
      "plugin:fs|read_file": bytes,
    });
    expect(await readText("/home/ada/latin1.txt")).toEqual({ text: "caf\ufffd\n\ufffd!", replaced: true });
    installBridge({ read_file_content: new Error("File not found: /nope") });
    await expect(readText("/nope")).rejects.toThrow("File not found: /nope");
  });
});

describe("the model for new answers", () => {
  const catalogue: Record<string, [string, string, string][]> = {
    anthropic: [["claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "premium"], ["claude-opus-4-1-20250805", "Claude Opus 4.1", "premium"], ["claude-sonnet-4-20250514", "Claude Sonnet 4", "balanced"]],
    gemini: [["gemini-2.5-pro", "Gemini 2.5 Pro", "premium"], ["gemini-2.5-flash", "Gemini 2.5 Flash", "balanced"], ["gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "fast"]],
    openai: [["gpt-4.1", "GPT-4.1", "balanced"], ["gpt-4.1-mini", "GPT-4.1 Mini", "fast"], ["o3", "o3", "premium"]],
  };
  // A chosen model decides the provider; the screen names the model that answers conversations
  // and the provider of the magic actions, and stores the choice as it was made.
  test("the screen says which model answers and what the choice decides", async () => {
    let active = { provider: "anthropic", model: "claude-opus-4-1-20250805" };
    const bridge = installBridge({
      get_llm_api_key_status: (a: Record<string, unknown>) => ({ isSet: a.provider !== "gemini", maskedKey: null }),
      get_provider_models: (a: Record<string, unknown>) => catalogue[a.provider as string].map(([model]) => ({ provider: a.provider, model })),
      get_model_info: (a: Record<string, unknown>) => {
        const m = a.model as { provider: string; model: string };
        const [modelId, displayName, tier] = catalogue[m.provider].find(([id]) => id === m.model)!;
        return { provider: m.provider, modelId, displayName, contextWindow: 1, maxOutputTokens: 1, tier };
      },
      get_active_model: () => active,
      set_active_model: (a: Record<string, unknown>) => void (active = a.model as typeof active),
    });
    store.user.value = { id: 1, email: "ada@example.com", name: "Ada", displayName: "Ada", avatarUrl: null, onboardingCompleted: true };
    const { container } = render(<SettingsScreen />);
    const words = () => container.querySelector("#model-answers")?.textContent ?? "";
    await waitFor(() => expect(words()).toContain("Conversations are answered by Claude Sonnet 4 (Anthropic)."), { timeout: 120_000 });
    expect(words()).toContain("Choosing Claude Opus 4.1 decides the provider only");
    expect(words()).toContain("(Claude Sonnet 4, Gemini 2.5 Flash, GPT-4.1 Mini)");
    expect(words()).toContain("Magic actions (titles, the desk fill-in, prompts made from a conversation, problem reports) use Anthropic");
    expect([...container.querySelectorAll("#active-model option")].filter((o) => o.textContent!.endsWith("answers conversations")).map((o) => o.getAttribute("value")))
      .toEqual(["anthropic/claude-sonnet-4-20250514", "gemini/gemini-2.5-flash", "openai/gpt-4.1-mini"]);

    fireEvent.change(container.querySelector("#active-model")!, { target: { value: "openai/o3" } });
    await waitFor(() => expect(container.querySelector(".settings .ok")?.textContent).toBe("Model changed. New answers come from GPT-4.1 Mini (OpenAI)."), { timeout: 120_000 });
    expect(bridge.called("set_active_model")).toEqual([{ model: { provider: "openai", model: "o3" } }]);
    expect(words()).toContain("Conversations are answered by GPT-4.1 Mini (OpenAI). Choosing o3 decides the provider only");
    expect(words()).toContain("use Anthropic, the first provider with a key");
  }, 240_000);
});
