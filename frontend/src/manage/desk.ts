// The rules of a desk's settings: the form of its name, category, description and system prompt,
// the edit it sends (every field, so that none is lost), and the model's fill-in as a proposal
// that fills the form without saving it.
import type { Capabilities, Desk, DeskEdit, McpServer } from "../commands.ts";

export const DESK_CATEGORIES = ["general", "research", "writing", "development", "data", "support", "personal"];

export interface DeskForm {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
}

export function deskToForm(d: Desk): DeskForm {
  return { name: d.name, category: d.category, description: d.description ?? "", systemPrompt: d.systemPrompt ?? "" };
}

export function checkDeskForm(f: DeskForm): Record<string, string> {
  return f.name.trim() ? {} : { name: "Please enter a name" };
}

// An optional text as the desk keeps it: unchanged when the field still shows what is stored,
// none when it was emptied.
function optional(typed: string, stored: string | null): string | null {
  if (typed === (stored ?? "")) return stored;
  return typed.trim() ? typed : null;
}

// The edit of `desk` that stores the form: every field goes, changed or not.
export function deskEdit(desk: Desk, f: DeskForm): DeskEdit {
  return {
    name: f.name.trim() || desk.name,
    category: f.category.trim() || desk.category || "general",
    description: optional(f.description, desk.description),
    systemPrompt: optional(f.systemPrompt, desk.systemPrompt),
  };
}

// The same desk with only its name changed.
export function renamed(desk: Desk, name: string): DeskEdit {
  return { name, category: desk.category, description: desk.description, systemPrompt: desk.systemPrompt };
}

export interface DeskFill {
  name: string;
  category: string;
  description: string;
  systemPrompt: string;
  starters: string[];
}

// The desk settings in a fill-in answer; nothing when it names no desk.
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

// The form with the proposal written in; what the proposal leaves empty keeps what was there.
export function withFill(f: DeskForm, fill: DeskFill): DeskForm {
  return {
    name: fill.name || f.name,
    category: fill.category ? fill.category.toLowerCase() : f.category,
    description: fill.description || f.description,
    systemPrompt: fill.systemPrompt || f.systemPrompt,
  };
}

// What the fill-in is told: the desk's connected servers with their capabilities, or the desk
// itself when none is connected.
export function fillContext(
  desk: Desk,
  connected: { server: McpServer; capabilities: Capabilities }[],
): Record<string, unknown> {
  const caps = connected.map((c) => c.capabilities);
  return {
    server: connected.length
      ? {
          name: connected.map((c) => c.server.name).join(", "),
          packageName: connected
            .map((c) => c.server.args.find((a) => !a.startsWith("-")) ?? c.server.url ?? "")
            .join(", "),
          description: desk.description ?? "",
        }
      : { name: desk.name, packageName: "", description: desk.description ?? "" },
    capabilities: {
      tools: caps.flatMap((c) => c.tools),
      resources: caps.flatMap((c) => c.resources),
      prompts: caps.flatMap((c) => c.prompts),
    },
  };
}
