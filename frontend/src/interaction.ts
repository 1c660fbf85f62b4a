// The live view of one running interaction, built round by round from the native events. A pure
// reducer: the store feeds it the events of the conversation on screen.
export interface LiveTool {
  executionId: string;
  toolUseId: string;
  name: string;
  parameters: unknown;
  status: "running" | "success" | "error" | "cancelled";
  result: unknown;
  error: string | null;
  executionTimeMs: number | null;
}

export interface LiveRound {
  round: number;
  content: string;
  thoughts: string | null;
  isFinal: boolean;
  tools: LiveTool[];
}

export type LiveStatus = "running" | "complete" | "error" | "cancelled";

export interface LiveInteraction {
  conversationId: number;
  status: LiveStatus;
  rounds: LiveRound[];
  error: string | null;
  cancelling: boolean;
  userText: string;
  // The files that went with the question, for sending it again.
  fileResourceIds?: string[];
}

export type InteractionEventName =
  | "llm-content-received"
  | "llm-thoughts-received"
  | "tool-execution-started"
  | "tool-execution-completed"
  | "interaction-complete"
  | "interaction-error"
  | "interaction-cancelled";

export const INTERACTION_EVENTS: InteractionEventName[] = [
  "llm-content-received",
  "llm-thoughts-received",
  "tool-execution-started",
  "tool-execution-completed",
  "interaction-complete",
  "interaction-error",
  "interaction-cancelled",
];

type Payload = Record<string, unknown>;

export function startInteraction(conversationId: number, userText = "", fileResourceIds: string[] = []): LiveInteraction {
  return { conversationId, status: "running", rounds: [], error: null, cancelling: false, userText, fileResourceIds };
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}
function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

function withRound(state: LiveInteraction, round: number, change: (r: LiveRound) => LiveRound): LiveInteraction {
  const rounds = state.rounds.slice();
  let index = rounds.findIndex((r) => r.round === round);
  if (index < 0) {
    rounds.push({ round, content: "", thoughts: null, isFinal: false, tools: [] });
    rounds.sort((a, b) => a.round - b.round);
    index = rounds.findIndex((r) => r.round === round);
  }
  rounds[index] = change(rounds[index]);
  return { ...state, rounds };
}

// The round that tools belong to: the events of tools carry no round, so they go with the latest.
function currentRound(state: LiveInteraction): number {
  return state.rounds.length ? state.rounds[state.rounds.length - 1].round : 1;
}

function changeTool(state: LiveInteraction, executionId: string, change: (t: LiveTool) => LiveTool): LiveInteraction {
  return {
    ...state,
    rounds: state.rounds.map((r) =>
      r.tools.some((t) => t.executionId === executionId)
        ? { ...r, tools: r.tools.map((t) => (t.executionId === executionId ? change(t) : t)) }
        : r,
    ),
  };
}

// Applies one event; events of other conversations and events after the end change nothing.
export function applyEvent(state: LiveInteraction, name: string, payload: Payload): LiveInteraction {
  if (!payload || num(payload.conversationId, NaN) !== state.conversationId) return state;
  if (state.status !== "running") return state;
  switch (name) {
    case "llm-thoughts-received":
      return withRound(state, num(payload.interactionRound, 1), (r) => ({ ...r, thoughts: text(payload.thoughts) }));
    case "llm-content-received":
      return withRound(state, num(payload.interactionRound, 1), (r) => ({
        ...r,
        content: text(payload.content) ?? "",
        isFinal: payload.isFinal === true,
        thoughts: text(payload.thoughts) ?? r.thoughts,
      }));
    case "tool-execution-started": {
      const tool: LiveTool = {
        executionId: String(payload.toolExecutionId ?? ""),
        toolUseId: String(payload.toolUseId ?? ""),
        name: String(payload.toolName ?? "tool"),
        parameters: payload.parameters ?? null,
        status: "running",
        result: null,
        error: null,
        executionTimeMs: null,
      };
      return withRound(state, currentRound(state), (r) => ({ ...r, tools: [...r.tools, tool] }));
    }
    case "tool-execution-completed":
      return changeTool(state, String(payload.toolExecutionId ?? ""), (t) => ({
        ...t,
        status: payload.success === true ? "success" : payload.errorMessage === "Cancelled by user" ? "cancelled" : "error",
        result: payload.resultData ?? null,
        error: text(payload.errorMessage),
        executionTimeMs: num(payload.executionTimeMs, 0),
      }));
    case "interaction-complete":
      return { ...state, status: "complete", cancelling: false };
    case "interaction-error":
      return { ...state, status: "error", error: text(payload.error) ?? "The interaction failed.", cancelling: false };
    case "interaction-cancelled":
      return finishCancelled(state);
    default:
      return state;
  }
}

// Ends the interaction as cancelled: tools still running are marked cut off.
export function finishCancelled(state: LiveInteraction): LiveInteraction {
  return {
    ...state,
    status: "cancelled",
    cancelling: false,
    rounds: state.rounds.map((r) => ({
      ...r,
      tools: r.tools.map((t) => (t.status === "running" ? { ...t, status: "cancelled" } : t)),
    })),
  };
}

// The answer of `execute_llm_interaction` for a stopped turn, whatever the turn was waiting for.
export const CANCELLED_ANSWER = "Interaction cancelled";

// Settles the interaction from the command's own answer, for when the final event was missed.
export function settleFromAnswer(state: LiveInteraction, outcome: { ok: true } | { ok: false; error: string }) {
  if (state.status !== "running") return state;
  if (outcome.ok) return { ...state, status: "complete" as const, cancelling: false };
  if (outcome.error === CANCELLED_ANSWER) return finishCancelled(state);
  return { ...state, status: "error" as const, error: outcome.error, cancelling: false };
}

// The live view to keep once the conversation's stored items are read again after the turn ended.
// When the store holds the user's message it also holds what the turn said and did (its answers,
// tools and the note of an error or a stop), so the live copy goes, and only a closing line the
// store lacks stays. A running turn, or one whose message was never stored, is kept as it is.
export function afterReload(
  state: LiveInteraction,
  stored: { item_type: string; content?: string | null }[],
): LiveInteraction | null {
  if (state.status === "running") return state;
  const held = stored.some((i) => i.item_type === "user" && i.content === state.userText);
  if (!held) return state;
  if (state.status === "complete" || stored[stored.length - 1]?.item_type === "system") return null;
  return { ...state, userText: "", rounds: [] };
}
