// Every native command the page calls, typed: the records they answer and one function per
// command. A failed call rejects with a `CommandError` that names the command beside its text.
import { CommandError } from "./errors.ts";
import { invoke, type InvokeOptions } from "./native.ts";

function call<T>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  let pending: Promise<T>;
  try {
    pending = invoke<T>(cmd, args, options);
  } catch (e) {
    pending = Promise.reject(e);
  }
  return pending.catch((e: unknown) => {
    throw e instanceof CommandError ? e : new CommandError(cmd, e instanceof Error ? e.message : String(e));
  });
}

// ---- records ----

export type Provider = "anthropic" | "gemini" | "openai";

export interface User {
  id: number;
  email: string;
  name: string;
  displayName: string | null;
  avatarUrl: string | null;
  onboardingCompleted: boolean;
}

export type OnboardingStatus = "needsFullOnboarding" | "needsApiKeys" | "needsFirstDesk" | "onboardingComplete";

export interface Desk {
  id: string;
  name: string;
  description: string | null;
  category: string;
  integrations: string;
  theme: string | null;
  enrichedData: string | null;
  systemPrompt: string | null;
  position: number;
  createdAt: string;
}

// What `update_desk` stores: every field of the desk that the user can edit.
export interface DeskEdit {
  name: string;
  category: string;
  description: string | null;
  systemPrompt: string | null;
}

export interface Conversation {
  id: number;
  title: string;
  deskId: string;
  createdAt: string;
  messageCount: number;
}

export interface ChatItem {
  item_id: string;
  conversation_id: number;
  item_type: string;
  sequence: number;
  round_number: number | null;
  content: string | null;
  thoughts: string | null;
  tool_name: string | null;
  tool_use_id: string | null;
  execution_id: string | null;
  parameters: string | null;
  result: string | null;
  error: string | null;
  execution_time_ms: number | null;
  level: string | null;
  file_resource_ids: string | null;
  created_at: string;
}

// How a long conversation's items reach the page before the whole list: its newest items with the
// number of items it has, then each piece before them with the place of its first item; `near`
// tells the place the page shows, whose pieces are read first; once `wanted` says no, the rest is
// not read and the call fails.
export interface ItemsReading {
  newest(items: ChatItem[], count: number): void;
  piece(items: ChatItem[], at: number): void;
  near(): number;
  wanted(): boolean;
}

export interface PromptVariable {
  name: string;
  description: string | null;
  defaultValue: string | null;
  required: boolean;
}

export interface Prompt {
  id: number;
  deskId: string;
  title: string;
  content: string;
  variables: PromptVariable[];
}

export interface Resource {
  id: string;
  path: string;
  name: string;
  resource_type?: string;
  file_type?: string | null;
  mime_type: string | null;
  size_bytes?: number | null;
  is_available?: boolean;
}

export interface OutputStyle {
  filename: string;
  name: string;
  description: string;
}

export interface InteractionSummary {
  conversationId: number;
  totalRounds: number;
  totalToolsExecuted: number;
  conversationComplete: boolean;
}

export interface HistoryMessage {
  role: string;
  content: string;
}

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
export type JsonSchema = Record<string, unknown>;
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
// The payload of "mcp_status_changed".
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
export interface CatalogueServer {
  id: string;
  name: string;
  description: string;
  category: string;
  npmPackageName: string;
  [key: string]: unknown;
}

export interface UpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

// ---- the commands ----

export const commands = {
  // start-up and sign-in
  restoreSession: () => call<User | null>("restore_session"),
  closeSplashscreen: () => call<unknown>("close_splashscreen"),
  checkOnboarding: () => call<unknown>("check_onboarding_status"),
  createLocalUser: (name: string, email: string) => call<User>("create_onboarding_user", { name, email }),
  updateDisplayName: (displayName: string) => call<unknown>("update_user_display_name", { displayName }),
  completeOnboarding: () => call<unknown>("complete_onboarding"),
  login: (email: string, password: string) => call<User>("login", { email, password }),
  logout: () => call<unknown>("logout"),
  startGoogle: () => call<unknown>("start_google_oauth"),
  pollGoogle: () => call<string | null>("poll_oauth_code"),
  exchangeGoogle: (code: string) => call<User>("exchange_code_for_token", { code }),
  createHelpDesk: () => call<unknown>("create_help_desk_for_current_user"),
  catalogue: () => call<CatalogueServer[]>("fetch_global_servers"),

  // desks
  getDesks: () => call<Desk[]>("get_desks"),
  createDesk: (name: string, category = "general", description: string | null = null) =>
    call<Desk>("create_desk", { name, category, description }),
  // Every editable field goes with every edit, so that none is lost by a change of another.
  updateDesk: (deskId: string, edit: DeskEdit) => call<Desk>("update_desk", { deskId, ...edit }),
  deleteDesk: (deskId: string) => call<unknown>("delete_desk", { deskId }),
  updateDeskPositions: (positions: { id: string; position: number }[]) =>
    call<unknown>("update_desk_positions", { positions }),
  logDeskSwitch: (deskName: string, deskId: string) => call<unknown>("log_desk_switch", { deskName, deskId }),

  // conversations and their items
  getConversations: (deskId: string) => call<Conversation[]>("get_conversations_for_desk", { deskId }),
  createConversation: (deskId: string) => call<{ id: number }>("create_conversation_for_desk", { deskId }),
  renameConversation: (id: number, title: string) => call<unknown>("update_conversation_title", { id, title }),
  deleteConversation: (id: number) => call<unknown>("delete_conversation", { id }),
  // A long conversation may come in pieces while the whole list is read (see ItemsReading).
  loadItems: (conversationId: number, reading?: ItemsReading) =>
    call<ChatItem[]>(
      "load_chat_message_items",
      { conversationId },
      reading
        ? {
            firstLook: (items, count) => reading.newest(items as ChatItem[], count),
            piece: (items, at) => reading.piece(items as ChatItem[], at),
            near: () => reading.near(),
            wanted: () => reading.wanted(),
          }
        : undefined,
    ),

  // saved prompts and output styles
  getPrompts: (deskId: string) => call<Prompt[]>("get_prompts_for_desk", { deskId }),
  createPrompt: (deskId: string, title: string, content: string, variables: PromptVariable[]) =>
    call<Prompt>("create_prompt", { request: { deskId, title, content, variables } }),
  updatePrompt: (id: number, title: string, content: string, variables: PromptVariable[]) =>
    call<Prompt>("update_prompt", { request: { id, title, content, variables } }),
  deletePrompt: (promptId: number) => call<unknown>("delete_prompt", { promptId }),
  listOutputStyles: () => call<OutputStyle[]>("list_output_styles"),
  getOutputStyle: (filename: string) =>
    call<{ content?: string; instructions?: string }>("get_output_style", { filename }),

  // files and resources
  helpDeskResourceIds: () => call<string[]>("get_help_desk_resource_ids"),
  getResource: (id: string) => call<Resource>("get_resource", { resourceId: id }),
  addResource: (path: string) => call<Resource>("add_or_get_resource", { filePath: path }),
  readFileContent: (path: string) => call<unknown>("read_file_content", { filePath: path }),
  openPath: (path: string) => call<unknown>("open_file_external", { filePath: path }),
  openUrl: (url: string) => call<unknown>("open_external_url", { url }),
  pickFiles: (title: string) =>
    call<string[] | string | null>("plugin:dialog|open", { options: { multiple: true, directory: false, title } }),
  readFile: (path: string) => call<number[] | ArrayBuffer>("plugin:fs|read_file", { path, options: {} }),
  // Refused with "forbidden path: …" for a file outside the page's file access, as a read would be.
  fileExists: (path: string) => call<boolean>("plugin:fs|exists", { path }),

  // the interaction
  execute: (args: {
    content: string;
    fileResourceIds: string[];
    conversationId: number;
    conversationHistory: HistoryMessage[];
    deskId: string;
  }) => call<InteractionSummary>("execute_llm_interaction", args),
  cancel: (conversationId: number) => call<unknown>("cancel_llm_interaction", { conversationId }),

  // models and API keys
  keyStatus: (provider: Provider) => call<KeyStatus>("get_llm_api_key_status", { provider }),
  validateKey: (provider: Provider, apiKey: string) => call<boolean>("validate_llm_api_key", { provider, apiKey }),
  setKey: (provider: Provider, apiKey: string) => call<unknown>("set_llm_api_key", { provider, apiKey }),
  clearKey: (provider: Provider) => call<unknown>("clear_llm_api_key", { provider }),
  providerModels: (provider: Provider) => call<LLMModel[]>("get_provider_models", { provider }),
  modelInfo: (model: LLMModel) => call<ModelInfo>("get_model_info", { model }),
  activeModel: () => call<LLMModel>("get_active_model"),
  setActiveModel: (model: LLMModel) => call<unknown>("set_active_model", { model }),
  resetOAuth: () => call<string>("clear_mcp_oauth_tokens"),

  // the vault
  vaultList: () => call<VaultEntry[]>("vault_list_credentials"),
  vaultSearch: (provider: string) => call<VaultEntry[]>("vault_search_by_provider", { provider }),
  vaultDelete: (vaultId: string) => call<unknown>("vault_delete_credential", { vaultId }),
  vaultCleanup: () => call<number>("vault_cleanup_orphaned"),

  // a desk's MCP servers
  listServers: (deskId: string) => call<McpServer[]>("mcp_list_servers", { deskId }),
  addServer: (deskId: string, config: McpServerConfig) => call<McpServer>("mcp_add_server", { deskId, config }),
  updateServer: (serverId: number, config: McpServerConfig) =>
    call<McpServer>("mcp_update_server", { serverId, config }),
  deleteServer: (serverId: number, deskId: string) => call<unknown>("mcp_delete_server", { serverId, deskId }),
  connect: (deskId: string, serverId: number) =>
    call<unknown>("mcp_connect_server", { deskId, serverId: String(serverId) }),
  disconnect: (deskId: string, serverId: number) =>
    call<unknown>("mcp_disconnect_server", { deskId, serverId: String(serverId) }),
  autoConnect: (deskId: string) => call<string[]>("mcp_auto_connect_desk_servers", { deskId }),
  testConnection: (config: McpServerConfig) => call<Capabilities>("mcp_test_connection", { config }),
  statuses: (deskId: string) => call<Record<string, ServerStatusInfo>>("mcp_get_all_server_statuses", { deskId }),
  readResource: (deskId: string, serverId: number, uri: string) =>
    call<unknown>("mcp_get_server_resource", { deskId, serverId: String(serverId), uri }),
  getPrompt: (deskId: string, serverId: number, name: string, args: Record<string, string>) =>
    call<unknown>("mcp_get_server_prompt", { deskId, serverId: String(serverId), name, arguments: args }),
  callTool: (deskId: string, serverId: number, toolName: string, args: Record<string, unknown>) =>
    call<unknown>("mcp_call_server_tool", { deskId, serverId: String(serverId), toolName, arguments: args }),

  // magic operations, feedback and analytics
  magic: (operationType: string, context: Record<string, unknown>, deskId: string) =>
    call<string>("execute_magic_operation", { operationType, context, deskId }),
  feedback: (feedback: string, conversationId: number, deskId: string) =>
    call<unknown>("submit_feedback", { feedback, conversationId, deskId }),
  magicLogs: () => call<string>("get_magic_logs_directory"),
  track: (event: string, properties: Record<string, unknown>) =>
    call<unknown>("track_analytics_event", { eventName: event, properties }).catch(() => null),

  // the program itself
  version: () => call<string>("plugin:app|version"),
  checkUpdate: () => call<UpdateInfo | null>("plugin:updater|check"),
  installUpdate: () => call<unknown>("plugin:updater|download_and_install"),
  restart: () => call<unknown>("plugin:process|restart"),
};
