// Typed calls of the native commands the page uses.
import { invoke } from "./native.ts";
import type { User } from "./session.ts";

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

export type Provider = "anthropic" | "gemini" | "openai";

export const api = {
  getDesks: () => invoke<Desk[]>("get_desks"),
  createDesk: (name: string, category = "general", description: string | null = null) =>
    invoke<Desk>("create_desk", { name, category, description }),
  updateDesk: (desk: Desk, name: string) =>
    invoke<Desk>("update_desk", { deskId: desk.id, name, category: desk.category, description: desk.description }),
  deleteDesk: (id: string) => invoke<unknown>("delete_desk", { deskId: id }),
  updateDeskPositions: (positions: { id: string; position: number }[]) =>
    invoke<unknown>("update_desk_positions", { positions }),
  getConversations: (deskId: string) => invoke<Conversation[]>("get_conversations_for_desk", { deskId }),
  createConversation: (deskId: string) => invoke<{ id: number }>("create_conversation_for_desk", { deskId }),
  renameConversation: (id: number, title: string) => invoke<unknown>("update_conversation_title", { id, title }),
  deleteConversation: (id: number) => invoke<unknown>("delete_conversation", { id }),
  loadItems: (conversationId: number) => invoke<ChatItem[]>("load_chat_message_items", { conversationId }),
  getPrompts: (deskId: string) => invoke<Prompt[]>("get_prompts_for_desk", { deskId }),
  listOutputStyles: () => invoke<OutputStyle[]>("list_output_styles"),
  helpDeskResourceIds: () => invoke<string[]>("get_help_desk_resource_ids"),
  getResource: (id: string) => invoke<Resource>("get_resource", { resourceId: id }),
  addResource: (path: string) => invoke<Resource>("add_or_get_resource", { filePath: path }),
  readFileContent: (path: string) => invoke<unknown>("read_file_content", { filePath: path }),
  pickFiles: (title: string) =>
    invoke<string[] | string | null>("plugin:dialog|open", { options: { multiple: true, directory: false, title } }),
  readFile: (path: string) => invoke<number[] | ArrayBuffer>("plugin:fs|read_file", { path, options: {} }),
  createLocalUser: (name: string, email: string) => invoke<User>("create_onboarding_user", { name, email }),
  updateDisplayName: (displayName: string) => invoke<unknown>("update_user_display_name", { displayName }),
  completeOnboarding: () => invoke<unknown>("complete_onboarding"),
  checkOnboarding: () => invoke<unknown>("check_onboarding_status"),
  login: (email: string, password: string) => invoke<User>("login", { email, password }),
  logout: () => invoke<unknown>("logout"),
  startGoogle: () => invoke<unknown>("start_google_oauth"),
  pollGoogle: () => invoke<string | null>("poll_oauth_code"),
  exchangeGoogle: (code: string) => invoke<User>("exchange_code_for_token", { code }),
  validateKey: (provider: Provider, apiKey: string) => invoke<boolean>("validate_llm_api_key", { provider, apiKey }),
  setKey: (provider: Provider, apiKey: string) => invoke<unknown>("set_llm_api_key", { provider, apiKey }),
  clearKey: (provider: Provider) => invoke<unknown>("clear_llm_api_key", { provider }),
  createHelpDesk: () => invoke<unknown>("create_help_desk_for_current_user"),
  track: (event: string, properties: Record<string, unknown>) =>
    invoke<unknown>("track_analytics_event", { eventName: event, properties }).catch(() => null),
  execute: (args: {
    content: string;
    fileResourceIds: string[];
    conversationId: number;
    conversationHistory: unknown[];
    deskId: string;
  }) => invoke<InteractionSummary>("execute_llm_interaction", args),
  cancel: (conversationId: number) => invoke<unknown>("cancel_llm_interaction", { conversationId }),
  title: (messages: { role: string; content: string }[], deskId: string) =>
    invoke<string>("execute_magic_operation", {
      operationType: "ConversationTitle",
      context: { messages, maxLength: 50 },
      deskId,
    }),
};
