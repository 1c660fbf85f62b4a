// The local users known on this computer, so that the welcome card can offer to continue as one
// of them. Only their names and e-mail addresses are kept, in the page's own storage.
export interface KnownUser {
  name: string;
  email: string;
}

const KEY = "quillora.localUsers";
const MAX = 5;

function read(): KnownUser[] {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? "[]");
    return Array.isArray(v)
      ? v.filter((u): u is KnownUser => !!u && typeof u.name === "string" && typeof u.email === "string").slice(0, MAX)
      : [];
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

const same = (a: string, b: string) => a.trim().toLowerCase() === b.trim().toLowerCase();

export function knownUsers(): KnownUser[] {
  return read();
}

// The user that just signed in as a local user goes first.
export function rememberUser(u: KnownUser) {
  write([{ name: u.name, email: u.email }, ...read().filter((k) => !same(k.email, u.email))]);
}

export function forgetUser(email: string) {
  write(read().filter((k) => !same(k.email, email)));
}
