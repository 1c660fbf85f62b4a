// The state of the management screens: which screen is open, a desk's MCP servers with their live
// statuses, and the auto-connect of a desk's servers when the desk is opened.
import { effect, signal } from "@preact/signals";
import { commands, type Capabilities, type McpServer, type ServerStatus, type StatusChanged } from "./commands.ts";
import { describeError, isMissingCommand } from "./errors.ts";
import { listen, type Unlisten } from "./native.ts";
import { currentDesk, deskId, onSignOut, step } from "./store.ts";

export type Screen = "desk" | "settings" | "vault" | "servers" | "prompts";
export const screen = signal<Screen | null>(null);
// The desk settings open with the model's fill-in already asked for (from the servers screen).
export const fillRequested = signal(false);

export interface LiveStatus {
  status: ServerStatus;
  error: string | null;
  capabilities: Capabilities | null;
}
export const servers = signal<McpServer[]>([]);
export const serversDesk = signal<string | null>(null);
export const serversError = signal<string | null>(null);
// Live statuses by server id (the record id in decimal).
export const statuses = signal<Record<string, LiveStatus>>({});

export function statusOf(id: number): LiveStatus {
  return statuses.value[String(id)] ?? { status: "Disconnected", error: null, capabilities: null };
}

export function setStatus(id: string, s: LiveStatus) {
  statuses.value = { ...statuses.value, [id]: s };
}

export async function loadServers(desk: string) {
  try {
    const [list, map] = await Promise.all([commands.listServers(desk), commands.statuses(desk).catch(() => ({}))]);
    if (deskId.value !== desk) return;
    servers.value = list;
    serversDesk.value = desk;
    serversError.value = null;
    const next: Record<string, LiveStatus> = {};
    for (const [id, s] of Object.entries(map ?? {}))
      next[id] = { status: s.status, error: s.error, capabilities: s.capabilities };
    statuses.value = next;
  } catch (e) {
    if (deskId.value !== desk) return;
    servers.value = [];
    serversDesk.value = desk;
    statuses.value = {};
    serversError.value = describeError(e, "MCP servers");
  }
}

export function applyStatusEvent(p: StatusChanged) {
  if (!p || p.desk_id !== deskId.value) return;
  const before = statuses.value[p.server_id];
  const capabilities =
    p.status === "Connected"
      ? { tools: p.tools ?? [], resources: p.resources ?? [], prompts: p.prompts ?? [] }
      : p.status === "Connecting"
        ? (before?.capabilities ?? null)
        : null;
  setStatus(p.server_id, { status: p.status, error: p.error ?? null, capabilities });
}

// Opening a desk logs the switch, then starts its active servers one after the other.
async function openedDesk(id: string, name: string) {
  await commands.logDeskSwitch(name, id).catch(() => null);
  try {
    await commands.autoConnect(id);
  } catch (e) {
    if (!isMissingCommand(e)) serversError.value = describeError(e, "MCP servers");
  }
  if (deskId.value === id) await loadServers(id);
}

onSignOut(() => {
  screen.value = null;
  fillRequested.value = false;
  servers.value = [];
  statuses.value = {};
  serversDesk.value = null;
});

export async function startManage(): Promise<Unlisten> {
  const stop = await listen<StatusChanged>("mcp_status_changed", applyStatusEvent);
  let last: string | null = null;
  const dispose = effect(() => {
    const id = deskId.value;
    const desk = currentDesk.value;
    if (step.value !== "done") last = null;
    if (step.value !== "done" || !id || !desk || id === last) return;
    last = id;
    servers.value = [];
    statuses.value = {};
    serversDesk.value = null;
    void openedDesk(id, desk.name);
  });
  return () => {
    stop();
    dispose();
  };
}
