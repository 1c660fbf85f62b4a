// The page's state: who is signed in, the desks, the conversation on screen with its items, the
// running interactions and the composer's attachments. Components read the signals; the actions
// below are the only writers.
import { batch, computed, signal } from "@preact/signals";
import { api, type ChatItem, type Conversation, type Desk, type OutputStyle, type Prompt } from "./api.ts";
import {
  addAttachments,
  afterSend,
  idsToSend,
  isHelpDesk,
  removeAttachment,
  toggleAttachment,
  type Attachment,
} from "./attachments.ts";
import {
  afterReload,
  applyEvent,
  INTERACTION_EVENTS,
  settleFromAnswer,
  startInteraction,
  type LiveInteraction,
} from "./interaction.ts";
import { describeError, errorText, invoke, listen, type Unlisten } from "./native.ts";
import { firstStep, type Step } from "./onboarding.ts";
import type { SessionState, User } from "./session.ts";

export const user = signal<User | null>(null);
export const step = signal<Step | "loading">("loading");
export const desks = signal<Desk[]>([]);
export const deskId = signal<string | null>(null);
export const conversations = signal<Conversation[]>([]);
export const conversationId = signal<number | null>(null);
export const items = signal<ChatItem[]>([]);
export const itemsLoading = signal(false);
export const live = signal<Record<number, LiveInteraction>>({});
export const attachments = signal<Attachment[]>([]);
export const prompts = signal<Prompt[]>([]);
export const outputStyles = signal<OutputStyle[]>([]);
export const outputStyle = signal<string | null>(null);
export const notice = signal<{ kind: "error" | "info"; text: string } | null>(null);

export const currentDesk = computed(() => desks.value.find((d) => d.id === deskId.value) ?? null);
export const currentConversation = computed(
  () => conversations.value.find((c) => c.id === conversationId.value) ?? null,
);
export const currentLive = computed(() =>
  conversationId.value === null ? null : (live.value[conversationId.value] ?? null),
);
export const running = computed(() => currentLive.value?.status === "running");

export function showError(e: unknown, feature?: string) {
  notice.value = { kind: "error", text: describeError(e, feature) };
}

// Desks in their order, the Help Desk always first.
export function orderDesks(list: Desk[]): Desk[] {
  return list.slice().sort((a, b) => {
    const ha = isHelpDesk(a) ? 0 : 1;
    const hb = isHelpDesk(b) ? 0 : 1;
    return ha - hb || a.position - b.position || a.createdAt.localeCompare(b.createdAt);
  });
}

export function sortItems(list: ChatItem[]): ChatItem[] {
  return list.slice().sort((a, b) => a.sequence - b.sequence);
}

// ---- session ----

export function settle(state: SessionState) {
  user.value = state.user;
  step.value = firstStep(!!state.user, state.onboarding);
  if (step.value === "done") void enterMain();
}

export async function signedIn(u: User) {
  user.value = u;
  let status: unknown = "onboardingComplete";
  try {
    status = await api.checkOnboarding();
  } catch {
    /* counts as complete */
  }
  const known = ["needsFullOnboarding", "needsApiKeys", "needsFirstDesk", "onboardingComplete"];
  const s = typeof status === "string" && known.includes(status) ? status : "onboardingComplete";
  step.value = firstStep(true, s as SessionState["onboarding"]);
  if (step.value === "done") await enterMain();
}

export async function signOut() {
  await api.logout().catch(() => null);
  batch(() => {
    user.value = null;
    step.value = "signin";
    desks.value = [];
    deskId.value = null;
    conversations.value = [];
    conversationId.value = null;
    items.value = [];
    attachments.value = [];
  });
}

export async function enterMain() {
  step.value = "done";
  await loadDesks();
  if (!deskId.value && desks.value.length) await selectDesk(desks.value[0].id);
  api
    .listOutputStyles()
    .then((s) => (outputStyles.value = Array.isArray(s) ? s : []))
    .catch(() => (outputStyles.value = []));
}

// ---- desks ----

export async function loadDesks() {
  try {
    desks.value = orderDesks(await api.getDesks());
  } catch (e) {
    showError(e, "Desks");
  }
}

export async function selectDesk(id: string) {
  batch(() => {
    deskId.value = id;
    conversationId.value = null;
    items.value = [];
  });
  await Promise.all([loadConversations(), loadPrompts()]);
  await loadHelpDeskAttachments();
}

export async function createDesk(name: string) {
  const trimmed = name.trim();
  if (!trimmed) return;
  try {
    const desk = await api.createDesk(trimmed);
    await loadDesks();
    await selectDesk(desk.id);
  } catch (e) {
    showError(e);
  }
}

export async function renameDesk(desk: Desk, name: string) {
  const trimmed = name.trim();
  if (!trimmed || trimmed === desk.name || isHelpDesk(desk)) return;
  try {
    await api.updateDesk(desk, trimmed);
    await loadDesks();
  } catch (e) {
    showError(e);
  }
}

export async function deleteDesk(desk: Desk) {
  if (isHelpDesk(desk)) return;
  try {
    await api.deleteDesk(desk.id);
    if (deskId.value === desk.id) deskId.value = null;
    await loadDesks();
    if (!deskId.value && desks.value.length) await selectDesk(desks.value[0].id);
  } catch (e) {
    showError(e);
  }
}

// Moves a desk to another place; the Help Desk stays first.
export async function moveDesk(id: string, toIndex: number) {
  const list = desks.value.slice();
  const from = list.findIndex((d) => d.id === id);
  if (from < 0 || isHelpDesk(list[from])) return;
  const [moved] = list.splice(from, 1);
  const firstFree = list.length && isHelpDesk(list[0]) ? 1 : 0;
  list.splice(Math.max(firstFree, Math.min(toIndex, list.length)), 0, moved);
  const reordered = list.map((d, i) => ({ ...d, position: i }));
  desks.value = reordered;
  try {
    await api.updateDeskPositions(reordered.map((d) => ({ id: d.id, position: d.position })));
  } catch (e) {
    showError(e);
    await loadDesks();
  }
}

// ---- conversations ----

export async function loadConversations() {
  const id = deskId.value;
  if (!id) return;
  try {
    const list = await api.getConversations(id);
    if (deskId.value === id) conversations.value = list;
  } catch (e) {
    conversations.value = [];
    showError(e, "Conversations");
  }
}

async function loadPrompts() {
  const id = deskId.value;
  if (!id) return;
  try {
    const list = await api.getPrompts(id);
    if (deskId.value === id) prompts.value = list;
  } catch {
    prompts.value = [];
  }
}

export async function openConversation(id: number) {
  batch(() => {
    conversationId.value = id;
    items.value = [];
    itemsLoading.value = true;
  });
  await loadItems(id);
}

export async function loadItems(id: number) {
  try {
    const list = await api.loadItems(id);
    if (conversationId.value === id) items.value = sortItems(list);
    const s = live.value[id];
    if (s) {
      const kept = afterReload(s, list);
      if (kept !== s) {
        const { [id]: _ended, ...rest } = live.value;
        live.value = kept ? { ...rest, [id]: kept } : rest;
      }
    }
  } catch (e) {
    showError(e, "Messages");
  } finally {
    if (conversationId.value === id) itemsLoading.value = false;
  }
}

export async function newConversation(): Promise<number | null> {
  const id = deskId.value;
  if (!id) return null;
  try {
    const { id: created } = await api.createConversation(id);
    await loadConversations();
    await openConversation(created);
    return created;
  } catch (e) {
    showError(e);
    return null;
  }
}

export async function renameConversation(id: number, title: string) {
  const trimmed = title.trim();
  if (!trimmed) return;
  try {
    await api.renameConversation(id, trimmed);
    await loadConversations();
  } catch (e) {
    showError(e);
  }
}

export async function deleteConversation(id: number) {
  try {
    await api.deleteConversation(id);
    if (conversationId.value === id) {
      conversationId.value = null;
      items.value = [];
    }
    await loadConversations();
  } catch (e) {
    showError(e);
  }
}

// ---- attachments ----

export async function loadHelpDeskAttachments() {
  attachments.value = attachments.value.filter((a) => a.origin === "user");
  if (!isHelpDesk(currentDesk.value)) return;
  try {
    const ids = await api.helpDeskResourceIds();
    const resources = await Promise.all(ids.map((id) => api.getResource(id).catch(() => null)));
    attachments.value = addAttachments(
      attachments.value,
      resources.filter((r) => r !== null),
      "help-desk",
    );
  } catch {
    /* the Help Desk chat goes on without its files */
  }
}

export async function attachPaths(paths: string[]) {
  const added = [];
  for (const path of paths) {
    try {
      added.push(await api.addResource(path));
    } catch (e) {
      showError(e, "Attaching files");
    }
  }
  attachments.value = addAttachments(attachments.value, added, "user");
}

export async function pickAttachments() {
  try {
    const picked = await api.pickFiles("Select files to attach");
    const paths = Array.isArray(picked) ? picked : picked ? [picked] : [];
    await attachPaths(paths);
  } catch (e) {
    showError(e, "Attaching files");
  }
}

export function toggleAttached(id: string) {
  attachments.value = toggleAttachment(attachments.value, id);
}
export function removeAttached(id: string) {
  attachments.value = removeAttachment(attachments.value, id);
}

// ---- interaction ----

function localTime(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// The earlier turns as the model reads them; each user turn carries its local time in front.
export function historyOf(list: ChatItem[]): { role: string; content: string }[] {
  const out: { role: string; content: string }[] = [];
  for (const item of list) {
    if (item.item_type === "user" && item.content) {
      const t = localTime(item.created_at);
      out.push({ role: "user", content: t ? `[${t}] - ${item.content}` : item.content });
    } else if (item.item_type === "assistant" && item.content) {
      out.push({ role: "assistant", content: item.content });
    }
  }
  return out;
}

function setLive(id: number, value: LiveInteraction) {
  live.value = { ...live.value, [id]: value };
}

export async function send(content: string): Promise<boolean> {
  const text = content.trim();
  if (!text || running.value) return false;
  let id = conversationId.value;
  if (id === null) id = await newConversation();
  const desk = deskId.value;
  if (id === null || !desk) return false;
  const history = historyOf(items.value);
  const style = outputStyles.value.find((s) => s.filename === outputStyle.value);
  if (style) {
    try {
      const full = await invoke<{ content?: string; instructions?: string }>("get_output_style", {
        filename: style.filename,
      });
      const instructions = full?.instructions ?? full?.content ?? "";
      if (instructions)
        history.unshift({ role: "user", content: `Write your answers in the "${style.name}" style:\n\n${instructions}` });
    } catch {
      /* sent without the style */
    }
  }
  const fileResourceIds = idsToSend(attachments.value);
  attachments.value = afterSend(attachments.value);
  const firstTurn = items.value.length === 0;
  setLive(id, startInteraction(id, text));
  const conversation = id;
  api
    .execute({ content: text, fileResourceIds, conversationId: conversation, conversationHistory: history, deskId: desk })
    .then(
      () => {
        const s = live.value[conversation];
        if (s) setLive(conversation, settleFromAnswer(s, { ok: true }));
        if (firstTurn) void autoTitle(conversation, text, desk);
      },
      (e) => {
        const s = live.value[conversation];
        const message = describeError(e, "Sending messages");
        if (s) setLive(conversation, settleFromAnswer(s, { ok: false, error: message }));
      },
    )
    .finally(() => {
      if (conversationId.value === conversation) void loadItems(conversation);
    });
  return true;
}

export async function cancel() {
  const id = conversationId.value;
  const s = id === null ? null : live.value[id];
  if (id === null || !s || s.status !== "running") return;
  setLive(id, { ...s, cancelling: true });
  try {
    await api.cancel(id);
  } catch (e) {
    const now = live.value[id];
    if (now) setLive(id, { ...now, cancelling: false });
    showError(e, "Stopping an answer");
  }
}

async function autoTitle(id: number, text: string, desk: string) {
  try {
    const title = await api.title([{ role: "user", content: text }], desk);
    const clean = typeof title === "string" ? title.trim().replace(/^"|"$/g, "") : "";
    if (clean) await renameConversation(id, clean.slice(0, 80));
  } catch (e) {
    if (errorText(e)) {
      /* the conversation keeps its title */
    }
  }
}

// ---- events ----

export async function listenToNative(): Promise<Unlisten> {
  const stops: Unlisten[] = [];
  for (const name of INTERACTION_EVENTS)
    stops.push(
      await listen<Record<string, unknown>>(name, (payload) => {
        const id = typeof payload?.conversationId === "number" ? payload.conversationId : null;
        if (id === null) return;
        const s = live.value[id];
        if (s) setLive(id, applyEvent(s, name, payload));
      }),
    );
  stops.push(
    await listen<{ conversationId?: number }>("conversation-updated", (p) => {
      void loadConversations();
      if (p && p.conversationId === conversationId.value && !running.value) void loadItems(p.conversationId);
    }),
  );
  stops.push(await listen("desk-updated", () => void loadDesks()));
  stops.push(
    await listen<{ paths?: string[] }>("window://drag-drop", (p) => {
      if (step.value === "done" && deskId.value && Array.isArray(p?.paths) && p.paths.length) void attachPaths(p.paths);
    }),
  );
  stops.push(
    await listen("deep-link-login", () => {
      if (user.value) void signOut();
    }),
  );
  return () => stops.forEach((s) => s());
}
