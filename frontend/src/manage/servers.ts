// The rules of the MCP servers screen: the server form, checked before anything is sent, the
// configuration the native side receives, and the form of a stored server.
import type { McpServer, McpServerConfig, TransportType, VaultEntry } from "../commands.ts";

export interface Pair {
  name: string;
  value: string;
  // A value already in the vault: the form shows it masked and sends it only when replaced.
  stored?: boolean;
}
export interface ServerForm {
  name: string;
  transport: TransportType;
  command: string;
  // One entry per argument, exactly as the program receives it: nothing is split or quoted.
  args: string[];
  workingDir: string;
  env: Pair[];
  url: string;
  headers: Pair[];
}

export function emptyServerForm(): ServerForm {
  return { name: "", transport: "Stdio", command: "", args: [], workingDir: "", env: [], url: "", headers: [] };
}

// The form of a server from the catalogue: started through npx from its package.
export function catalogueForm(name: string, npmPackageName: string): ServerForm {
  return { ...emptyServerForm(), name, command: "npx", args: ["-y", npmPackageName] };
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const HEADER_NAME = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

function pairErrors(pairs: Pair[], kind: "env" | "headers", errors: Record<string, string>) {
  const seen = new Set<string>();
  pairs.forEach((p, i) => {
    const name = p.name.trim();
    const key = `${kind}.${i}`;
    if (!name) {
      if (p.value || p.stored) errors[key] = "A name is required";
      return;
    }
    if (kind === "env" && !ENV_NAME.test(name)) errors[key] = "Use letters, digits and _ only, not starting with a digit";
    else if (kind === "headers" && !HEADER_NAME.test(name)) errors[key] = "Not a valid header name";
    else if (seen.has(name.toLowerCase())) errors[key] = "This name is given twice";
    else if (!p.stored && !p.value) errors[key] = "A value is required";
    seen.add(name.toLowerCase());
  });
}

// The form's own checks, keyed by field ("name", "command", "url", "env.0", "headers.1").
export function checkServerForm(form: ServerForm): Record<string, string> {
  const errors: Record<string, string> = {};
  if (!form.name.trim()) errors.name = "Please enter a name";
  if (form.transport === "Stdio") {
    if (!form.command.trim()) errors.command = "Please enter the command that starts the server";
    pairErrors(form.env, "env", errors);
  } else {
    const url = form.url.trim();
    let parsed: URL | null = null;
    try {
      parsed = url ? new URL(url) : null;
    } catch {
      parsed = null;
    }
    if (!url) errors.url = "Please enter the server's address";
    else if (!parsed || (parsed.protocol !== "https:" && parsed.protocol !== "http:"))
      errors.url = "Enter an http:// or https:// address";
    pairErrors(form.headers, "headers", errors);
  }
  return errors;
}

function pairsToMap(pairs: Pair[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const p of pairs) {
    const name = p.name.trim();
    if (name && !p.stored) out[name] = p.value;
  }
  return out;
}

// The configuration the native side receives. Values kept in the vault are not sent again: an
// update with an empty map keeps the stored ones. Arguments go as they stand, byte for byte.
export function formToConfig(form: ServerForm): McpServerConfig {
  const stdio = form.transport === "Stdio";
  return {
    name: form.name.trim(),
    transport_type: form.transport,
    command: stdio ? form.command.trim() : null,
    args: stdio ? form.args.slice() : [],
    env: stdio ? pairsToMap(form.env) : {},
    working_dir: stdio && form.workingDir.trim() ? form.workingDir.trim() : null,
    url: stdio ? null : form.url.trim(),
    headers: stdio ? {} : pairsToMap(form.headers),
  };
}

// The form for a stored server; its secrets live in the vault under these names.
export function serverToForm(s: McpServer, vault: VaultEntry[]): ServerForm {
  const mine = vault.filter((v) => v.metadata?.server_name === s.name && v.metadata?.desk_id === s.deskId);
  const envNames = new Set(mine.map((v) => v.metadata?.env_var_name).filter((n): n is string => typeof n === "string"));
  const headerNames = new Set(mine.map((v) => v.metadata?.header_name).filter((n): n is string => typeof n === "string"));
  for (const n of Object.keys(s.env ?? {})) envNames.add(n);
  for (const n of Object.keys(s.headers ?? {})) headerNames.add(n);
  return {
    name: s.name,
    transport: s.transportType === "http-streamable" ? "HttpStreamable" : "Stdio",
    command: s.command ?? "",
    args: [...(s.args ?? [])],
    workingDir: s.workingDir ?? "",
    env: [...envNames].map((name) => ({ name, value: "", stored: true })),
    url: s.url ?? "",
    headers: [...headerNames].map((name) => ({ name, value: "", stored: true })),
  };
}

// How a server's row names what it runs: the command with its arguments, or its address.
export function serverTarget(s: McpServer): string {
  return s.transportType === "stdio" ? [s.command ?? "", ...(s.args ?? [])].join(" ") : (s.url ?? "");
}
