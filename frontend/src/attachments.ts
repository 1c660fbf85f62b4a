// The files that go with the next message: picked or dropped files and, in the Help Desk, its
// knowledge files (attached by default, the user may leave them out).
import type { Resource } from "./commands.ts";

export const HELP_DESK_NAME = "Help Desk";

export interface Attachment {
  resource: Resource;
  origin: "user" | "help-desk";
  included: boolean;
  // Why the file's content will not go with the message, in plain words; null when it will.
  problem?: string | null;
}

export function isHelpDesk(desk: { name: string } | null | undefined): boolean {
  return !!desk && desk.name === HELP_DESK_NAME;
}

// Adds resources once each: a file attached twice stays one attachment. `problems` holds what is
// known, by resource id, about files whose content cannot be sent.
export function addAttachments(
  list: Attachment[],
  resources: Resource[],
  origin: Attachment["origin"],
  problems: Record<string, string | null> = {},
): Attachment[] {
  const out = list.slice();
  for (const resource of resources) {
    const problem = problems[resource.id] ?? unsendable(resource);
    const existing = out.findIndex((a) => a.resource.id === resource.id);
    if (existing >= 0) out[existing] = { ...out[existing], resource, included: true, problem };
    else out.push({ resource, origin, included: true, problem });
  }
  return out;
}

// The most of one file that goes with a message (the native side reads no more).
export const MAX_ATTACHED_BYTES = 64 * 1024 * 1024;
const SENT_KINDS = new Set(["text", "data", "image", "pdf"]);

// Why a file's content will not go with a message, from its record alone; null when it will.
export function unsendable(r: Resource): string | null {
  if (r.is_available === false) return "This file is no longer where it was attached from, so it cannot be sent.";
  if (r.file_type !== undefined && !SENT_KINDS.has(r.file_type ?? ""))
    return "Only text, data, images and PDFs can be sent; the model gets just this file's name.";
  if (typeof r.size_bytes === "number" && r.size_bytes > MAX_ATTACHED_BYTES)
    return "This file is larger than 64 MB, more than a message can take, so it cannot be sent.";
  return null;
}

// The reason a file refused by the page's file access (the check a preview meets) cannot be sent.
export const OUTSIDE_FILE_ACCESS =
  "This file is outside the folders the program may read, so it cannot be sent. Attach it with the clip button or drop it on the window.";

export function toggleAttachment(list: Attachment[], id: string): Attachment[] {
  return list.map((a) => (a.resource.id === id ? { ...a, included: !a.included } : a));
}

// A user's file is removed; a Help Desk file is only left out, so it can be put back.
export function removeAttachment(list: Attachment[], id: string): Attachment[] {
  return list.flatMap((a) => {
    if (a.resource.id !== id) return [a];
    return a.origin === "help-desk" ? [{ ...a, included: false }] : [];
  });
}

// The ids sent with a message, in order, without repeats.
export function idsToSend(list: Attachment[]): string[] {
  return [...new Set(list.filter((a) => a.included).map((a) => a.resource.id))];
}

// After a send the user's files are gone; the Help Desk files stay, included again.
export function afterSend(list: Attachment[]): Attachment[] {
  return list.filter((a) => a.origin === "help-desk").map((a) => ({ ...a, included: true }));
}

export type PreviewKind = "image" | "pdf" | "text" | "none";

const IMAGE = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;
const TEXT =
  /\.(txt|md|markdown|json|ya?ml|toml|ini|csv|tsv|log|xml|html?|css|scss|js|mjs|cjs|ts|tsx|jsx|py|rb|rs|go|java|kt|c|h|cc|cpp|hpp|cs|swift|php|sh|bash|zsh|sql|lua|r|pl|ex|exs|erl|hs|scala|dart|vue|svelte)$/i;

export function previewKind(name: string, mime: string | null | undefined): PreviewKind {
  const m = (mime ?? "").toLowerCase();
  if (m.startsWith("image/") || IMAGE.test(name)) return "image";
  if (m === "application/pdf" || /\.pdf$/i.test(name)) return "pdf";
  if (m.startsWith("text/") || m.includes("json") || TEXT.test(name)) return "text";
  return "none";
}

const LANG: Record<string, string> = {
  js: "javascript", mjs: "javascript", cjs: "javascript", ts: "typescript", tsx: "tsx", jsx: "jsx", py: "python",
  rb: "ruby", rs: "rust", go: "go", java: "java", kt: "kotlin", c: "c", h: "c", cc: "cpp", cpp: "cpp", hpp: "cpp",
  cs: "csharp", swift: "swift", php: "php", sh: "shellscript", bash: "shellscript", zsh: "shellscript", sql: "sql",
  json: "json", yml: "yaml", yaml: "yaml", toml: "toml", md: "markdown", markdown: "markdown", html: "html",
  htm: "html", css: "css", scss: "scss", xml: "xml", lua: "lua", r: "r", scala: "scala", dart: "dart", vue: "vue",
  svelte: "svelte", ini: "ini", csv: "csv",
};

export function languageOf(name: string): string | null {
  const ext = /\.([^.]+)$/.exec(name)?.[1]?.toLowerCase();
  return ext ? (LANG[ext] ?? null) : null;
}
