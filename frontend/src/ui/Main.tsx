// The main frame: desk sidebar, the desk's conversations and the conversation with its composer.
import { signal } from "@preact/signals";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ChatItem, Desk, Prompt } from "../commands.ts";
import { isHelpDesk } from "../attachments.ts";
import { explainText } from "../errors.ts";
import { fillPrompt } from "../manage/prompts.ts";
import { screen } from "../manageStore.ts";
import {
  attachments,
  cancel,
  conversationId,
  conversations,
  createDesk,
  currentConversation,
  currentDesk,
  currentLive,
  deleteConversation,
  deleteDesk,
  deskId,
  desks,
  historyNotes,
  historyNoteText,
  isUnanswered,
  isUnread,
  items,
  itemsLoading,
  moveDesk,
  newConversation,
  openConversation,
  outputStyle,
  outputStyles,
  pickAttachments,
  prompts,
  removeAttached,
  renameConversation,
  renameDesk,
  running,
  selectDesk,
  send,
  showingRows,
  signOut,
  toggleAttached,
  user,
  withHistoryNotes,
  type HistoryNote,
} from "../store.ts";
import { Avatar } from "./Avatar.tsx";
import { afterNextFrame, lazyComponent } from "../lazy.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon, type IconName } from "./Icon.tsx";
import { openDialogs, useModal } from "./modal.ts";
import { Name } from "./Name.tsx";
import { plainName } from "../text.ts";
import { VirtualList } from "./VirtualList.tsx";

// Code that the main view's first frame does not show loads when first needed: the conversation's
// rows (Markdown, highlighting) and tools, previews (PDF) and the management screens.
const ItemView = lazyComponent(() => import("./Message.tsx").then((m) => m.ItemView));
const LiveRoundView = lazyComponent(() => import("./Message.tsx").then((m) => m.LiveRoundView));
const RetryButton = lazyComponent(() => import("./Message.tsx").then((m) => m.RetryButton));
const ConversationTools = lazyComponent(() => import("./ConversationTools.tsx").then((m) => m.ConversationTools));
const Preview = lazyComponent(() => import("./Preview.tsx").then((m) => m.Preview));
const Manage = lazyComponent(() => import("./Manage.tsx").then((m) => m.Manage));
// The conversation's code is fetched right after the main view's first frame, before anyone opens
// one, and run once on sample rows: the first conversation opened does not wait for that code to
// be read and compiled. Running it more often made the first opening faster by a few milliseconds
// only, and kept about 0.3 MiB more of compiled code and garbage in the idle page for each further
// run.
afterNextFrame(
  () =>
    void Promise.all([import("./Message.tsx"), LiveRoundView.load(), ConversationTools.load(), ItemView.load()])
      .then(([m]) => m.warmUp())
      .catch(() => null),
);

type EndedBy = "enter" | "escape" | "blur";

function InlineEdit(props: { value: string; label: string; onDone: (v: string | null, how: EndedBy) => void }) {
  const [v, setV] = useState(props.value);
  const ref = useRef<HTMLInputElement>(null);
  // Enter or Escape ends the edit; the blur that follows when the field goes away must not end it
  // a second time (a second create or rename).
  const ended = useRef(false);
  const done = (value: string | null, how: EndedBy) => {
    if (ended.current) return;
    ended.current = true;
    props.onDone(value, how);
  };
  // The field has the focus before the next key arrives: the keys typed right after the click
  // that opened it belong to it.
  useLayoutEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  return (
    <input
      ref={ref}
      class="inline-edit"
      aria-label={props.label}
      value={v}
      onInput={(e) => setV((e.target as HTMLInputElement).value)}
      onKeyDown={(e) => {
        // The key ends here: the row that takes the focus back must not take it as a click.
        if (e.key === "Enter") {
          e.preventDefault();
          done(v, "enter");
        }
        if (e.key === "Escape") {
          e.preventDefault();
          done(null, "escape");
        }
      }}
      onBlur={() => done(v, "blur")}
    />
  );
}

// A list's rows take one Tab stop each, their main button; the arrow keys go to the row's actions
// (Right, Left) and to the next or previous row (Down, Up; Home and End to the ends), Escape from
// an action back to its row. True when the key was taken.
function rowKeys(e: KeyboardEvent): boolean {
  if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return false;
  const target = e.target as HTMLElement;
  const row = target.closest("li");
  const list = row?.parentElement;
  if (!row || !list) return false;
  const main = (li: Element | undefined) => li?.querySelector<HTMLElement>(":scope > .desk-name, :scope > .conv-title") ?? null;
  const actions = [...row.querySelectorAll<HTMLElement>(".row-actions button")];
  const action = actions.indexOf(target);
  const rows = [...list.children].filter((li) => main(li));
  const at = rows.indexOf(row);
  const next = {
    ArrowRight: action < 0 ? actions[0] : actions[action + 1],
    ArrowLeft: action > 0 ? actions[action - 1] : action === 0 ? main(row) : null,
    ArrowDown: main(rows[at + 1]),
    ArrowUp: main(rows[at - 1]),
    Home: main(rows[0]),
    End: main(rows[rows.length - 1]),
    Escape: action >= 0 ? main(row) : null,
  }[e.key];
  if (!next) return false;
  e.preventDefault();
  next.focus();
  return true;
}

// The desk whose button takes the focus once its row is drawn again: a rename or a move redraws
// the row, and the focus must not fall to the page.
let deskToFocus: string | null = null;

function DeskRow({ desk, index }: { desk: Desk; index: number }) {
  const [editing, setEditing] = useState(false);
  const help = isHelpDesk(desk);
  const active = deskId.value === desk.id;
  const button = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (deskToFocus === desk.id && button.current) {
      deskToFocus = null;
      button.current.focus();
    }
  });
  const move = (to: number) => {
    deskToFocus = desk.id;
    void moveDesk(desk.id, to);
  };
  const remove = () => {
    if (confirm(`Delete the desk "${desk.name}" with its conversations?`)) void deleteDesk(desk);
  };
  return (
    <li
      class={`desk ${active ? "active" : ""} ${help ? "help" : ""}`}
      draggable={!help && !editing}
      data-desk-id={desk.id}
      onKeyDown={(e) => !editing && rowKeys(e)}
      onDragStart={(e) => e.dataTransfer?.setData("text/x-desk", desk.id)}
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes("text/x-desk")) e.preventDefault();
      }}
      onDrop={(e) => {
        const id = e.dataTransfer?.getData("text/x-desk");
        if (id) {
          e.preventDefault();
          e.stopPropagation();
          void moveDesk(id, index);
        }
      }}
    >
      {editing ? (
        <InlineEdit
          value={desk.name}
          label="Desk name"
          onDone={(v, how) => {
            if (how !== "blur") deskToFocus = desk.id;
            setEditing(false);
            if (v !== null) void renameDesk(desk, v);
          }}
        />
      ) : (
        <button
          type="button"
          class="desk-name"
          ref={button}
          aria-current={active ? "true" : undefined}
          onClick={() => selectDesk(desk.id)}
          onKeyDown={(e) => {
            if (help) return;
            if (e.altKey && e.key === "ArrowUp") (e.preventDefault(), move(index - 1));
            if (e.altKey && e.key === "ArrowDown") (e.preventDefault(), move(index + 1));
            if (e.key === "F2") (e.preventDefault(), setEditing(true));
            if (e.key === "Delete") (e.preventDefault(), remove());
          }}
          title={help ? desk.name : `${desk.name} (F2 renames, Delete deletes, Alt+arrows move, → for the actions)`}
        >
          <span class="desk-mark" aria-hidden="true">{[...desk.name.trim()][0]?.toUpperCase() ?? "?"}</span>
          <Name text={desk.name} class="desk-label" hover={false} />
        </button>
      )}
      {!help && !editing && (
        <span class="row-actions">
          <button type="button" class="icon" tabIndex={-1} aria-label={`Rename ${desk.name}`} onClick={() => setEditing(true)}><Icon name="pencil" /></button>
          <button type="button" class="icon" tabIndex={-1} aria-label={`Delete ${desk.name}`} onClick={remove}>
            <Icon name="trash" />
          </button>
        </span>
      )}
    </li>
  );
}

const MANAGE_LINKS: [string, "servers" | "prompts" | "vault" | "settings", IconName, string][] = [
  ["open-servers", "servers", "plug", "MCP servers"],
  ["open-prompts", "prompts", "list", "Prompts"],
  ["open-vault", "vault", "lock", "Vault"],
  ["open-settings", "settings", "gear", "Settings"],
];

// In a narrow window the conversation list is a panel that opens over the conversation.
const conversationsShown = signal(false);

function ShowConversations() {
  return (
    <button
      type="button"
      class="icon show-convs"
      id="show-conversations"
      aria-label="Conversations"
      title="Conversations"
      aria-expanded={conversationsShown.value}
      onClick={() => (conversationsShown.value = !conversationsShown.value)}
    >
      <Icon name="menu" />
    </button>
  );
}

function Sidebar() {
  const [adding, setAdding] = useState(false);
  const addButton = useRef<HTMLButtonElement>(null);
  return (
    <nav class="sidebar" aria-label="Desks">
      <div class="brand">
        <img src="/quillora-logo.svg" alt="" />
        <span class="brand-name">Quillora Tallisen</span>
      </div>
      <div class="section-head">
        <h2>Desks</h2>
        <button type="button" class="icon" id="new-desk" ref={addButton} aria-label="New desk" onClick={() => setAdding(true)}><Icon name="plus" /></button>
      </div>
      <ul class="desks">
        {desks.value.map((d, i) => (
          <DeskRow key={d.id} desk={d} index={i} />
        ))}
        {adding && (
          <li class="desk">
            <InlineEdit
              value=""
              label="New desk name"
              onDone={(v, how) => {
                setAdding(false);
                if (v) void createDesk(v);
                else if (how === "escape") addButton.current?.focus();
              }}
            />
          </li>
        )}
      </ul>
      <div class="manage-links">
        {MANAGE_LINKS.map(([id, to, icon, label]) => (
          <button key={id} type="button" class="menu-item" id={id} title={label} onClick={() => (screen.value = to)}>
            <Icon name={icon} />
            <span class="nav-label">{label}</span>
          </button>
        ))}
      </div>
      <div class="account">
        <Avatar url={user.value?.avatarUrl} name={user.value?.displayName || user.value?.name || "?"} />
        <Name text={user.value?.displayName || user.value?.name} class="account-name" />
        <button type="button" class="link" onClick={() => signOut()}>Sign out</button>
      </div>
    </nav>
  );
}

function ConversationRow({ id, title, count }: { id: number; title: string; count: number }) {
  const [editing, setEditing] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const refocus = useRef(false);
  const active = conversationId.value === id;
  useLayoutEffect(() => {
    if (!editing && refocus.current) {
      refocus.current = false;
      button.current?.focus();
    }
  }, [editing]);
  const shown = title || "New conversation";
  const remove = () => confirm(`Delete "${title}"?`) && deleteConversation(id);
  return (
    <li class={`conv ${active ? "active" : ""}`} onKeyDown={(e) => !editing && rowKeys(e)}>
      {editing ? (
        <InlineEdit
          value={title}
          label="Conversation title"
          onDone={(v, how) => {
            refocus.current = how !== "blur";
            setEditing(false);
            if (v !== null) void renameConversation(id, v);
          }}
        />
      ) : (
        <button
          type="button"
          class="conv-title"
          ref={button}
          aria-current={active ? "true" : undefined}
          onClick={() => openConversation(id)}
          onKeyDown={(e) => {
            if (e.key === "F2") (e.preventDefault(), setEditing(true));
            if (e.key === "Delete") (e.preventDefault(), remove());
          }}
          title={`${plainName(shown)} (F2 renames, Delete deletes, → for the actions)`}
        >
          <Name text={shown} class="conv-name" />
          <small>{count === 1 ? "1 message" : `${count} messages`}</small>
        </button>
      )}
      {!editing && (
        <span class="row-actions">
          <button type="button" class="icon" tabIndex={-1} aria-label={`Rename ${title}`} onClick={() => setEditing(true)}><Icon name="pencil" /></button>
          <button type="button" class="icon" tabIndex={-1} aria-label={`Delete ${title}`} onClick={remove}>
            <Icon name="trash" />
          </button>
        </span>
      )}
    </li>
  );
}

function ConversationList() {
  const desk = currentDesk.value;
  if (!desk) return <section class="convs" aria-label="Conversations" />;
  return (
    <section
      class="convs"
      aria-label="Conversations"
      onKeyDown={(e) => {
        if (e.key === "Escape" && conversationsShown.value && !e.defaultPrevented) {
          e.preventDefault();
          conversationsShown.value = false;
          document.querySelector<HTMLElement>("#show-conversations")?.focus();
        }
      }}
    >
      <div class="section-head">
        <h2 title={desk.description ?? ""}><Name text={desk.name} hover={false} /></h2>
        <span class="head-actions">
          <button type="button" class="icon" id="desk-settings" aria-label="Desk settings" title="Desk settings" onClick={() => (screen.value = "desk")}>
            <Icon name="gear" />
          </button>
          <button type="button" class="icon" id="new-conversation" aria-label="New conversation" onClick={() => newConversation()}><Icon name="plus" /></button>
        </span>
      </div>
      <ul class="conv-list">
        {conversations.value.map((c) => (
          <ConversationRow key={c.id} id={c.id} title={c.title} count={c.messageCount} />
        ))}
        {conversations.value.length === 0 && <li class="muted empty">No conversations yet.</li>}
      </ul>
    </section>
  );
}

function PromptPicker({ onPick, onClose }: { onPick: (text: string) => void; onClose: () => void }) {
  const [chosen, setChosen] = useState<Prompt | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const ref = useRef<HTMLDivElement>(null);
  useModal(ref, onClose);
  const missing = chosen ? chosen.variables.filter((v) => v.required && !values[v.name]?.trim()) : [];
  return (
    <div class="popover" role="dialog" aria-label={chosen ? chosen.title : "Saved prompts"} ref={ref} tabIndex={-1}>
      {!chosen ? (
        <>
          {prompts.value.length === 0 && <p class="muted">No saved prompts in this desk.</p>}
          {prompts.value.map((p) => (
            <button
              key={p.id}
              type="button"
              class="menu-item"
              onClick={() => {
                if (p.variables.length === 0) onPick(p.content);
                else {
                  setChosen(p);
                  setValues(Object.fromEntries(p.variables.map((v) => [v.name, v.defaultValue ?? ""])));
                }
              }}
            >
              <Name text={p.title} />
            </button>
          ))}
        </>
      ) : (
        <form
          class="form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!missing.length) onPick(fillPrompt(chosen, values));
          }}
        >
          <strong><Name text={chosen.title} /></strong>
          {chosen.variables.map((v, i) => (
            <label class="field" key={v.name}>
              <span>
                {v.name}
                {v.required ? " *" : ""}
              </span>
              <input
                value={values[v.name] ?? ""}
                autoFocus={i === 0}
                placeholder={v.description ?? ""}
                onInput={(e) => setValues({ ...values, [v.name]: (e.target as HTMLInputElement).value })}
              />
            </label>
          ))}
          <button class="primary" type="submit" disabled={missing.length > 0}>Use prompt</button>
          <button class="link" type="button" onClick={onClose}>Cancel</button>
        </form>
      )}
    </div>
  );
}

// The composer's field grows with its text up to this height, then scrolls.
const COMPOSER_MAX_PX = 240;

function Composer() {
  const [text, setText] = useState("");
  const [showPrompts, setShowPrompts] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const submit = async () => {
    if (await send(text)) setText("");
  };
  useEffect(() => {
    setShowPrompts(false);
    // A dialog that is open keeps the focus.
    if (!openDialogs()) area.current?.focus();
  }, [conversationId.value, deskId.value]);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    const wanted = el.scrollHeight;
    if (wanted > 0) el.style.height = `${Math.min(wanted + 2, COMPOSER_MAX_PX)}px`;
    el.style.overflowY = wanted > COMPOSER_MAX_PX ? "auto" : "hidden";
  }, [text]);
  const shown = attachments.value;
  const previewed = shown.find((a) => a.resource.id === preview)?.resource ?? null;
  return (
    <div class="composer">
      {shown.length > 0 && (
        <ul class="chips" aria-label="Attachments">
          {shown.map((a) => (
            <li key={a.resource.id} class={`chip ${a.included ? "" : "excluded"} ${a.problem ? "unsendable" : ""}`}>
              <button type="button" class="chip-name" onClick={() => setPreview(a.resource.id)} title="Preview">
                <Name text={a.resource.name} hover={false} />
              </button>
              {a.problem && (
                <span class="chip-problem" role="note" title={a.problem}>
                  <span aria-hidden="true">cannot be sent</span>
                  <span class="sr-only">{a.problem}</span>
                </span>
              )}
              {a.origin === "help-desk" ? (
                <label class="chip-toggle">
                  <input type="checkbox" checked={a.included} onChange={() => toggleAttached(a.resource.id)} /> include
                </label>
              ) : (
                <button type="button" class="icon" aria-label={`Remove ${a.resource.name}`} onClick={() => removeAttached(a.resource.id)}><Icon name="close" size={14} /></button>
              )}
            </li>
          ))}
        </ul>
      )}
      {previewed && <Preview resource={previewed} onClose={() => setPreview(null)} />}
      {showPrompts && (
        <PromptPicker
          onClose={() => setShowPrompts(false)}
          onPick={(t) => {
            setText(text ? `${text}\n${t}` : t);
            setShowPrompts(false);
            area.current?.focus();
          }}
        />
      )}
      <div class="composer-box">
        <textarea
          ref={area}
          id="composer-input"
          aria-label="Message"
          placeholder="Ask anything…"
          rows={2}
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              void submit();
            }
          }}
        />
        <div class="composer-bar">
          <button type="button" class="icon" id="attach" aria-label="Attach files" onClick={() => pickAttachments()}><Icon name="clip" size={18} /></button>
          <button type="button" class="secondary small" onClick={() => setShowPrompts(!showPrompts)} aria-expanded={showPrompts}>Prompts</button>
          <label class="style-pick">
            <span class="sr-only">Output style</span>
            <select
              aria-label="Output style"
              value={outputStyle.value ?? ""}
              onChange={(e) => (outputStyle.value = (e.target as HTMLSelectElement).value || null)}
            >
              <option value="">Default style</option>
              {outputStyles.value.map((s) => (
                <option key={s.filename} value={s.filename} title={s.description}>{s.name}</option>
              ))}
            </select>
          </label>
          <span class="spacer" />
          {running.value ? (
            <button type="button" class="danger" id="stop" onClick={() => cancel()} disabled={currentLive.value?.cancelling} title="Stop (Esc)">
              {currentLive.value?.cancelling ? "Stopping…" : "Stop"}
            </button>
          ) : (
            <button type="button" class="primary" id="send" onClick={submit} disabled={!text.trim()}>Send</button>
          )}
        </div>
      </div>
    </div>
  );
}

function HistoryNoteRow({ note }: { note: HistoryNote }) {
  return <div class="msg msg-system level-info history-note">{historyNoteText(note)}</div>;
}

// The turn under way, and one that has ended until the conversation's list is read again and holds
// it (the list then shows what it said and did, and the live copy goes).
function LiveFooter({ pending }: { pending: HistoryNote[] }) {
  const state = currentLive.value;
  if (!state) return null;
  const notes = pending.filter((n) => n.text === state.userText);
  return (
    <div class="live" aria-live="polite">
      {state.userText && notes.map((n, i) => <HistoryNoteRow key={i} note={n} />)}
      {state.userText && (
        <div class="msg msg-user">
          <div class="bubble">{state.userText}</div>
        </div>
      )}
      {state.rounds.map((r) => (
        <LiveRoundView key={r.round} round={r} />
      ))}
      {state.status === "running" && state.rounds.length === 0 && (
        <div class="msg msg-assistant typing" aria-label="Waiting for the answer">
          <span class="dot" /><span class="dot" /><span class="dot" />
        </div>
      )}
      {state.status === "error" && (
        <div class="msg msg-system level-error">
          <ErrorText error={explainText(state.error ?? "The answer failed.", "Sending messages")}>
            <RetryButton />
          </ErrorText>
        </div>
      )}
      {state.status === "cancelled" && <div class="msg msg-system stopped">Stopped.</div>}
    </div>
  );
}

function ConversationView() {
  const conv = currentConversation.value;
  if (conversationId.value === null)
    return (
      <section class="chat empty-chat" aria-label="Conversation">
        {/* Not a conversation's header (.chat-head): only the button that shows the list. */}
        <header class="empty-head narrow-only">
          <ShowConversations />
        </header>
        <div class="hello">
          <img src="/quillora-logo.svg" alt="" />
          <h2>{currentDesk.value ? <>What shall we do in <Name text={currentDesk.value.name} hover={false} />?</> : "Create a desk to begin"}</h2>
        </div>
        {currentDesk.value && <Composer />}
      </section>
    );
  const { list, pending } = withHistoryNotes(items.value, historyNotes.value[conversationId.value] ?? []);
  // The stored end of the conversation offers a Retry only while no turn of it shows live: a turn
  // that has just ended shows until the list is read again, and the stored end is no longer the
  // conversation's end then.
  const lastItem = currentLive.value ? null : list[list.length - 1];
  // Answers with nothing in them that end their turn: said so, not left as a blank row.
  const empty = new Set<string>();
  list.forEach((it, i) => {
    const next = list[i + 1];
    if (it.item_type === "assistant" && isUnanswered(it) && next?.item_type !== "tool_execution" && !isUnread(next))
      empty.add(it.item_id);
  });
  // The rows' code loads beside the conversation's items, not after them.
  void ItemView.load().catch(() => null);
  return (
    <section class="chat" aria-label="Conversation">
      <header class="chat-head">
        <ShowConversations />
        <h2><Name text={conv?.title || "New conversation"} /></h2>
        <ConversationTools />
      </header>
      <VirtualList
        items={list}
        keyOf={(i: ChatItem) => i.item_id}
        isPlaceholder={isUnread}
        render={(i: ChatItem) =>
          isUnread(i) ? <div class="msg unread-row" /> : <ItemView item={i} last={i === lastItem} empty={empty.has(i.item_id)} />
        }
        footer={
          <>
            {/* Inside the list, so that its coming and going does not resize the list's view. */}
            {itemsLoading.value && <div class="loading" role="status">Loading…</div>}
            <LiveFooter pending={pending} />
          </>
        }
        label="Messages"
        pin={`${conversationId.value}:${running.value}`}
        onView={showingRows}
      />
      <Composer />
    </section>
  );
}

export function Main() {
  // A conversation opened, or another desk, closes the panel of the conversations.
  useEffect(() => void (conversationsShown.value = false), [conversationId.value, deskId.value]);
  return (
    <div class={`frame ${conversationsShown.value ? "convs-shown" : ""}`}>
      <Sidebar />
      <ConversationList />
      {conversationsShown.value && <div class="convs-backdrop" onClick={() => (conversationsShown.value = false)} />}
      <ConversationView />
      {screen.value && <Manage />}
    </div>
  );
}
