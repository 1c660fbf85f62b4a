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

// What a provider's error body says: its message, its kind of error and any status code it
// names. A JSON error (Anthropic's `error.type`, Gemini's `error.status`, OpenAI's `error.code` or
// `error.type`), or an HTML page's title.
interface BodySays {
  message: string | null;
  kinds: string[];
  status: number | null;
}

function bodySays(body: string): BodySays {
  const trimmed = body.trim();
  const out: BodySays = { message: null, kinds: [], status: null };
  try {
    const v = JSON.parse(trimmed) as Record<string, unknown>;
    const err = v && typeof v === "object" ? (v.error ?? v) : null;
    if (typeof err === "string") out.message = err.trim() || null;
    else if (err && typeof err === "object") {
      const e = err as Record<string, unknown>;
      if (typeof e.message === "string" && e.message.trim()) out.message = e.message.trim();
      for (const k of [e.type, e.status, e.code]) if (typeof k === "string") out.kinds.push(k.toLowerCase());
      if (typeof e.code === "number") out.status = e.code;
    }
    return out;
  } catch {
    /* not JSON */
  }
  const title = /<title[^>]*>([^<]{1,200})<\/title>/i.exec(trimmed)?.[1]?.trim();
  if (title) {
    out.message = title;
    const code = /^(\d{3})\b/.exec(title)?.[1];
    if (code) out.status = Number(code);
  }
  return out;
}

function clip(text: string): string {
  const one = text.replace(/\s+/g, " ").trim();
  return one.length > SUMMARY_MAX ? `${one.slice(0, SUMMARY_MAX)}…` : one;
}

// The kinds of trouble with a model provider that a user can act on, each in plain words. `who` is
// the provider's name, or "The provider" when the text does not say which.
type Trouble = "overloaded" | "rate-limit" | "quota" | "auth" | "empty";

const TROUBLE_WORDS: Record<Trouble, (who: string) => string> = {
  overloaded: (who) => `${who} is overloaded right now and could not answer. Please try again in a moment.`,
  "rate-limit": (who) =>
    `${who} is getting more requests from this API key than it allows (its rate limit). Wait a minute, then try again.`,
  quota: (who) => `${who} refused the request: the account's credit or usage quota is used up. Check your plan with ${who}.`,
  auth: (who) => `${who} did not accept the API key. Check or replace the key in Settings.`,
  empty: (who) => `${who} sent an empty answer. Please try again.`,
};

// The trouble a status code and a body point to, if it is one of the kinds above.
function troubleOf(status: number | null, said: BodySays): Trouble | null {
  const kinds = said.kinds.join(" ");
  const message = said.message ?? "";
  if (/insufficient_quota|billing|credit balance/.test(kinds) || /credit balance|exceeded your current quota|billing/i.test(message))
    return "quota";
  if (status === 529 || /overloaded/.test(kinds) || /overloaded/i.test(message)) return "overloaded";
  if (status === 429 || /rate_limit|resource_exhausted|too_many_requests/.test(kinds) || /rate limit|too many requests/i.test(message))
    return "rate-limit";
  if (
    status === 401 ||
    status === 403 ||
    /authentication|permission|unauthenticated|invalid_api_key|api_key_invalid/.test(kinds) ||
    /api key not valid|invalid (x-)?api[- ]key|incorrect api key/i.test(message)
  )
    return "auth";
  if (status === 503 || /unavailable/.test(kinds)) return "overloaded";
  return null;
}

// The texts the provider clients give when an answer holds nothing to show.
const EMPTY_ANSWER =
  /^(Invalid response: "content" is missing or not a list|No candidates in Gemini response|Empty candidates array in Gemini response|No parts in candidate content)$/;
// A JSON reader's complaint about a body with nothing in it.
const EMPTY_BODY = /empty input|unexpected end of input/i;

const PROVIDER_OF: Record<string, string> = { Anthropic: "Anthropic", Gemini: "Google Gemini", "Google Gemini": "Google Gemini", OpenAI: "OpenAI" };

function fileName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// A native error text in plain words with its details.
export function explainText(raw: string, feature = "This feature"): Explained {
  let text = raw.startsWith("Interaction failed: ") ? raw.slice("Interaction failed: ".length) : raw;
  if (text.startsWith("Magic operation request failed: ")) text = text.slice("Magic operation request failed: ".length);
  if (isDatabaseText(text))
    return { summary: "The program could not read or write its local data. Please try again.", details: null };
  const details = (body: string) => (body.trim() ? cut(body.trim()) : null);
  let m = /^API validation failed: (\d{3})([^-]*?) - ([\s\S]*)$/.exec(text);
  if (m) {
    const status = `${m[1]}${m[2]}`.trim();
    const said = bodySays(m[3]);
    const trouble = troubleOf(Number(m[1]), said);
    if (trouble) return { summary: TROUBLE_WORDS[trouble]("The provider"), details: details(`${status} - ${m[3]}`) };
    let message = said.message;
    // An HTML error page's title mostly repeats the status.
    if (message && (status.toLowerCase().includes(message.toLowerCase()) || message.toLowerCase().includes(status.toLowerCase())))
      message = null;
    return { summary: `The provider answered ${status}${message ? `: ${clip(message)}` : "."}`, details: details(m[3]) };
  }
  m = /^Bad request: ([\s\S]*)$/.exec(text);
  if (m) {
    const said = bodySays(m[1]);
    const trouble = troubleOf(null, said);
    if (trouble) return { summary: TROUBLE_WORDS[trouble]("The provider"), details: details(m[1]) };
    return { summary: `The provider refused the request${said.message ? `: ${clip(said.message)}` : "."}`, details: details(m[1]) };
  }
  m = /^(?:(Anthropic|Gemini|Google Gemini|OpenAI) API error|API request failed): ([\s\S]*)$/.exec(text);
  if (m) {
    const who = m[1] ? PROVIDER_OF[m[1]] : "The provider";
    const said = bodySays(m[2]);
    const trouble = troubleOf(said.status, said);
    if (trouble) return { summary: TROUBLE_WORDS[trouble](who), details: details(m[2]) };
    const lead = m[1] ? `${m[1]} answered with an error` : "The provider answered with an error";
    return { summary: `${lead}${said.message ? `: ${clip(said.message)}` : "."}`, details: details(m[2]) };
  }
  if (EMPTY_ANSWER.test(text.trim())) return { summary: TROUBLE_WORDS.empty("The model"), details: text.trim() };
  if (/^Request timed out|^Request failed: [\s\S]*\b(timed out|timeout was reached)/i.test(text))
    return { summary: "The provider did not answer in time. Please try again.", details: cut(text) };
  m = /^(Anthropic|Google Gemini|OpenAI) did not answer within (.+)$/.exec(text);
  if (m) return { summary: `${m[1]} did not answer within ${m[2]}. Please try again.`, details: null };
  m = /^Request failed: ([\s\S]*)$/.exec(text);
  if (m) return { summary: "The provider could not be reached.", details: cut(m[1]) };
  m = /^Failed to read response: ([\s\S]*)$/.exec(text);
  if (m) return { summary: "The provider's answer broke off before it was complete. Please try again.", details: cut(m[1]) };
  m = /^(?:Failed to parse JSON|error decoding response body): ([\s\S]*)$/.exec(text);
  if (m) {
    if (EMPTY_BODY.test(m[1])) return { summary: TROUBLE_WORDS.empty("The provider"), details: cut(text) };
    return { summary: "The provider's answer could not be read.", details: cut(m[1]) };
  }
  m = /^Failed to validate API key: ([\s\S]*)$/.exec(text);
  if (m) return { summary: "The provider could not be reached to check the key.", details: cut(m[1]) };
  m = /^forbidden path: ([\s\S]+)$/.exec(text);
  if (m)
    return {
      summary: `The program may not open ${fileName(m[1].trim())}: it is outside the folders the program reads.`,
      details: cut(m[1]),
    };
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
