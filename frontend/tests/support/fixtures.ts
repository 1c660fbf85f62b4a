// Records as the native side answers them, and the browser parts the test document lacks.
import type { ChatItem, Desk } from "../../src/commands.ts";

export function desk(p: Partial<Desk> = {}): Desk {
  return {
    id: "d1", name: "Research", description: null, category: "general", integrations: "[]", theme: null,
    enrichedData: null, systemPrompt: null, position: 1, createdAt: "2025-06-01T12:00:00Z", ...p,
  };
}

export function item(p: Partial<ChatItem> = {}): ChatItem {
  return {
    item_id: "i1", conversation_id: 7, item_type: "user", sequence: 1, round_number: null, content: null,
    thoughts: null, tool_name: null, tool_use_id: null, execution_id: null, parameters: null, result: null,
    error: null, execution_time_ms: null, level: null, file_resource_ids: null, created_at: "2025-06-01T12:00:00Z",
    ...p,
  };
}

// The conversation list measures its rows; the test document has no layout to observe.
export function stubResizeObserver() {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}
