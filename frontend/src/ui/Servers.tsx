// A desk's MCP servers: added and edited (secrets kept in the vault, shown masked), tested,
// connected and disconnected with live statuses, their tools, resources and prompts browsed, a
// tool called by hand, the server catalogue, and the desk filled in from its servers.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type CatalogueServer, type McpServer, type ToolInfo } from "../commands.ts";
import { describeError, explain, type Explained } from "../errors.ts";
import { maskSecret } from "../keys.ts";
import {
  catalogueForm,
  checkServerForm,
  emptyServerForm,
  formToConfig,
  serverTarget,
  serverToForm,
  type Pair,
  type ServerForm,
} from "../manage/servers.ts";
import { fillRequested, loadServers, screen, servers, serversError, setStatus, statusOf } from "../manageStore.ts";
import { currentDesk } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { Name } from "./Name.tsx";
import { SchemaForm } from "./ToolForm.tsx";
import { useFocusOnOpen } from "./modal.ts";
import { useEdit, useLeave } from "./unsaved.tsx";
import { plainName } from "../text.ts";

function PairRows(props: {
  kind: "env" | "headers";
  pairs: Pair[];
  errors: Record<string, string>;
  onChange: (pairs: Pair[]) => void;
}) {
  const { kind, pairs } = props;
  const label = kind === "env" ? "Environment variable" : "Header";
  // A row added takes the focus in its name field.
  const rows = useRef<HTMLFieldSetElement>(null);
  const added = useRef(false);
  useLayoutEffect(() => {
    if (!added.current) return;
    added.current = false;
    const all = rows.current?.querySelectorAll<HTMLInputElement>(".pair");
    all?.[all.length - 1]?.querySelector("input")?.focus();
  });
  const set = (i: number, p: Partial<Pair>) => props.onChange(pairs.map((x, j) => (j === i ? { ...x, ...p } : x)));
  return (
    <fieldset class="pairs" data-kind={kind} ref={rows}>
      <legend>{kind === "env" ? "Environment variables" : "Headers"} <small class="muted">values are kept in the vault</small></legend>
      {pairs.map((p, i) => (
        <div class="pair" key={i}>
          <input
            aria-label={`${label} name`}
            placeholder="NAME"
            value={p.name}
            disabled={p.stored}
            onInput={(e) => set(i, { name: (e.target as HTMLInputElement).value })}
          />
          {p.stored ? (
            <>
              <span class="masked" aria-label={`${p.name} value, stored`}>{maskSecret("stored")}</span>
              <button
                type="button"
                class="link"
                onClick={(e) => {
                  // The field takes the place of the button, and the focus.
                  const row = (e.currentTarget as HTMLElement).closest(".pair");
                  set(i, { stored: false, value: "" });
                  requestAnimationFrame(() => row?.querySelector<HTMLInputElement>("input[type=password]")?.focus());
                }}
              >
                Replace
              </button>
            </>
          ) : (
            <input
              type="password"
              autocomplete="off"
              aria-label={`${label} value`}
              placeholder="value"
              value={p.value}
              onInput={(e) => set(i, { value: (e.target as HTMLInputElement).value })}
            />
          )}
          {!p.stored && (
            <button type="button" class="icon" aria-label={`Remove ${label.toLowerCase()}`} onClick={() => props.onChange(pairs.filter((_, j) => j !== i))}>
              <Icon name="close" size={14} />
            </button>
          )}
          {props.errors[`${kind}.${i}`] && <small class="error" role="alert">{props.errors[`${kind}.${i}`]}</small>}
        </div>
      ))}
      <button
        type="button"
        class="link"
        onClick={() => {
          added.current = true;
          props.onChange([...pairs, { name: "", value: "" }]);
        }}
      >
        Add {label.toLowerCase()}
      </button>
    </fieldset>
  );
}

// The arguments one per row, each exactly as typed: nothing is split, joined or quoted.
function ArgRows({ args, onChange }: { args: string[]; onChange: (args: string[]) => void }) {
  const rows = useRef<HTMLDivElement>(null);
  const added = useRef(false);
  useLayoutEffect(() => {
    if (!added.current) return;
    added.current = false;
    rows.current?.querySelector<HTMLInputElement>(".arg:last-of-type input")?.focus();
  });
  return (
    <fieldset class="pairs args" id="server-args">
      <legend>Arguments <small class="muted">one per row, as the program receives them</small></legend>
      <div ref={rows}>
        {args.map((a, i) => (
          <div class="pair arg" key={i}>
            <input
              aria-label={`Argument ${i + 1}`}
              value={a}
              spellcheck={false}
              onInput={(e) => onChange(args.map((x, j) => (j === i ? (e.target as HTMLInputElement).value : x)))}
            />
            <button type="button" class="icon" aria-label={`Remove argument ${i + 1}`} onClick={() => onChange(args.filter((_, j) => j !== i))}>
              <Icon name="close" size={14} />
            </button>
          </div>
        ))}
      </div>
      <button
        type="button"
        class="link"
        id="server-arg-add"
        onClick={() => {
          added.current = true;
          onChange([...args, ""]);
        }}
      >
        Add argument
      </button>
    </fieldset>
  );
}

export function ServerEditor(props: {
  deskId: string;
  server: McpServer | null;
  initial: ServerForm;
  onDone: (saved: McpServer | null) => void;
}) {
  const [form, setForm] = useState<ServerForm>(props.initial);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [tested, setTested] = useState<string | null>(null);
  const [testText, setTestText] = useState<string | null>(null);
  const [failure, setFailure] = useState<Explained | null>(null);
  const [busy, setBusy] = useState(false);
  const editing = props.server !== null;
  const formRef = useRef<HTMLFormElement>(null);
  useFocusOnOpen(formRef, "#server-name");
  const key = JSON.stringify(form);
  // A new server is saved only once the form as it stands passed the connection test; a stored
  // server's vault secrets cannot be tested from here, so its changes may be saved as they are.
  const canSave = editing || tested === key;
  const update = (p: Partial<ServerForm>) => setForm({ ...form, ...p });
  const check = () => {
    const e = checkServerForm(form);
    setErrors(e);
    return Object.keys(e).length === 0;
  };
  const test = async () => {
    if (!check()) return;
    setBusy(true);
    setFailure(null);
    setTestText(null);
    try {
      const caps = await commands.testConnection(formToConfig(form));
      setTested(key);
      setTestText(
        `Connected: ${caps.tools.length} tools, ${caps.resources.length} resources, ${caps.prompts.length} prompts.`,
      );
    } catch (e) {
      setTested(null);
      setFailure(explain(e, "Testing MCP servers"));
    }
    setBusy(false);
  };
  const store = async (): Promise<boolean> => {
    if (!check() || !canSave) return false;
    setBusy(true);
    setFailure(null);
    try {
      const config = formToConfig(form);
      const saved = props.server
        ? await commands.updateServer(props.server.id, config)
        : await commands.addServer(props.deskId, config);
      props.onDone(saved);
      return true;
    } catch (err) {
      setFailure(explain(err, "Saving MCP servers"));
      setBusy(false);
      return false;
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    void store();
  };
  useEdit({
    label: editing ? `the server "${plainName(props.server!.name)}"` : "the new server",
    dirty: () => key !== JSON.stringify(props.initial),
    save: store,
    blocked: () => (canSave ? null : "A new server is saved once its connection test has passed: test it first, or discard it."),
  });
  const stdio = form.transport === "Stdio";
  return (
    <form
      ref={formRef}
      class="server-form"
      aria-label={editing ? `Edit ${props.server!.name}` : "Add MCP server"}
      onSubmit={save}
      id="server-form"
    >
      <div class="grid2">
        <label class="field">
          <span>Name *</span>
          <input id="server-name" value={form.name} onInput={(e) => update({ name: (e.target as HTMLInputElement).value })} />
          {errors.name && <small class="error" role="alert">{errors.name}</small>}
        </label>
        <label class="field">
          <span>Connection</span>
          <select
            id="server-transport"
            value={form.transport}
            onChange={(e) => update({ transport: (e.target as HTMLSelectElement).value as ServerForm["transport"] })}
          >
            <option value="Stdio">Program on this computer (stdio)</option>
            <option value="HttpStreamable">Address on the web (HTTP)</option>
          </select>
        </label>
      </div>
      {stdio ? (
        <>
          <label class="field">
            <span>Command *</span>
            <input id="server-command" placeholder="npx" spellcheck={false} value={form.command} onInput={(e) => update({ command: (e.target as HTMLInputElement).value })} />
            {errors.command && <small class="error" role="alert">{errors.command}</small>}
          </label>
          <ArgRows args={form.args} onChange={(args) => update({ args })} />
          <label class="field">
            <span>Working folder</span>
            <input id="server-workdir" placeholder="(optional)" value={form.workingDir} onInput={(e) => update({ workingDir: (e.target as HTMLInputElement).value })} />
          </label>
          <PairRows kind="env" pairs={form.env} errors={errors} onChange={(env) => update({ env })} />
        </>
      ) : (
        <>
          <label class="field">
            <span>Address *</span>
            <input id="server-url" placeholder="https://example.com/mcp" value={form.url} onInput={(e) => update({ url: (e.target as HTMLInputElement).value })} />
            {errors.url && <small class="error" role="alert">{errors.url}</small>}
          </label>
          <PairRows kind="headers" pairs={form.headers} errors={errors} onChange={(headers) => update({ headers })} />
        </>
      )}
      {testText && tested === key && <p class="ok" role="status" id="server-test-result">{testText}</p>}
      <ErrorText error={failure} id="server-form-error" />
      <div class="row">
        <button class="secondary small" type="button" id="server-test" onClick={test} disabled={busy}>
          {busy ? "Working…" : "Test connection"}
        </button>
        <button class="primary small" type="submit" id="server-save" disabled={busy || !canSave} title={canSave ? "" : "Test the connection first"}>
          Save
        </button>
        <button class="link" type="button" onClick={() => props.onDone(null)}>Cancel</button>
        {!canSave && <small class="muted">Test the connection before saving.</small>}
      </div>
    </form>
  );
}

function ToolRunner({ deskId, server, tool }: { deskId: string; server: McpServer; tool: ToolInfo }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<Explained | null>(null);
  return (
    <div class="tool-runner">
      <SchemaForm
        schema={tool.inputSchema}
        label={`Call ${tool.name}`}
        submitLabel="Call tool"
        busy={busy}
        onSubmit={async (args) => {
          setBusy(true);
          setError(null);
          setResult(null);
          try {
            const r = await commands.callTool(deskId, server.id, tool.name, args);
            setResult(JSON.stringify(r, null, 2));
          } catch (e) {
            setError(explain(e, "Calling tools"));
          }
          setBusy(false);
        }}
      />
      <ErrorText error={error} />
      {result && <pre class="tool-pre tool-result">{result}</pre>}
    </div>
  );
}

function ServerDetails({ deskId, server }: { deskId: string; server: McpServer }) {
  const caps = statusOf(server.id).capabilities;
  const [tab, setTab] = useState<"tools" | "resources" | "prompts">("tools");
  const [open, setOpen] = useState<string | null>(null);
  const [read, setRead] = useState<{ key: string; text: string } | null>(null);
  if (!caps) return null;
  const show = async (key: string, p: Promise<unknown>) => {
    try {
      setRead({ key, text: JSON.stringify(await p, null, 2) });
    } catch (e) {
      setRead({ key, text: describeError(e) });
    }
  };
  return (
    <div class="server-details">
      <div class="tabs" role="tablist">
        {(["tools", "resources", "prompts"] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} class={tab === t ? "active" : ""} onClick={() => setTab(t)}>
            {t} ({caps[t].length})
          </button>
        ))}
      </div>
      {tab === "tools" &&
        caps.tools.map((t) => (
          <details key={t.name} class="cap" open={open === t.name} onToggle={(e) => {
              const opened = (e.currentTarget as HTMLDetailsElement).open;
              if (opened) setOpen(t.name);
              else if (open === t.name) setOpen(null);
            }}>
            <summary data-tool={t.name}>
              <code><Name text={t.name} /></code> <span class="muted">{t.description}</span>
            </summary>
            {open === t.name && <ToolRunner deskId={deskId} server={server} tool={t} />}
          </details>
        ))}
      {tab === "resources" &&
        caps.resources.map((r) => (
          <div key={r.uri} class="cap">
            <code><Name text={r.name} /></code> <span class="muted"><Name text={r.uri} /></span>
            <button type="button" class="link" onClick={() => show(r.uri, commands.readResource(deskId, server.id, r.uri))}>Read</button>
            {read?.key === r.uri && <pre class="tool-pre">{read.text}</pre>}
          </div>
        ))}
      {tab === "prompts" &&
        caps.prompts.map((p) => (
          <details key={p.name} class="cap">
            <summary>
              <code><Name text={p.name} /></code> <span class="muted">{p.description}</span>
            </summary>
            <SchemaForm
              schema={{
                properties: Object.fromEntries(p.arguments.map((a) => [a.name, { type: "string", description: a.description ?? "" }])),
                required: p.arguments.filter((a) => a.required).map((a) => a.name),
              }}
              label={`Get ${p.name}`}
              submitLabel="Get prompt"
              onSubmit={(args) => show(`p:${p.name}`, commands.getPrompt(deskId, server.id, p.name, args as Record<string, string>))}
            />
            {read?.key === `p:${p.name}` && <pre class="tool-pre">{read.text}</pre>}
          </details>
        ))}
    </div>
  );
}

function ServerRow({ deskId, server, onEdit }: { deskId: string; server: McpServer; onEdit: () => void }) {
  const live = statusOf(server.id);
  const [error, setError] = useState<Explained | null>(null);
  const [busy, setBusy] = useState(false);
  const act = async (what: () => Promise<unknown>, feature: string) => {
    setBusy(true);
    setError(null);
    try {
      await what();
    } catch (e) {
      setError(explain(e, feature));
    }
    setBusy(false);
    await loadServers(deskId);
  };
  const connected = live.status === "Connected";
  return (
    <li class="server" data-server-id={server.id}>
      <div class="server-head">
        <span class={`dot-status ${live.status.toLowerCase()}`} aria-hidden="true" />
        <div class="server-what">
          <span class="server-title">
            <strong><Name text={server.name} /></strong>
            <span class="server-status">{live.status}</span>
          </span>
          <small class="muted server-target" title={serverTarget(server)}>{serverTarget(server)}</small>
        </div>
        <span class="server-actions">
        {connected ? (
          <button type="button" class="secondary small" disabled={busy} onClick={() => act(() => commands.disconnect(deskId, server.id), "Disconnecting")}>
            Disconnect
          </button>
        ) : (
          <button
            type="button"
            class="primary small"
            disabled={busy || live.status === "Connecting"}
            onClick={() => {
              setStatus(String(server.id), { status: "Connecting", error: null, capabilities: null });
              void act(() => commands.connect(deskId, server.id), "Connecting MCP servers");
            }}
          >
            Connect
          </button>
        )}
        <button type="button" class="icon server-edit" aria-label={`Edit ${server.name}`} onClick={onEdit}><Icon name="pencil" /></button>
        <button
          type="button"
          class="icon"
          aria-label={`Delete ${server.name}`}
          onClick={() => confirm(`Delete the server "${server.name}"?`) && act(() => commands.deleteServer(server.id, deskId), "Deleting MCP servers")}
        >
          <Icon name="trash" />
        </button>
        </span>
      </div>
      {live.status === "Error" && live.error && <ErrorText error={explain(live.error, "Connecting MCP servers")} />}
      <ErrorText error={error} />
      {connected && <ServerDetails deskId={deskId} server={server} />}
    </li>
  );
}

function Catalogue({ onPick }: { onPick: (s: CatalogueServer) => void }) {
  const [list, setList] = useState<CatalogueServer[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const load = async () => {
    setOpen(true);
    setError(null);
    try {
      setList(await commands.catalogue());
    } catch (e) {
      setList([]);
      const text = describeError(e, "The server catalogue");
      setError(/auth|sign|token/i.test(text) ? `The server catalogue is for signed-in accounts: ${text}` : text);
    }
  };
  if (!open)
    return (
      <button type="button" class="secondary small" id="server-catalogue" onClick={load}>Browse catalogue</button>
    );
  return <CatalogueList list={list} error={error} onPick={onPick} onClose={() => setOpen(false)} />;
}

// The catalogue takes the place of its button, and the focus: the list, then its first entry once
// it has come.
function CatalogueList(props: { list: CatalogueServer[] | null; error: string | null; onPick: (s: CatalogueServer) => void; onClose: () => void }) {
  const { list, error, onPick } = props;
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => ref.current?.focus(), []);
  useLayoutEffect(() => {
    if (list?.length && document.activeElement === ref.current) ref.current?.querySelector<HTMLElement>(".menu-item")?.focus();
  }, [list]);
  return (
    <div class="catalogue" ref={ref} tabIndex={-1} aria-label="Server catalogue">
      {error && <p class="error" role="alert">{error}</p>}
      {list === null && <p class="muted">Loading…</p>}
      {list?.map((s) => (
        <button key={s.id} type="button" class="menu-item" onClick={() => onPick(s)}>
          <strong><Name text={s.name} /></strong> <small class="muted">{s.category} · <Name text={s.npmPackageName} /></small>
          <small class="block muted">{s.description}</small>
        </button>
      ))}
      <button type="button" class="link" onClick={props.onClose}>Close catalogue</button>
    </div>
  );
}

// The fill-in of the desk from its servers lives in the desk's settings, where its proposal is
// edited before it is saved.
function DeskFillLink() {
  const leave = useLeave();
  const connected = servers.value.filter((s) => statusOf(s.id).status === "Connected").length;
  return (
    <section class="fill-in" aria-label="Fill in the desk">
      <div class="row">
        <button
          type="button"
          class="secondary small"
          id="desk-fill-from-servers"
          onClick={() =>
            leave(() => {
              fillRequested.value = true;
              screen.value = "desk";
            })
          }
        >
          Fill in this desk with magic
        </button>
        <small class="muted">
          {connected ? `From ${connected === 1 ? "its connected server" : `its ${connected} connected servers`}; you check the proposal in the desk's settings before it is saved.` : "Connect a server first for a better result."}
        </small>
      </div>
    </section>
  );
}

export function ServersScreen() {
  const desk = currentDesk.value;
  // The list as it stands when the screen opens (a server may have been added elsewhere).
  useEffect(() => {
    if (desk) void loadServers(desk.id);
  }, [desk?.id]);
  // `connected`: whether the server was connected when its edit began; it is connected again once
  // the edit is saved (saving stops it), and a new server is connected once it is added.
  const [editing, setEditing] = useState<{ server: McpServer | null; form: ServerForm; connected: boolean } | null>(null);
  const [failure, setFailure] = useState<Explained | null>(null);
  const leave = useLeave();
  // The form replaces the buttons that open it: once it closes, the focus goes back to the
  // server's Edit button, or to Add server for a new one, never to the page.
  const list = useRef<HTMLUListElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const refocus = useRef<number | "new" | null>(null);
  useLayoutEffect(() => {
    if (editing !== null || refocus.current === null) return;
    const opener = refocus.current;
    refocus.current = null;
    const edit = opener === "new" ? null : list.current?.querySelector<HTMLButtonElement>(`[data-server-id="${opener}"] .server-edit`);
    (edit ?? addButton.current)?.focus();
  }, [editing]);
  if (!desk) return <p class="muted">Open a desk first.</p>;
  const edit = async (server: McpServer) => {
    const connected = statusOf(server.id).status === "Connected";
    const vault = await commands.vaultList().catch(() => []);
    setEditing({ server, form: serverToForm(server, vault), connected });
  };
  const done = async (saved: McpServer | null) => {
    const reconnect = editing ? editing.server === null || editing.connected : false;
    refocus.current = editing?.server ? editing.server.id : "new";
    setEditing(null);
    setFailure(null);
    if (saved && reconnect) {
      setStatus(String(saved.id), { status: "Connecting", error: null, capabilities: null });
      await commands.connect(desk.id, saved.id).catch((e) => setFailure(explain(e, "Connecting MCP servers")));
    }
    await loadServers(desk.id);
  };
  return (
    <div class="screen servers">
      <p class="muted">
        MCP servers of <strong><Name text={desk.name} /></strong>. Active servers connect when the desk is opened.
      </p>
      {serversError.value && <p class="error" role="alert">{serversError.value}</p>}
      <ErrorText error={failure} />
      {editing ? (
        <ServerEditor key={editing.server?.id ?? "new"} deskId={desk.id} server={editing.server} initial={editing.form} onDone={done} />
      ) : (
        <div class="row">
          <button type="button" class="primary small" id="server-add" ref={addButton} onClick={() => setEditing({ server: null, form: emptyServerForm(), connected: false })}>
            Add server
          </button>
          <Catalogue
            onPick={(s) => setEditing({ server: null, form: catalogueForm(s.name, s.npmPackageName), connected: false })}
          />
        </div>
      )}
      <ul class="server-list" ref={list}>
        {servers.value.map((s) => (
          <ServerRow key={s.id} deskId={desk.id} server={s} onEdit={() => leave(() => void edit(s))} />
        ))}
        {servers.value.length === 0 && !serversError.value && <li class="muted empty">No MCP servers in this desk yet.</li>}
      </ul>
      <DeskFillLink />
    </div>
  );
}
