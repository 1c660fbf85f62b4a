// What the management screens send and the rules of their forms: API keys and models, the vault,
// a desk's MCP servers and their tools, saved prompts, magic operations, feedback and updates.
// Everything here is free of the screen, so the rules can be checked on their own.
import type { Prompt, PromptVariable, Provider } from "./api.ts";
import { invoke } from "./native.ts";

export const PROVIDERS: Provider[] = ["anthropic", "gemini", "openai"];

export interface KeyStatus {
  isSet: boolean;
  maskedKey: string | null;
}
export interface LLMModel {
  provider: Provider;
  model: string;
}
export interface ModelInfo {
  provider: Provider;
  modelId: string;
  displayName: string;
  contextWindow: number;
  maxOutputTokens: number;
  tier: string;
}
export interface VaultEntry {
  id: string;
  provider: string;
  displayName: string;
  metadata: Record<string, unknown> | null;
  createdAt: string;
  lastUsed: string | null;
  useCount: number;
  usedInDesks: string[];
}
export type TransportType = "Stdio" | "HttpStreamable";
export interface McpServerConfig {
  name: string;
  transport_type: TransportType;
  command: string | null;
  args: string[];
  env: Record<string, string>;
  working_dir: string | null;
  url: string | null;
  headers: Record<string, string>;
}
export interface McpServer {
  id: number;
  deskId: string;
  name: string;
  transportType: string;
  isActive: boolean;
  createdAt: string;
  updatedAt: string;
  command: string | null;
  args: string[];
  env: Record<string, string>;
  workingDir: string | null;
  url: string | null;
  headers: Record<string, string>;
}
export interface ToolInfo {
  name: string;
  description: string | null;
  inputSchema: JsonSchema;
}
export interface ResourceInfo {
  name: string;
  description: string | null;
  uri: string;
  mimeType: string | null;
}
export interface PromptInfo {
  name: string;
  description: string | null;
  arguments: { name: string; description: string | null; required: boolean }[];
}
export interface Capabilities {
  tools: ToolInfo[];
  resources: ResourceInfo[];
  prompts: PromptInfo[];
}
export type ServerStatus = "Connected" | "Disconnected" | "Connecting" | "Error";
export interface ServerStatusInfo {
  server_id: string;
  status: ServerStatus;
  error: string | null;
  capabilities: Capabilities | null;
}
export interface StatusChanged {
  desk_id: string;
  server_id: string;
  server_name: string;
  status: ServerStatus;
  tools: ToolInfo[] | null;
  resources: ResourceInfo[] | null;
  prompts: PromptInfo[] | null;
  error: string | null;
}
export interface UpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}
export interface CatalogueServer {
  id: string;
  name: string;
  description: string;
  category: string;
  npmPackageName: string;
  [key: string]: unknown;
}

export const manageApi = {
  keyStatus: (provider: Provider) => invoke<KeyStatus>("get_llm_api_key_status", { provider }),
  validateKey: (provider: Provider, apiKey: string) => invoke<boolean>("validate_llm_api_key", { provider, apiKey }),
  setKey: (provider: Provider, apiKey: string) => invoke<unknown>("set_llm_api_key", { provider, apiKey }),
  clearKey: (provider: Provider) => invoke<unknown>("clear_llm_api_key", { provider }),
  providerModels: (provider: Provider) => invoke<LLMModel[]>("get_provider_models", { provider }),
  modelInfo: (model: LLMModel) => invoke<ModelInfo>("get_model_info", { model }),
  activeModel: () => invoke<LLMModel>("get_active_model"),
  setActiveModel: (model: LLMModel) => invoke<unknown>("set_active_model", { model }),
  vaultList: () => invoke<VaultEntry[]>("vault_list_credentials"),
  vaultSearch: (provider: string) => invoke<VaultEntry[]>("vault_search_by_provider", { provider }),
  vaultDelete: (vaultId: string) => invoke<unknown>("vault_delete_credential", { vaultId }),
  vaultCleanup: () => invoke<number>("vault_cleanup_orphaned"),
  magicLogs: () => invoke<string>("get_magic_logs_directory"),
  openPath: (path: string) => invoke<unknown>("open_file_external", { filePath: path }),
  openUrl: (url: string) => invoke<unknown>("open_external_url", { url }),
  resetOAuth: () => invoke<string>("clear_mcp_oauth_tokens"),
  version: () => invoke<string>("plugin:app|version"),
  checkUpdate: () => invoke<UpdateInfo | null>("plugin:updater|check"),
  installUpdate: () => invoke<unknown>("plugin:updater|download_and_install"),
  restart: () => invoke<unknown>("plugin:process|restart"),
  listServers: (deskId: string) => invoke<McpServer[]>("mcp_list_servers", { deskId }),
  addServer: (deskId: string, config: McpServerConfig) => invoke<McpServer>("mcp_add_server", { deskId, config }),
  updateServer: (serverId: number, config: McpServerConfig) =>
    invoke<McpServer>("mcp_update_server", { serverId, config }),
  deleteServer: (serverId: number, deskId: string) => invoke<unknown>("mcp_delete_server", { serverId, deskId }),
  connect: (deskId: string, serverId: number) =>
    invoke<unknown>("mcp_connect_server", { deskId, serverId: String(serverId) }),
  disconnect: (deskId: string, serverId: number) =>
    invoke<unknown>("mcp_disconnect_server", { deskId, serverId: String(serverId) }),
  autoConnect: (deskId: string) => invoke<string[]>("mcp_auto_connect_desk_servers", { deskId }),
  testConnection: (config: McpServerConfig) => invoke<Capabilities>("mcp_test_connection", { config }),
  statuses: (deskId: string) => invoke<Record<string, ServerStatusInfo>>("mcp_get_all_server_statuses", { deskId }),
  readResource: (deskId: string, serverId: number, uri: string) =>
    invoke<unknown>("mcp_get_server_resource", { deskId, serverId: String(serverId), uri }),
  getPrompt: (deskId: string, serverId: number, name: string, args: Record<string, string>) =>
    invoke<unknown>("mcp_get_server_prompt", { deskId, serverId: String(serverId), name, arguments: args }),
  callTool: (deskId: string, serverId: number, toolName: string, args: Record<string, unknown>) =>
    invoke<unknown>("mcp_call_server_tool", { deskId, serverId: String(serverId), toolName, arguments: args }),
  catalogue: () => invoke<CatalogueServer[]>("fetch_global_servers"),
  createPrompt: (deskId: string, title: string, content: string, variables: PromptVariable[]) =>
    invoke<Prompt>("create_prompt", { request: { deskId, title, content, variables } }),
  updatePrompt: (id: number, title: string, content: string, variables: PromptVariable[]) =>
    invoke<Prompt>("update_prompt", { request: { id, title, content, variables } }),
  deletePrompt: (promptId: number) => invoke<unknown>("delete_prompt", { promptId }),
  magic: (operationType: string, context: Record<string, unknown>, deskId: string) =>
    invoke<string>("execute_magic_operation", { operationType, context, deskId }),
  feedback: (feedback: string, conversationId: number, deskId: string) =>
    invoke<unknown>("submit_feedback", { feedback, conversationId, deskId }),
  updateDesk: (d: { deskId: string; name: string; category: string; description: string | null; systemPrompt: string | null }) =>
    invoke<unknown>("update_desk", d),
  setDisplayName: (displayName: string) => invoke<unknown>("update_user_display_name", { displayName }),
  logDeskSwitch: (deskName: string, deskId: string) => invoke<unknown>("log_desk_switch", { deskName, deskId }),
};

// ---- secrets ----

// A secret as the screens show it: never more than its last four characters, and nothing of a
// short one.
export function maskSecret(secret: string): string {
  if (!secret) return "";
  if (secret.length <= 8) return "•".repeat(8);
  return `${"•".repeat(8)}${secret.slice(-4)}`;
}

// ---- MCP server form ----

export interface Pair {
  name: string;
  value: string;
  // A value already in the vault: the form shows it masked and sends it only when replaced.
  stored?: boolean;
}
export interface ServerForm {
  name: string;
  transport: TransportType;
  command: string;
  args: string;
  workingDir: string;
  env: Pair[];
  url: string;
  headers: Pair[];
}

export function emptyServerForm(): ServerForm {
  return { name: "", transport: "Stdio", command: "", args: "", workingDir: "", env: [], url: "", headers: [] };
}

// Splits an argument line the way a shell would for plain words, "double" and 'single' quotes.
export function splitArgs(line: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quote: string | null = null;
  let has = false;
  for (const ch of line) {
    if (quote) {
      if (ch === quote) quote = null;
      else cur += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      has = true;
    } else if (/\s/.test(ch)) {
      if (has || cur) out.push(cur);
      cur = "";
      has = false;
    } else cur += ch;
  }
  if (has || cur) out.push(cur);
  return out;
}

export function joinArgs(args: string[]): string {
  return args.map((a) => (a === "" || /[\s"']/.test(a) ? `"${a.replace(/"/g, "'")}"` : a)).join(" ");
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const HEADER_NAME = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

function pairErrors(pairs: Pair[], kind: "env" | "headers", errors: Record<string, string>) {
  const seen = new Set<string>();
  pairs.forEach((p, i) => {
    const name = p.name.trim();
    const key = `${kind}.${i}`;
    if (!name) {
      if (p.value || p.stored) errors[key] = "A name is required";
      return;
    }
    if (kind === "env" && !ENV_NAME.test(name)) errors[key] = "Use letters, digits and _ only, not starting with a digit";
    else if (kind === "headers" && !HEADER_NAME.test(name)) errors[key] = "Not a valid header name";
    else if (seen.has(name.toLowerCase())) errors[key] = "This name is given twice";
    else if (!p.stored && !p.value) errors[key] = "A value is required";
    seen.add(name.toLowerCase());
  });
}

// The form's own checks, keyed by field ("name", "command", "url", "env.0", "headers.1").
export function checkServerForm(form: ServerForm): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!form.name.trim()) errors.name = "Please enter a name";
  if (form.transport === "Stdio") {
    if (!form.command.trim()) errors.command = "Please enter the command that starts the server";
    pairErrors(form.env, "env", errors);
  } else {
    const url = form.url.trim();
    let parsed: URL | null = null;
    try {
      parsed = url ? new URL(url) : null;
    } catch {
      parsed = null;
    }
    if (!url) errors.url = "Please enter the server's address";
    else if (!parsed || (parsed.protocol !== "https:" && parsed.protocol !== "http:"))
      errors.url = "Enter an http:// or https:// address";
    pairErrors(form.headers, "headers", errors);
  }
  return errors;
}

function pairsToMap(pairs: Pair[], includeStored: boolean): Record<string, string> {
  const out: Record<string, string> = {};
  for (const p of pairs) {
    const name = p.name.trim();
    if (!name || (p.stored && !includeStored)) continue;
    if (!p.stored) out[name] = p.value;
  }
  return out;
}

// The configuration the native side receives. Values kept in the vault are not sent again: an
// update with an empty map keeps the stored ones.
export function formToConfig(form: ServerForm): McpServerConfig {
  const stdio = form.transport === "Stdio";
  return {
    name: form.name.trim(),
    transport_type: form.transport,
    command: stdio ? form.command.trim() : null,
    args: stdio ? splitArgs(form.args) : [],
    env: stdio ? pairsToMap(form.env, false) : {},
    working_dir: stdio && form.workingDir.trim() ? form.workingDir.trim() : null,
    url: stdio ? null : form.url.trim(),
    headers: stdio ? {} : pairsToMap(form.headers, false),
  };
}

// The form for a stored server; its secrets live in the vault under these names.
export function serverToForm(s: McpServer, vault: VaultEntry[]): ServerForm {
  const mine = vault.filter((v) => v.metadata?.server_name === s.name && v.metadata?.desk_id === s.deskId);
  const envNames = new Set(mine.map((v) => v.metadata?.env_var_name).filter((n): n is string => typeof n === "string"));
  const headerNames = new Set(mine.map((v) => v.metadata?.header_name).filter((n): n is string => typeof n === "string"));
  for (const n of Object.keys(s.env ?? {})) envNames.add(n);
  for (const n of Object.keys(s.headers ?? {})) headerNames.add(n);
  return {
    name: s.name,
    transport: s.transportType === "http-streamable" ? "HttpStreamable" : "Stdio",
    command: s.command ?? "",
    args: joinArgs(s.args ?? []),
    workingDir: s.workingDir ?? "",
    env: [...envNames].map((name) => ({ name, value: "", stored: true })),
    url: s.url ?? "",
    headers: [...headerNames].map((name) => ({ name, value: "", stored: true })),
  };
}

// ---- a tool's input form, built from its JSON schema ----

export type JsonSchema = Record<string, unknown>;
export type FieldKind = "string" | "number" | "integer" | "boolean" | "enum" | "json";
export interface ToolField {
  name: string;
  kind: FieldKind;
  required: boolean;
  description: string;
  options: string[];
  initial: string;
  secret: boolean;
}

function schemaType(s: JsonSchema): string {
  const t = s.type;
  if (Array.isArray(t)) return String(t.find((x) => x !== "null") ?? "string");
  return typeof t === "string" ? t : "";
}

export function toolFields(schema: JsonSchema | null | undefined): ToolField[] {
  const props = (schema?.properties ?? {}) as Record<string, JsonSchema>;
  const required = new Set(Array.isArray(schema?.required) ? (schema!.required as string[]) : []);
  return Object.entries(props).map(([name, p]) => {
    const prop = p && typeof p === "object" ? p : {};
    const options = Array.isArray(prop.enum) ? prop.enum.map(String) : [];
    const t = schemaType(prop);
    const kind: FieldKind = options.length
      ? "enum"
      : t === "string" || t === "number" || t === "integer" || t === "boolean"
        ? t
        : t === ""
          ? "string"
          : "json";
    const def = prop.default;
    const initial =
      def === undefined ? (kind === "boolean" ? "false" : "") : kind === "json" ? JSON.stringify(def) : String(def);
    return {
      name,
      kind,
      required: required.has(name),
      description: typeof prop.description === "string" ? prop.description : "",
      options,
      initial,
      secret: prop.format === "password" || prop.writeOnly === true || /pass(word)?|secret|token|api[_-]?key/i.test(name),
    };
  });
}

// The arguments of a call from the form's texts, or the errors per field.
export function toolArguments(
  fields: ToolField[],
  values: Record<string, string>,
): { args: Record<string, unknown> } | { errors: Record<string, string> } {
  const args: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const f of fields) {
    const raw = values[f.name] ?? f.initial;
    const text = f.kind === "string" || f.kind === "enum" ? raw : raw.trim();
    if (text === "" && f.kind !== "boolean") {
      if (f.required) errors[f.name] = "Required";
      continue;
    }
    switch (f.kind) {
      case "number":
      case "integer": {
        const n = Number(text);
        if (!Number.isFinite(n) || (f.kind === "integer" && !Number.isInteger(n)))
          errors[f.name] = f.kind === "integer" ? "Enter a whole number" : "Enter a number";
        else args[f.name] = n;
        break;
      }
      case "boolean":
        args[f.name] = text === "true";
        break;
      case "json":
        try {
          args[f.name] = JSON.parse(text);
        } catch {
          errors[f.name] = "Enter valid JSON";
        }
        break;
      case "enum":
        if (!f.options.includes(text)) errors[f.name] = "Choose one of the values";
        else args[f.name] = text;
        break;
      default:
        args[f.name] = text;
    }
  }
  return Object.keys(errors).length ? { errors } : { args };
}

// ---- saved prompts ----

// The variable names that a prompt's text uses, `{{name}}`, in their first order.
export function promptVariableNames(content: string): string[] {
  const names: string[] = [];
  for (const m of content.matchAll(/\{\{\s*([\w.-]+)\s*\}\}/g)) if (!names.includes(m[1])) names.push(m[1]);
  return names;
}

// The variables of an edited prompt: those its text uses, keeping what was said about each.
export function syncVariables(content: string, known: PromptVariable[]): PromptVariable[] {
  return promptVariableNames(content).map(
    (name) => known.find((v) => v.name === name) ?? { name, description: null, defaultValue: null, required: true },
  );
}

export function checkPromptForm(title: string, content: string): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!title.trim()) errors.title = "Please enter a title";
  if (!content.trim()) errors.content = "Please enter the prompt's text";
  return errors;
}

// ---- magic answers ----

// A structured answer (the JSON text of a forced tool call); nothing when it is plain text.
export function parseMagicJson(text: unknown): Record<string, unknown> | null {
  if (typeof text !== "string") return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// A workflow prompt's `{variable}` placeholders become the library's `{{variable}}` ones.
export function workflowToPrompt(answer: Record<string, unknown>): { title: string; content: string } | null {
  const title = typeof answer.name === "string" ? answer.name.trim() : "";
  const content = typeof answer.content === "string" ? answer.content : "";
  if (!title || !content) return null;
  return { title, content: content.replace(/(?<!\{)\{([A-Za-z_][\w-]*)\}(?!\})/g, "{{$1}}") };
}

export interface DeskFill {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
  starters: string[];
}

export function deskFillOf(answer: Record<string, unknown> | null): DeskFill | null {
  if (!answer) return null;
  const text = (k: string) => (typeof answer[k] === "string" ? (answer[k] as string).trim() : "");
  const fill = {
    name: text("deskName"),
    category: text("deskCategory"),
    description: text("deskDescription"),
    systemPrompt: text("systemPrompt"),
    starters: Array.isArray(answer.workflowStarters) ? answer.workflowStarters.filter((s) => typeof s === "string") : [],
  };
  return fill.name ? fill : null;
}
