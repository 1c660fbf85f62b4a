// The page's state: who is signed in, the desks, the conversation on screen with its items, the
// running interactions and the composer's attachments. Components read the signals; the actions
// below are the only writers.
import { batch, computed, signal } from "@preact/signals";
import {
  commands,
  type ChatItem,
  type Conversation,
  type Desk,
  type DeskEdit,
  type HistoryMessage,
  type OutputStyle,
  type Prompt,
  type Resource,
  type User,
} from "./commands.ts";
import {
  addAttachments,
  afterSend,
  idsToSend,
  isHelpDesk,
  OUTSIDE_FILE_ACCESS,
  removeAttachment,
  toggleAttachment,
  unsendable,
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
import { explain, isMissingCommand, describeError, type Explained } from "./errors.ts";
import { rememberUser } from "./localUsers.ts";
import { renamed } from "./manage/desk.ts";
import { errorText, listen, type Unlisten } from "./native.ts";
import { firstStep, type Step } from "./onboarding.ts";
import type { SessionState } from "./session.ts";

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
export const notice = signal<{ kind: "error" | "info"; text: string; details?: string | null } | null>(null);
// A sign-in link asks before anybody is signed out: true while that question is on screen.
export const signOutAsked = signal(false);
// Per conversation, the turns whose earlier messages did not all go with them (see historyOf).
export const historyNotes = signal<Record<number, HistoryNote[]>>({});

export const currentDesk = computed(() => desks.value.find((d) => d.id === deskId.value) ?? null);
export const currentConversation = computed(
  () => conversations.value.find((c) => c.id === conversationId.value) ?? null,
);
export const currentLive = computed(() =>
  conversationId.value === null ? null : (live.value[conversationId.value] ?? null),
);
export const running = computed(() => currentLive.value?.status === "running");

export function showError(e: unknown, feature?: string) {
  const { summary, details }: Explained = explain(e, feature);
  notice.value = { kind: "error", text: summary, details };
}

// What else forgets the signed-in user's state at sign-out (the management screens).
const signOutSteps: (() => void)[] = [];
export function onSignOut(step: () => void) {
  signOutSteps.push(step);
}

// Desks in their order, the Help Desk always first.
export function orderDesks(list: Desk[]): Desk[] {
  return list.slice().sort((a, b) => {
    const ha = isHelpDesk(a) ? 0 : 1;
    const hb = isHelpDesk(b) ? 0 : 1;
    return ha - hb || a.position - b.position || a.createdAt.localeCompare(b.createdAt);
  });
}

// The items by sequence, equal ones in the order given. The native side answers them in this order
// already: such a list is taken as it is, without a copy or a sort.
export function sortItems(list: ChatItem[]): ChatItem[] {
  for (let i = 1; i < list.length; i++)
    if (list[i - 1].sequence > list[i].sequence) return list.slice().sort((a, b) => a.sequence - b.sequence);
  return list;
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
    status = await commands.checkOnboarding();
  } catch {
    /* counts as complete */
  }
  const known = ["needsFullOnboarding", "needsApiKeys", "needsFirstDesk", "onboardingComplete"];
  const s = typeof status === "string" && known.includes(status) ? status : "onboardingComplete";
  step.value = firstStep(true, s as SessionState["onboarding"]);
  if (step.value === "done") await enterMain();
}

// A local user signed in by e-mail and name: a known e-mail continues as its user.
export async function signInLocal(name: string, email: string) {
  const u = await commands.createLocalUser(name, email);
  rememberUser({ name: u.name || name, email: u.email || email });
  if (!u.displayName) await commands.updateDisplayName(name).catch(() => null);
  await signedIn(u);
}

export async function signOut() {
  await commands.logout().catch(() => null);
  batch(() => {
    user.value = null;
    step.value = "signin";
    desks.value = [];
    deskId.value = null;
    conversations.value = [];
    conversationId.value = null;
    items.value = [];
    attachments.value = [];
    composerFiles.clear();
    prompts.value = [];
    live.value = {};
    historyNotes.value = {};
    notice.value = null;
    signOutAsked.value = false;
    for (const s of signOutSteps) s();
  });
}

// The desk each user of this computer used last, so that the program reopens on it.
function lastDeskKey(): string | null {
  return user.value ? `quillora.lastDesk.${user.value.id}` : null;
}
function rememberDesk(id: string) {
  const key = lastDeskKey();
  try {
    if (key) localStorage.setItem(key, id);
  } catch {
    /* the next start opens the first desk */
  }
}
export function lastDesk(): string | null {
  const key = lastDeskKey();
  try {
    return key ? localStorage.getItem(key) : null;
  } catch {
    return null;
  }
}

export async function enterMain() {
  step.value = "done";
  await loadDesks();
  if (!deskId.value && desks.value.length) {
    const last = lastDesk();
    await selectDesk(desks.value.find((d) => d.id === last)?.id ?? desks.value[0].id);
  }
  commands
    .listOutputStyles()
    .then((s) => (outputStyles.value = Array.isArray(s) ? s : []))
    .catch(() => (outputStyles.value = []));
}

// ---- desks ----

export async function loadDesks() {
  try {
    desks.value = orderDesks(await commands.getDesks());
  } catch (e) {
    showError(e, "Desks");
  }
}

export async function selectDesk(id: string) {
  rememberDesk(id);
  batch(() => {
    showComposerOf(id, null);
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
    const desk = await commands.createDesk(trimmed);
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
    await commands.updateDesk(desk.id, renamed(desk, trimmed));
    await loadDesks();
  } catch (e) {
    showError(e, "Renaming the desk");
  }
}

// Stores a desk's settings; the error is the caller's to show.
export async function saveDeskSettings(desk: Desk, edit: DeskEdit) {
  const saved = await commands.updateDesk(desk.id, edit);
  desks.value = orderDesks(desks.value.map((d) => (d.id === desk.id ? { ...d, ...edit, ...(saved ?? {}) } : d)));
  await loadDesks();
}

export async function deleteDesk(desk: Desk) {
  if (isHelpDesk(desk)) return;
  try {
    await commands.deleteDesk(desk.id);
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
    await commands.updateDeskPositions(reordered.map((d) => ({ id: d.id, position: d.position })));
  } catch (e) {
    showError(e);
    await loadDesks();
  }
}

// ---- conversations ----

// What a "conversation-updated" event carries: sent when a conversation's title changes and when
// items are stored in it.
export interface ConversationUpdate {
  conversationId?: number;
  title?: string;
  messageCount?: number;
}

// The conversation list with an update applied: the conversation's title and count in place, and,
// when its count changed (items were stored, which makes it the most recently updated), moved to
// the top, where the native side's order puts it. Nothing when the list cannot follow from the
// event alone (a conversation it does not hold, or an event without its fields): read it again.
export function applyConversationUpdate(list: Conversation[], p: ConversationUpdate | null): Conversation[] | null {
  if (!p || typeof p.conversationId !== "number" || typeof p.title !== "string" || typeof p.messageCount !== "number")
    return null;
  const at = list.findIndex((c) => c.id === p.conversationId);
  if (at < 0) return null;
  const was = list[at];
  if (was.title === p.title && was.messageCount === p.messageCount) return list;
  const now = { ...was, title: p.title, messageCount: p.messageCount };
  if (was.messageCount === p.messageCount) return list.map((c, i) => (i === at ? now : c));
  return [now, ...list.slice(0, at), ...list.slice(at + 1)];
}

export async function loadConversations() {
  const id = deskId.value;
  if (!id) return;
  try {
    const list = await commands.getConversations(id);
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
    const list = await commands.getPrompts(id);
    if (deskId.value === id) prompts.value = list;
  } catch {
    prompts.value = [];
  }
}

export async function openConversation(id: number) {
  batch(() => {
    showComposerOf(deskId.value, id);
    conversationId.value = id;
    items.value = [];
    itemsLoading.value = true;
  });
  shownRow = Infinity;
  await loadItems(id, true);
}

// The row of every item of a long conversation that has not been read yet: it keeps the item's
// place, and has every member of an item (empty), so that whatever looks at the list passes it by.
export const UNREAD: ChatItem = Object.freeze({
  item_id: "unread",
  conversation_id: 0,
  item_type: "unread",
  sequence: 0,
  round_number: null,
  content: null,
  thoughts: null,
  tool_name: null,
  tool_use_id: null,
  execution_id: null,
  parameters: null,
  result: null,
  error: null,
  execution_time_ms: null,
  level: null,
  file_resource_ids: null,
  created_at: "",
});
export const isUnread = (item: ChatItem | undefined): boolean => item === UNREAD;

// The place in the conversation's list that the view shows (its end until it says).
let shownRow = Infinity;
export function showingRows(first: number, last: number) {
  shownRow = Math.floor((first + last) / 2);
}

// While a conversation opened shows only part of its items: the reading of the whole list.
let partial: Promise<unknown> | null = null;

// `opening`: the conversation's list is empty, and a long conversation may show its newest items
// at once, in a list as long as the whole one whose other rows are filled as their pieces are read
// (the ones near the view first), before the whole list is there.
export async function loadItems(id: number, opening = false) {
  let reading: Promise<ChatItem[]> | null = null;
  // The rows as read so far, and the list last put on screen (the rows themselves until a piece
  // changes them: then they are copied first).
  let rows: ChatItem[] = [];
  let shown: ChatItem[] | null = null;
  const showing = () => conversationId.value === id && partial === reading && items.value === shown;
  let queued = false;
  // The conversation was left before its whole list was read: the reading stopped, which is no fault.
  let left = false;
  const pieces = {
    newest(first: ChatItem[], count: number) {
      if (conversationId.value !== id || items.value.length > 0 || !reading) return;
      partial = reading;
      const sorted = sortItems(first);
      const before = Math.max(0, count - sorted.length);
      rows = new Array<ChatItem>(before + sorted.length).fill(UNREAD, 0, before);
      for (let i = 0; i < sorted.length; i++) rows[before + i] = sorted[i];
      batch(() => {
        items.value = shown = rows;
        itemsLoading.value = false;
      });
    },
    // The pieces read in one go reach the screen together.
    piece(part: ChatItem[], at: number) {
      if (!showing()) return;
      if (rows === shown) rows = rows.slice();
      for (let i = 0; i < part.length && at + i < rows.length; i++) rows[at + i] = part[i];
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        if (showing()) items.value = shown = rows;
      });
    },
    near: () => shownRow,
    // The rest of the list is wanted while the conversation is shown and no later opening of it
    // reads its list in pieces.
    wanted() {
      if (conversationId.value === id && (partial === null || partial === reading)) return true;
      left = true;
      return false;
    },
  };
  try {
    reading = commands.loadItems(id, opening ? pieces : undefined);
    const list = await reading;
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
    if (!left) showError(e, "Messages");
  } finally {
    if (reading && partial === reading) partial = null;
    if (conversationId.value === id) itemsLoading.value = false;
  }
}

// A new conversation of the current desk. The files picked while no conversation was open were
// picked for it: they move into it.
export async function newConversation(): Promise<number | null> {
  const id = deskId.value;
  if (!id) return null;
  try {
    const { id: created } = await commands.createConversation(id);
    await loadConversations();
    moveComposerFiles(composerKey(id, null), composerKey(id, created));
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
    await commands.renameConversation(id, trimmed);
    await loadConversations();
  } catch (e) {
    showError(e);
  }
}

export async function deleteConversation(id: number) {
  try {
    await commands.deleteConversation(id);
    // The files picked for the conversation go with it.
    composerFiles.delete(composerKey(null, id));
    if (conversationId.value === id) {
      batch(() => {
        attachments.value = attachments.value.filter((a) => a.origin === "help-desk");
        showComposerOf(deskId.value, null);
        conversationId.value = null;
        items.value = [];
      });
    }
    await loadConversations();
  } catch (e) {
    showError(e);
  }
}

// ---- attachments ----

// The files picked in each conversation, and in each desk before its conversation exists, while
// another one is on screen: a file goes only with the next question of the conversation it was
// picked in, and is there again when the user comes back to it. `attachments` holds those of the
// conversation on screen; the Help Desk's own files belong to its desk and stay where they are.
const composerFiles = new Map<string, Attachment[]>();

function composerKey(desk: string | null, conversation: number | null): string {
  return conversation !== null ? `conversation:${conversation}` : `desk:${desk ?? ""}`;
}

const shownKey = () => composerKey(deskId.value, conversationId.value);

// Puts the composer of `desk` and `conversation` on screen (before they are set as the current ones).
function showComposerOf(desk: string | null, conversation: number | null) {
  const leaving = shownKey();
  const next = composerKey(desk, conversation);
  if (leaving === next) return;
  const mine = attachments.value.filter((a) => a.origin === "user");
  if (mine.length) composerFiles.set(leaving, mine);
  else composerFiles.delete(leaving);
  const kept = composerFiles.get(next) ?? [];
  composerFiles.delete(next);
  attachments.value = [...attachments.value.filter((a) => a.origin === "help-desk"), ...kept];
}

function moveComposerFiles(from: string, to: string) {
  if (from === shownKey()) {
    composerFiles.set(to, attachments.value.filter((a) => a.origin === "user"));
    attachments.value = attachments.value.filter((a) => a.origin === "help-desk");
  } else {
    const kept = composerFiles.get(from);
    composerFiles.delete(from);
    if (kept?.length) composerFiles.set(to, kept);
  }
}

// The user's files of a composer, wherever it is now.
function updateComposer(key: string, change: (list: Attachment[]) => Attachment[]) {
  if (key === shownKey()) {
    attachments.value = change(attachments.value);
    return;
  }
  const list = change(composerFiles.get(key) ?? []).filter((a) => a.origin === "user");
  if (list.length) composerFiles.set(key, list);
  else composerFiles.delete(key);
}

export async function loadHelpDeskAttachments() {
  attachments.value = attachments.value.filter((a) => a.origin === "user");
  if (!isHelpDesk(currentDesk.value)) return;
  try {
    const ids = await commands.helpDeskResourceIds();
    const resources = await Promise.all(ids.map((id) => commands.getResource(id).catch(() => null)));
    attachments.value = addAttachments(
      attachments.value,
      resources.filter((r) => r !== null),
      "help-desk",
    );
  } catch {
    /* the Help Desk chat goes on without its files */
  }
}

// Attaches files to the conversation on screen when they were named (or to the composer `key`),
// also when the user has moved on before they were all added.
export async function attachPaths(paths: string[], key = shownKey()) {
  const added: Resource[] = [];
  const problems: Record<string, string | null> = {};
  for (const path of paths) {
    try {
      const resource = await commands.addResource(path);
      added.push(resource);
      problems[resource.id] = unsendable(resource) ?? (await outsideFileAccess(resource.path));
    } catch (e) {
      showError(e, "Attaching files");
    }
  }
  updateComposer(key, (list) => addAttachments(list, added, "user", problems));
}

// The check a preview meets: a file the page may not read is not sent either.
async function outsideFileAccess(path: string): Promise<string | null> {
  try {
    await commands.fileExists(path);
    return null;
  } catch (e) {
    return /^forbidden path/i.test(errorText(e)) ? OUTSIDE_FILE_ACCESS : null;
  }
}

export async function pickAttachments() {
  const key = shownKey();
  try {
    const picked = await commands.pickFiles("Select files to attach");
    const paths = Array.isArray(picked) ? picked : picked ? [picked] : [];
    await attachPaths(paths, key);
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

// How much of the earlier conversation goes with one message: about 30,000 tokens. A provider
// refuses a request beyond its context window and bills every token of it, so a long conversation
// sends its most recent turns that fit, and says so.
export const HISTORY_BUDGET = 120_000;

export interface History {
  messages: HistoryMessage[];
  // Earlier messages that did not go, out of `total`.
  leftOut: number;
  total: number;
}

export interface HistoryNote {
  text: string;
  sent: number;
  total: number;
}

// The earlier turns as the model reads them, the most recent ones that fit `budget` characters;
// each user turn carries its local time in front. The first message sent is always a user's.
export function historyOf(list: ChatItem[], budget = HISTORY_BUDGET): History {
  const all: HistoryMessage[] = [];
  for (const item of list) {
    if (item.item_type === "user" && item.content) {
      const t = localTime(item.created_at);
      all.push({ role: "user", content: t ? `[${t}] - ${item.content}` : item.content });
    } else if (item.item_type === "assistant" && item.content) {
      all.push({ role: "assistant", content: item.content });
    }
  }
  let first = all.length;
  for (let used = 0; first > 0 && used + all[first - 1].content.length <= budget; first--)
    used += all[first - 1].content.length;
  while (first < all.length && all[first].role !== "user") first++;
  return { messages: all.slice(first), leftOut: first, total: all.length };
}

export function historyNoteText(n: HistoryNote): string {
  return (
    `Older messages were left out: ${n.sent === 0 ? "none" : `only the latest ${n.sent.toLocaleString("en-US")}`} of ` +
    `${n.total.toLocaleString("en-US")} earlier messages went with this question, to stay within the ` +
    `${HISTORY_BUDGET.toLocaleString("en-US")} characters one turn may carry.`
  );
}

// The conversation's items with the notes of shortened histories placed before their questions;
// notes whose question is not stored yet come back apart.
export function withHistoryNotes(list: ChatItem[], notes: HistoryNote[]): { list: ChatItem[]; pending: HistoryNote[] } {
  if (!notes.length) return { list, pending: [] };
  const before = new Map<number, HistoryNote>();
  const pending: HistoryNote[] = [];
  for (const n of notes) {
    let at = -1;
    for (let i = list.length - 1; i >= 0; i--)
      if (list[i].item_type === "user" && list[i].content === n.text && !before.has(i)) {
        at = i;
        break;
      }
    if (at < 0) pending.push(n);
    else before.set(at, n);
  }
  const out: ChatItem[] = [];
  list.forEach((item, i) => {
    const n = before.get(i);
    if (n)
      out.push({
        ...item,
        item_id: `history-note-${item.item_id}`,
        item_type: "system",
        level: "info",
        content: historyNoteText(n),
        file_resource_ids: null,
      });
    out.push(item);
  });
  return { list: out, pending };
}

function setLive(id: number, value: LiveInteraction) {
  live.value = { ...live.value, [id]: value };
}

export async function send(content: string): Promise<boolean> {
  const text = content.trim();
  if (!text || running.value) return false;
  // A long conversation opened a moment ago: its history goes whole, once it has been read.
  if (partial) await partial.catch(() => null);
  if (running.value) return false;
  let id = conversationId.value;
  // From a desk with no conversation open, the new conversation takes the files picked for it.
  if (id === null) id = await newConversation();
  const desk = deskId.value;
  if (id === null || !desk || conversationId.value !== id) return false;
  // The files of this conversation's composer, taken before anything else is awaited.
  const composer = shownKey();
  const fileResourceIds = idsToSend(attachments.value);
  updateComposer(composer, afterSend);
  await startTurn(id, desk, text, fileResourceIds, items.value);
  return true;
}

// A question that got no answer: its text and files, and the items of the conversation before it.
export interface FailedTurn {
  text: string;
  fileResourceIds: string[];
  before: ChatItem[];
}

function storedIds(item: ChatItem): string[] {
  try {
    const ids = JSON.parse(item.file_resource_ids ?? "[]");
    return Array.isArray(ids) ? ids.filter((i): i is string => typeof i === "string") : [];
  } catch {
    return [];
  }
}

// Whether a stored item ends its turn without an answer: an error, or an answer with nothing in it.
export function isUnanswered(item: ChatItem): boolean {
  if (item.item_type === "system") return item.level === "error";
  return item.item_type === "assistant" && !item.content?.trim() && !item.thoughts?.trim();
}

// The latest question of the conversation, when the conversation ends without its answer (an
// error, or an empty answer); `question` names it when the turn's items are not all read yet.
export function failedTurn(list: ChatItem[], question?: { text: string; fileResourceIds: string[] }): FailedTurn | null {
  let at = list.length - 1;
  if (!question) {
    if (at < 0 || !isUnanswered(list[at])) return null;
    while (at >= 0 && list[at].item_type !== "user") at--;
    if (at < 0 || !list[at].content) return null;
    return { text: list[at].content!, fileResourceIds: storedIds(list[at]), before: list.slice(0, at) };
  }
  while (at >= 0 && !(list[at].item_type === "user" && list[at].content === question.text)) at--;
  return { ...question, before: at >= 0 ? list.slice(0, at) : list };
}

// Sends the latest question of the conversation on screen again, with the same files, when it got
// no answer.
export async function retry(): Promise<boolean> {
  // As a send: the earlier turns go whole, once they have been read.
  if (partial) await partial.catch(() => null);
  const id = conversationId.value;
  const desk = deskId.value;
  if (id === null || !desk || running.value) return false;
  const s = live.value[id];
  const turn =
    s && s.status === "error" && s.userText
      ? failedTurn(items.value, { text: s.userText, fileResourceIds: s.fileResourceIds ?? [] })
      : failedTurn(items.value);
  if (!turn) return false;
  await startTurn(id, desk, turn.text, turn.fileResourceIds, turn.before);
  return true;
}

// Starts one turn of conversation `id`: `text` with its files, after the earlier items `earlier`.
async function startTurn(id: number, desk: string, text: string, fileResourceIds: string[], earlier: ChatItem[]) {
  const { messages: history, leftOut, total } = historyOf(earlier);
  const style = outputStyles.value.find((s) => s.filename === outputStyle.value);
  if (style) {
    try {
      const full = await commands.getOutputStyle(style.filename);
      const instructions = full?.instructions ?? full?.content ?? "";
      if (instructions)
        history.unshift({ role: "user", content: `Write your answers in the "${style.name}" style:\n\n${instructions}` });
    } catch {
      /* sent without the style */
    }
  }
  const firstTurn = earlier.length === 0;
  setLive(id, startInteraction(id, text, fileResourceIds));
  const conversation = id;
  if (leftOut > 0) {
    const note = { text, sent: total - leftOut, total };
    historyNotes.value = { ...historyNotes.value, [id]: [...(historyNotes.value[id] ?? []), note] };
  }
  commands
    .execute({ content: text, fileResourceIds, conversationId: conversation, conversationHistory: history, deskId: desk })
    .then(
      () => {
        const s = live.value[conversation];
        if (s) setLive(conversation, settleFromAnswer(s, { ok: true }));
        if (firstTurn) void autoTitle(conversation, text, desk);
      },
      (e) => {
        const s = live.value[conversation];
        // The text as it came, read in plain words where it is shown.
        const message = isMissingCommand(e) ? describeError(e, "Sending messages") : errorText(e);
        if (s) setLive(conversation, settleFromAnswer(s, { ok: false, error: message }));
      },
    )
    .finally(() => {
      if (conversationId.value === conversation) void loadItems(conversation);
    });
}

export async function cancel() {
  const id = conversationId.value;
  const s = id === null ? null : live.value[id];
  if (id === null || !s || s.status !== "running") return;
  setLive(id, { ...s, cancelling: true });
  try {
    await commands.cancel(id);
  } catch (e) {
    const now = live.value[id];
    if (now) setLive(id, { ...now, cancelling: false });
    showError(e, "Stopping an answer");
  }
}

async function autoTitle(id: number, text: string, desk: string) {
  try {
    const title = await commands.magic(
      "ConversationTitle",
      { messages: [{ role: "user", content: text }], maxLength: 50 },
      desk,
    );
    const clean = typeof title === "string" ? title.trim().replace(/^"|"$/g, "") : "";
    if (clean) await renameConversation(id, clean.slice(0, 80));
  } catch {
    /* the conversation keeps its title */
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
    await listen<ConversationUpdate>("conversation-updated", (p) => {
      const applied = applyConversationUpdate(conversations.value, p);
      if (applied) conversations.value = applied;
      else void loadConversations();
      // Items stored that the list on screen lacks (the event carries only their count).
      if (p && p.conversationId === conversationId.value && !running.value && p.messageCount !== items.value.length)
        void loadItems(p.conversationId);
    }),
  );
  stops.push(await listen("desk-updated", () => void loadDesks()));
  stops.push(
    await listen<{ paths?: string[] }>("window://drag-drop", (p) => {
      if (step.value === "done" && deskId.value && Array.isArray(p?.paths) && p.paths.length) void attachPaths(p.paths);
    }),
  );
  // A sign-in link (from a web page, a mail or a second launch) may come from anywhere: it asks
  // before it signs anybody out.
  stops.push(
    await listen("deep-link-login", () => {
      if (user.value) signOutAsked.value = true;
    }),
  );
  return () => stops.forEach((s) => s());
}
