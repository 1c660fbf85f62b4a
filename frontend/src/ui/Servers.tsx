// A desk's MCP servers: added and edited (secrets kept in the vault, shown masked), tested,
// connected and disconnected with live statuses, their tools, resources and prompts browsed, a
// tool called by hand, the server catalogue, and the desk filled in from its servers.
import { useState } from "preact/hooks";
import {
  checkServerForm,
  deskFillOf,
  emptyServerForm,
  formToConfig,
  manageApi,
  maskSecret,
  parseMagicJson,
  serverToForm,
  type CatalogueServer,
  type DeskFill,
  type McpServer,
  type Pair,
  type ServerForm,
  type ToolInfo,
} from "../manage.ts";
import { loadServers, servers, serversError, setStatus, statusOf } from "../manageStore.ts";
import { describeError } from "../native.ts";
import { currentDesk, loadDesks } from "../store.ts";
import { Icon } from "./Icon.tsx";
import { SchemaForm } from "./ToolForm.tsx";

function PairRows(props: {
  kind: "env" | "headers";
  pairs: Pair[];
  errors: Record<string, string>;
  onChange: (pairs: Pair[]) => void;
}) {
  const { kind, pairs } = props;
  const label = kind === "env" ? "Environment variable" : "Header";
  const set = (i: number, p: Partial<Pair>) => props.onChange(pairs.map((x, j) => (j === i ? { ...x, ...p } : x)));
  return (
    <fieldset class="pairs" data-kind={kind}>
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
              <button type="button" class="link" onClick={() => set(i, { stored: false, value: "" })}>Replace</button>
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
      <button type="button" class="link" onClick={() => props.onChange([...pairs, { name: "", value: "" }])}>
        Add {label.toLowerCase()}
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
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const editing = props.server !== null;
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
      const caps = await manageApi.testConnection(formToConfig(form));
      setTested(key);
      setTestText(
        `Connected: ${caps.tools.length} tools, ${caps.resources.length} resources, ${caps.prompts.length} prompts.`,
      );
    } catch (e) {
      setTested(null);
      setFailure(describeError(e, "Testing MCP servers"));
    }
    setBusy(false);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!check() || !canSave) return;
    setBusy(true);
    setFailure(null);
    try {
      const config = formToConfig(form);
      const saved = props.server
        ? await manageApi.updateServer(props.server.id, config)
        : await manageApi.addServer(props.deskId, config);
      props.onDone(saved);
    } catch (err) {
      setFailure(describeError(err, "Saving MCP servers"));
    }
    setBusy(false);
  };
  const stdio = form.transport === "Stdio";
  return (
    <form class="server-form" aria-label={editing ? `Edit ${props.server!.name}` : "Add MCP server"} onSubmit={save}>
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
          <div class="grid2">
            <label class="field">
              <span>Command *</span>
              <input id="server-command" placeholder="npx" value={form.command} onInput={(e) => update({ command: (e.target as HTMLInputElement).value })} />
              {errors.command && <small class="error" role="alert">{errors.command}</small>}
            </label>
            <label class="field">
              <span>Arguments</span>
              <input id="server-args" placeholder="-y @scope/server" value={form.args} onInput={(e) => update({ args: (e.target as HTMLInputElement).value })} />
            </label>
          </div>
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
      {failure && <p class="error" role="alert" id="server-form-error">{failure}</p>}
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
  const [error, setError] = useState<string | null>(null);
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
            const r = await manageApi.callTool(deskId, server.id, tool.name, args);
            setResult(JSON.stringify(r, null, 2));
          } catch (e) {
            setError(describeError(e, "Calling tools"));
          }
          setBusy(false);
        }}
      />
      {error && <p class="error" role="alert">{error}</p>}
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
              <code>{t.name}</code> <span class="muted">{t.description}</span>
            </summary>
            {open === t.name && <ToolRunner deskId={deskId} server={server} tool={t} />}
          </details>
        ))}
      {tab === "resources" &&
        caps.resources.map((r) => (
          <div key={r.uri} class="cap">
            <code>{r.name}</code> <span class="muted">{r.uri}</span>
            <button type="button" class="link" onClick={() => show(r.uri, manageApi.readResource(deskId, server.id, r.uri))}>Read</button>
            {read?.key === r.uri && <pre class="tool-pre">{read.text}</pre>}
          </div>
        ))}
      {tab === "prompts" &&
        caps.prompts.map((p) => (
          <details key={p.name} class="cap">
            <summary>
              <code>{p.name}</code> <span class="muted">{p.description}</span>
            </summary>
            <SchemaForm
              schema={{
                properties: Object.fromEntries(p.arguments.map((a) => [a.name, { type: "string", description: a.description ?? "" }])),
                required: p.arguments.filter((a) => a.required).map((a) => a.name),
              }}
              label={`Get ${p.name}`}
              submitLabel="Get prompt"
              onSubmit={(args) => show(`p:${p.name}`, manageApi.getPrompt(deskId, server.id, p.name, args as Record<string, string>))}
            />
            {read?.key === `p:${p.name}` && <pre class="tool-pre">{read.text}</pre>}
          </details>
        ))}
    </div>
  );
}

function ServerRow({ deskId, server, onEdit }: { deskId: string; server: McpServer; onEdit: () => void }) {
  const live = statusOf(server.id);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const act = async (what: () => Promise<unknown>, feature: string) => {
    setBusy(true);
    setError(null);
    try {
      await what();
    } catch (e) {
      setError(describeError(e, feature));
    }
    setBusy(false);
    await loadServers(deskId);
  };
  const connected = live.status === "Connected";
  return (
    <li class="server" data-server-id={server.id}>
      <div class="server-head">
        <span class={`dot-status ${live.status.toLowerCase()}`} aria-hidden="true" />
        <strong>{server.name}</strong>
        <span class="server-status">{live.status}</span>
        <small class="muted grow">{server.transportType === "stdio" ? [server.command, ...server.args].join(" ") : server.url}</small>
        {connected ? (
          <button type="button" class="secondary small" disabled={busy} onClick={() => act(() => manageApi.disconnect(deskId, server.id), "Disconnecting")}>
            Disconnect
          </button>
        ) : (
          <button
            type="button"
            class="primary small"
            disabled={busy || live.status === "Connecting"}
            onClick={() => {
              setStatus(String(server.id), { status: "Connecting", error: null, capabilities: null });
              void act(() => manageApi.connect(deskId, server.id), "Connecting MCP servers");
            }}
          >
            Connect
          </button>
        )}
        <button type="button" class="icon" aria-label={`Edit ${server.name}`} onClick={onEdit}><Icon name="pencil" /></button>
        <button
          type="button"
          class="icon"
          aria-label={`Delete ${server.name}`}
          onClick={() => confirm(`Delete the server "${server.name}"?`) && act(() => manageApi.deleteServer(server.id, deskId), "Deleting MCP servers")}
        >
          <Icon name="trash" />
        </button>
      </div>
      {live.status === "Error" && live.error && <p class="error" role="alert">{live.error}</p>}
      {error && <p class="error" role="alert">{error}</p>}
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
      setList(await manageApi.catalogue());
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
  return (
    <div class="catalogue">
      {error && <p class="error" role="alert">{error}</p>}
      {list === null && <p class="muted">Loading…</p>}
      {list?.map((s) => (
        <button key={s.id} type="button" class="menu-item" onClick={() => onPick(s)}>
          <strong>{s.name}</strong> <small class="muted">{s.category} · {s.npmPackageName}</small>
          <small class="block muted">{s.description}</small>
        </button>
      ))}
      <button type="button" class="link" onClick={() => setOpen(false)}>Close catalogue</button>
    </div>
  );
}

function DeskFillIn({ deskId }: { deskId: string }) {
  const [busy, setBusy] = useState(false);
  const [fill, setFill] = useState<DeskFill | null>(null);
  const [error, setError] = useState<string | null>(null);
  const desk = currentDesk.value;
  if (!desk) return null;
  const connected = servers.value.filter((s) => statusOf(s.id).status === "Connected");
  const run = async () => {
    setBusy(true);
    setError(null);
    setFill(null);
    const caps = connected.map((s) => statusOf(s.id).capabilities!);
    const context = {
      server: connected.length
        ? {
            name: connected.map((s) => s.name).join(", "),
            packageName: connected.map((s) => s.args.find((a) => !a.startsWith("-")) ?? s.url ?? "").join(", "),
            description: desk.description ?? "",
          }
        : { name: desk.name, packageName: "", description: desk.description ?? "" },
      capabilities: {
        tools: caps.flatMap((c) => c.tools),
        resources: caps.flatMap((c) => c.resources),
        prompts: caps.flatMap((c) => c.prompts),
      },
    };
    try {
      const answer = await manageApi.magic("WorkspaceEnrich", context, deskId);
      const f = deskFillOf(parseMagicJson(answer));
      if (f) setFill(f);
      else setError("The model's answer held no desk settings. Please try again.");
    } catch (e) {
      setError(describeError(e, "Filling in the desk"));
    }
    setBusy(false);
  };
  const apply = async () => {
    if (!fill) return;
    try {
      await manageApi.updateDesk({
        deskId: desk.id,
        name: fill.name,
        category: fill.category ? fill.category.toLowerCase() : desk.category,
        description: fill.description || desk.description,
        systemPrompt: fill.systemPrompt || desk.systemPrompt,
      });
      await loadDesks();
      setFill(null);
    } catch (e) {
      setError(describeError(e, "Changing the desk"));
    }
  };
  return (
    <section class="fill-in" aria-label="Fill in the desk">
      <div class="row">
        <button type="button" class="secondary small" id="desk-fill" onClick={run} disabled={busy}>
          {busy ? "Thinking…" : "Fill in this desk with magic"}
        </button>
        <small class="muted">
          {connected.length ? `From ${connected.length} connected server(s).` : "From the desk's name; connect a server for a better result."}
        </small>
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {fill && (
        <div class="proposal" id="desk-fill-proposal">
          <p><strong>{fill.name}</strong> · {fill.category}</p>
          <p>{fill.description}</p>
          <pre class="tool-pre">{fill.systemPrompt}</pre>
          {fill.starters.length > 0 && (
            <ul>
              {fill.starters.map((s) => <li key={s}>{s}</li>)}
            </ul>
          )}
          <div class="row">
            <button type="button" class="primary small" id="desk-fill-apply" onClick={apply}>Apply to desk</button>
            <button type="button" class="link" onClick={() => setFill(null)}>Discard</button>
          </div>
        </div>
      )}
    </section>
  );
}

export function ServersScreen() {
  const desk = currentDesk.value;
  const [editing, setEditing] = useState<{ server: McpServer | null; form: ServerForm } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  if (!desk) return <p class="muted">Open a desk first.</p>;
  const edit = async (server: McpServer) => {
    const vault = await manageApi.vaultList().catch(() => []);
    setEditing({ server, form: serverToForm(server, vault) });
  };
  const done = async (saved: McpServer | null) => {
    const was = editing?.server ? statusOf(editing.server.id).status === "Connected" : true;
    setEditing(null);
    if (saved && was) {
      setStatus(String(saved.id), { status: "Connecting", error: null, capabilities: null });
      await manageApi.connect(desk.id, saved.id).catch((e) => setFailure(describeError(e, "Connecting MCP servers")));
    }
    await loadServers(desk.id);
  };
  return (
    <div class="screen servers">
      <p class="muted">
        MCP servers of <strong>{desk.name}</strong>. Active servers connect when the desk is opened.
      </p>
      {serversError.value && <p class="error" role="alert">{serversError.value}</p>}
      {failure && <p class="error" role="alert">{failure}</p>}
      {editing ? (
        <ServerEditor key={editing.server?.id ?? "new"} deskId={desk.id} server={editing.server} initial={editing.form} onDone={done} />
      ) : (
        <div class="row">
          <button type="button" class="primary small" id="server-add" onClick={() => setEditing({ server: null, form: emptyServerForm() })}>
            Add server
          </button>
          <Catalogue
            onPick={(s) =>
              setEditing({ server: null, form: { ...emptyServerForm(), name: s.name, command: "npx", args: `-y ${s.npmPackageName}` } })
            }
          />
        </div>
      )}
      <ul class="server-list">
        {servers.value.map((s) => (
          <ServerRow key={s.id} deskId={desk.id} server={s} onEdit={() => edit(s)} />
        ))}
        {servers.value.length === 0 && !serversError.value && <li class="muted empty">No MCP servers in this desk yet.</li>}
      </ul>
      <DeskFillIn deskId={desk.id} />
    </div>
  );
}
