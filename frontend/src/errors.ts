// Failures as the user reads them. A native command fails with one error text; the page shows it
// in plain words, never a database message, and keeps a long provider answer behind "Details".
import { errorText } from "./native.ts";

// The failure of one native command: the command's name beside its unchanged error text.
export class CommandError extends Error {
  constructor(
    readonly command: string,
    readonly text: string,
  ) {
    super(text);
    this.name = "CommandError";
  }
  // The dispatcher's own answer for a name it does not know; a command that merely mentions
  // another program ("command npx not found") is a failure like any other.
  get missing(): boolean {
    return this.text === `command ${this.command} not found`;
  }
}

// True when this build of the program has no such command.
export function isMissingCommand(e: unknown): boolean {
  return e instanceof CommandError && e.missing;
}

export interface Explained {
  summary: string;
  // The cause as it came, cut to a readable length; nothing when the summary says it all.
  details: string | null;
}

const DETAILS_MAX = 2000;
const SUMMARY_MAX = 240;

// At most `max` characters of `text`, saying how much was left out.
export function cut(text: string, max = DETAILS_MAX): string {
  if (text.length <= max) return text;
  return `${text.slice(0, max)}… (${(text.length - max).toLocaleString("en-US")} more characters)`;
}

// Texts of the local database: they help nobody who reads them on a screen.
const DATABASE_TEXT =
  /constraint failed|no such (table|column)|database (is locked|table is locked|disk image is malformed|or disk is full)|unable to open database|disk I\/O error|readonly database|SQL logic error|file is not a database|datatype mismatch|Query returned no rows|Invalid column type|\bsqlite/i;

export function isDatabaseText(text: string): boolean {
  return DATABASE_TEXT.test(text);
}

// The message of a provider's error body: the JSON error's own message, or an HTML page's title.
function bodyMessage(body: string): string | null {
  const trimmed = body.trim();
  try {
    const v = JSON.parse(trimmed) as Record<string, unknown>;
    const err = v && typeof v === "object" ? (v.error ?? v) : null;
    const message =
      typeof err === "string" ? err : err && typeof err === "object" ? (err as Record<string, unknown>).message : null;
    if (typeof message === "string" && message.trim()) return message.trim();
  } catch {
    /* not JSON */
  }
  const title = /<title[^>]*>([^<]{1,200})<\/title>/i.exec(trimmed)?.[1]?.trim();
  return title || null;
}

function clip(text: string): string {
  const one = text.replace(/\s+/g, " ").trim();
  return one.length > SUMMARY_MAX ? `${one.slice(0, SUMMARY_MAX)}…` : one;
}

// A native error text in plain words with its details.
export function explainText(raw: string, feature = "This feature"): Explained {
  let text = raw.startsWith("Interaction failed: ") ? raw.slice("Interaction failed: ".length) : raw;
  if (isDatabaseText(text))
    return { summary: "The program could not read or write its local data. Please try again.", details: null };
  let m = /^API validation failed: (\d{3} [^-]*?) - ([\s\S]*)$/.exec(text);
  if (m) {
    const status = m[1].trim();
    let said = bodyMessage(m[2]);
    // An HTML error page's title mostly repeats the status.
    if (said && (status.toLowerCase().includes(said.toLowerCase()) || said.toLowerCase().includes(status.toLowerCase())))
      said = null;
    return {
      summary: `The provider answered ${status}${said ? `: ${clip(said)}` : "."}`,
      details: m[2].trim() ? cut(m[2].trim()) : null,
    };
  }
  m = /^Bad request: ([\s\S]*)$/.exec(text);
  if (m) {
    const said = bodyMessage(m[1]);
    return { summary: `The provider refused the request${said ? `: ${clip(said)}` : "."}`, details: cut(m[1].trim()) || null };
  }
  m = /^(Anthropic|Gemini|Google Gemini|OpenAI) API error: ([\s\S]*)$/.exec(text);
  if (m) {
    const said = bodyMessage(m[2]);
    return {
      summary: `${m[1]} answered with an error${said ? `: ${clip(said)}` : "."}`,
      details: m[2].trim() ? cut(m[2].trim()) : null,
    };
  }
  m = /^API request failed: ([\s\S]*)$/.exec(text);
  if (m) {
    const said = bodyMessage(m[1]);
    return {
      summary: `The provider answered with an error${said ? `: ${clip(said)}` : "."}`,
      details: m[1].trim() ? cut(m[1].trim()) : null,
    };
  }
  m = /^Request failed: ([\s\S]*)$/.exec(text);
  if (m) return { summary: "The provider could not be reached.", details: cut(m[1]) };
  m = /^Failed to parse JSON: ([\s\S]*)$/.exec(text);
  if (m) return { summary: "The provider's answer could not be read.", details: cut(m[1]) };
  m = /^Failed to validate API key: ([\s\S]*)$/.exec(text);
  if (m) return { summary: "The provider could not be reached to check the key.", details: cut(m[1]) };
  text = text.trim();
  if (!text) return { summary: `${feature} failed.`, details: null };
  if (text.length > SUMMARY_MAX || text.includes("\n")) return { summary: clip(text.split("\n")[0]), details: cut(text) };
  return { summary: text, details: null };
}

// A failure of any kind in plain words: a missing command becomes a plain statement.
export function explain(e: unknown, feature = "This feature"): Explained {
  if (isMissingCommand(e)) return { summary: `${feature} is not available in this build.`, details: null };
  return explainText(errorText(e), feature);
}

export function describeError(e: unknown, feature = "This feature"): string {
  return explain(e, feature).summary;
}
