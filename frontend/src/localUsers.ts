// The local users known on this computer, so that the welcome card can offer to continue as one
// of them. Only their names and e-mail addresses are kept, in the page's own storage; one entry
// per person, whatever the letter case their address was typed in.
import { emailKey, sameEmail } from "./email.ts";

export interface KnownUser {
  name: string;
  email: string;
}

const KEY = "quillora.localUsers";
const MAX = 5;

// The stored list, the most recent entry of each person first.
function read(): KnownUser[] {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "[]");
    if (!Array.isArray(v)) return [];
    const seen = new Set<string>();
    const out: KnownUser[] = [];
    for (const u of v) {
      if (!u || typeof u.name !== "string" || typeof u.email !== "string" || seen.has(emailKey(u.email))) continue;
      seen.add(emailKey(u.email));
      out.push({ name: u.name, email: u.email });
    }
    return out.slice(0, MAX);
  } catch {
    return [];
  }
}

function write(list: KnownUser[]) {
  try {
    localStorage.setItem(KEY, JSON.stringify(list.slice(0, MAX)));
  } catch {
    /* the card then simply offers no shortcut */
  }
}

export function knownUsers(): KnownUser[] {
  return read();
}

// The user that just signed in as a local user goes first, with the address as the native side
// answered it (the spelling first stored).
export function rememberUser(u: KnownUser) {
  write([{ name: u.name, email: u.email }, ...read().filter((k) => !sameEmail(k.email, u.email))]);
}

export function forgetUser(email: string) {
  write(read().filter((k) => !sameEmail(k.email, email)));
}
