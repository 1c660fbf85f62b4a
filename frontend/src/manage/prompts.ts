// The rules of the saved prompts: the variables a prompt's text uses, the prompt form's checks, a
// prompt filled in for the composer, and a magic workflow answer turned into a library prompt.
import type { Prompt, PromptVariable } from "../commands.ts";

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

// Fills `{{name}}` placeholders of a saved prompt.
export function fillPrompt(p: Prompt, values: Record<string, string>): string {
  return p.content.replace(/\{\{\s*([\w.-]+)\s*\}\}/g, (m, name: string) => values[name] ?? m);
}

// A workflow prompt's `{variable}` placeholders become the library's `{{variable}}` ones.
export function workflowToPrompt(answer: Record<string, unknown>): { title: string; content: string } | null {
  const title = typeof answer.name === "string" ? answer.name.trim() : "";
  const content = typeof answer.content === "string" ? answer.content : "";
  if (!title || !content) return null;
  return { title, content: content.replace(/(?<!\{)\{([A-Za-z_][\w-]*)\}(?!\})/g, "{{$1}}") };
}
