// The main frame: desk sidebar, the desk's conversations and the conversation with its composer.
import { useEffect, useRef, useState } from "preact/hooks";
import type { ChatItem, Desk, Prompt } from "../api.ts";
import { isHelpDesk } from "../attachments.ts";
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
  signOut,
  toggleAttached,
  user,
} from "../store.ts";
import { screen } from "../manageStore.ts";
import { Avatar } from "./Avatar.tsx";
import { lazyComponent, whenIdle } from "../lazy.ts";
import { VirtualList } from "./VirtualList.tsx";

// Code that the main view's first frame does not show loads when first needed: the conversation's
// rows (Markdown, highlighting) and tools, previews (PDF) and the management screens.
const ItemView = lazyComponent(() => import("./Message.tsx").then((m) => m.ItemView));
const LiveRoundView = lazyComponent(() => import("./Message.tsx").then((m) => m.LiveRoundView));
const ConversationTools = lazyComponent(() => import("./ConversationTools.tsx").then((m) => m.ConversationTools));
const Preview = lazyComponent(() => import("./Preview.tsx").then((m) => m.Preview));
const Manage = lazyComponent(() => import("./Manage.tsx").then((m) => m.Manage));
// The conversation's code is fetched soon after the first frame, before anyone opens one.
whenIdle(() => void Promise.all([ItemView.load(), LiveRoundView.load(), ConversationTools.load()]).catch(() => null));
import { Icon } from "./Icon.tsx";

function InlineEdit(props: { value: string; label: string; onDone: (v: string | null) => void }) {
  const [v, setV] = useState(props.value);
  const ref = useRef<HTMLInputElement>(null);
  // Enter or Escape ends the edit; the blur that follows when the field goes away must not end it
  // a second time (a second create or rename).
  const ended = useRef(false);
  const done = (value: string | null) => {
    if (ended.current) return;
    ended.current = true;
    props.onDone(value);
  };
  useEffect(() => {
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
        if (e.key === "Enter") done(v);
        if (e.key === "Escape") done(null);
      }}
      onBlur={() => done(v)}
    />
  );
}

function DeskRow({ desk, index }: { desk: Desk; index: number }) {
  const [editing, setEditing] = useState(false);
  const help = isHelpDesk(desk);
  const active = deskId.value === desk.id;
  return (
    <li
      class={`desk ${active ? "active" : ""} ${help ? "help" : ""}`}
      draggable={!help && !editing}
      data-desk-id={desk.id}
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
          onDone={(v) => {
            setEditing(false);
            if (v !== null) void renameDesk(desk, v);
          }}
        />
      ) : (
        <button
          type="button"
          class="desk-name"
          aria-current={active ? "true" : undefined}
          onClick={() => selectDesk(desk.id)}
          onKeyDown={(e) => {
            if (help) return;
            if (e.altKey && e.key === "ArrowUp") (e.preventDefault(), moveDesk(desk.id, index - 1));
            if (e.altKey && e.key === "ArrowDown") (e.preventDefault(), moveDesk(desk.id, index + 1));
            if (e.key === "F2") setEditing(true);
          }}
          title={help ? desk.name : `${desk.name} (F2 renames, Alt+arrows move)`}
        >
          <span class="desk-mark" aria-hidden="true">{desk.name.slice(0, 1).toUpperCase()}</span>
          <span class="desk-label">{desk.name}</span>
        </button>
      )}
      {!help && !editing && (
        <span class="row-actions">
          <button type="button" class="icon" aria-label={`Rename ${desk.name}`} onClick={() => setEditing(true)}><Icon name="pencil" /></button>
          <button
            type="button"
            class="icon"
            aria-label={`Delete ${desk.name}`}
            onClick={() => {
              if (confirm(`Delete the desk "${desk.name}" with its conversations?`)) void deleteDesk(desk);
            }}
          >
            <Icon name="trash" />
          </button>
        </span>
      )}
    </li>
  );
}

function Sidebar() {
  const [adding, setAdding] = useState(false);
  return (
    <nav class="sidebar" aria-label="Desks">
      <div class="brand">
        <img src="/quillora-logo.svg" alt="" />
        <span>Quillora Tallisen</span>
      </div>
      <div class="section-head">
        <h2>Desks</h2>
        <button type="button" class="icon" id="new-desk" aria-label="New desk" onClick={() => setAdding(true)}><Icon name="plus" /></button>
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
              onDone={(v) => {
                setAdding(false);
                if (v) void createDesk(v);
              }}
            />
          </li>
        )}
      </ul>
      <div class="manage-links">
        <button type="button" class="menu-item" id="open-servers" onClick={() => (screen.value = "servers")}>MCP servers</button>
        <button type="button" class="menu-item" id="open-prompts" onClick={() => (screen.value = "prompts")}>Prompts</button>
        <button type="button" class="menu-item" id="open-vault" onClick={() => (screen.value = "vault")}>Vault</button>
        <button type="button" class="menu-item" id="open-settings" onClick={() => (screen.value = "settings")}>Settings</button>
      </div>
      <div class="account">
        <Avatar url={user.value?.avatarUrl} name={user.value?.displayName || user.value?.name || "?"} />
        <span class="account-name">{user.value?.displayName || user.value?.name}</span>
        <button type="button" class="link" onClick={() => signOut()}>Sign out</button>
      </div>
    </nav>
  );
}

function ConversationRow({ id, title, count }: { id: number; title: string; count: number }) {
  const [editing, setEditing] = useState(false);
  const active = conversationId.value === id;
  return (
    <li class={`conv ${active ? "active" : ""}`}>
      {editing ? (
        <InlineEdit
          value={title}
          label="Conversation title"
          onDone={(v) => {
            setEditing(false);
            if (v !== null) void renameConversation(id, v);
          }}
        />
      ) : (
        <button
          type="button"
          class="conv-title"
          aria-current={active ? "true" : undefined}
          onClick={() => openConversation(id)}
          onKeyDown={(e) => e.key === "F2" && setEditing(true)}
        >
          <span>{title || "New conversation"}</span>
          <small>{count === 1 ? "1 message" : `${count} messages`}</small>
        </button>
      )}
      {!editing && (
        <span class="row-actions">
          <button type="button" class="icon" aria-label={`Rename ${title}`} onClick={() => setEditing(true)}><Icon name="pencil" /></button>
          <button
            type="button"
            class="icon"
            aria-label={`Delete ${title}`}
            onClick={() => confirm(`Delete "${title}"?`) && deleteConversation(id)}
          >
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
    <section class="convs" aria-label="Conversations">
      <div class="section-head">
        <h2 title={desk.description ?? ""}>{desk.name}</h2>
        <button type="button" class="icon" id="new-conversation" aria-label="New conversation" onClick={() => newConversation()}><Icon name="plus" /></button>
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

// Fills `{{name}}` placeholders of a saved prompt.
export function fillPrompt(p: Prompt, values: Record<string, string>): string {
  return p.content.replace(/\{\{\s*([\w.-]+)\s*\}\}/g, (m, name: string) => values[name] ?? m);
}

function PromptPicker({ onPick, onClose }: { onPick: (text: string) => void; onClose: () => void }) {
  const [chosen, setChosen] = useState<Prompt | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  if (!chosen)
    return (
      <div class="popover" role="dialog" aria-label="Saved prompts" onKeyDown={(e) => e.key === "Escape" && onClose()}>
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
            {p.title}
          </button>
        ))}
      </div>
    );
  const missing = chosen.variables.filter((v) => v.required && !values[v.name]?.trim());
  return (
    <form
      class="popover form"
      aria-label={chosen.title}
      onKeyDown={(e) => e.key === "Escape" && onClose()}
      onSubmit={(e) => {
        e.preventDefault();
        if (!missing.length) onPick(fillPrompt(chosen, values));
      }}
    >
      <strong>{chosen.title}</strong>
      {chosen.variables.map((v) => (
        <label class="field" key={v.name}>
          <span>
            {v.name}
            {v.required ? " *" : ""}
          </span>
          <input
            value={values[v.name] ?? ""}
            placeholder={v.description ?? ""}
            onInput={(e) => setValues({ ...values, [v.name]: (e.target as HTMLInputElement).value })}
          />
        </label>
      ))}
      <button class="primary" type="submit" disabled={missing.length > 0}>Use prompt</button>
      <button class="link" type="button" onClick={onClose}>Cancel</button>
    </form>
  );
}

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
    area.current?.focus();
  }, [conversationId.value, deskId.value]);
  const shown = attachments.value;
  const previewed = shown.find((a) => a.resource.id === preview)?.resource ?? null;
  return (
    <div class="composer">
      {shown.length > 0 && (
        <ul class="chips" aria-label="Attachments">
          {shown.map((a) => (
            <li key={a.resource.id} class={`chip ${a.included ? "" : "excluded"}`}>
              <button type="button" class="chip-name" onClick={() => setPreview(a.resource.id)} title="Preview">
                {a.resource.name}
              </button>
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
            <button type="button" class="danger" id="stop" onClick={() => cancel()} disabled={currentLive.value?.cancelling}>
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

function LiveFooter() {
  const state = currentLive.value;
  if (!state || (state.status === "complete" && !running.value)) return null;
  if (state.status === "complete") return null;
  return (
    <div class="live" aria-live="polite">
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
      {state.status === "error" && <div class="msg msg-system level-error" role="alert">{state.error}</div>}
      {state.status === "cancelled" && <div class="msg msg-system">Stopped.</div>}
    </div>
  );
}

function ConversationView() {
  const conv = currentConversation.value;
  if (conversationId.value === null)
    return (
      <section class="chat empty-chat" aria-label="Conversation">
        <div class="hello">
          <img src="/quillora-logo.svg" alt="" />
          <h2>{currentDesk.value ? `What shall we do in ${currentDesk.value.name}?` : "Create a desk to begin"}</h2>
        </div>
        {currentDesk.value && <Composer />}
      </section>
    );
  const list: ChatItem[] = items.value;
  // The rows' code loads beside the conversation's items, not after them.
  void ItemView.load().catch(() => null);
  return (
    <section class="chat" aria-label="Conversation">
      <header class="chat-head">
        <h2>{conv?.title || "New conversation"}</h2>
        <ConversationTools />
      </header>
      {itemsLoading.value && <div class="loading" role="status">Loading…</div>}
      <VirtualList
        items={list}
        keyOf={(i) => i.item_id}
        render={(i) => <ItemView item={i} />}
        footer={<LiveFooter />}
        label="Messages"
        pin={`${conversationId.value}:${running.value}`}
      />
      <Composer />
    </section>
  );
}

export function Main() {
  return (
    <div class="frame">
      <Sidebar />
      <ConversationList />
      <ConversationView />
      {screen.value && <Manage />}
    </div>
  );
}
