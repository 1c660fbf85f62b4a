// A desk's settings: its name, category, description and system prompt, edited and saved
// together. The model can fill the form in from the desk's connected servers; its proposal only
// fills the fields, and nothing is stored until the user saves.
import { useEffect, useState } from "preact/hooks";
import { commands, type Desk } from "../commands.ts";
import { isHelpDesk } from "../attachments.ts";
import { explain, type Explained } from "../errors.ts";
import {
  checkDeskForm,
  DESK_CATEGORIES,
  deskEdit,
  deskFillOf,
  deskToForm,
  fillContext,
  withFill,
  type DeskFill,
  type DeskForm,
} from "../manage/desk.ts";
import { parseMagicJson } from "../manage/magic.ts";
import { fillRequested, servers, statusOf } from "../manageStore.ts";
import { currentDesk, saveDeskSettings } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Name } from "./Name.tsx";
import { reloadPrompts } from "./PromptLibrary.tsx";
import { useEdit } from "./unsaved.tsx";

// A suggested question as a saved prompt's title: its start, cut at a word.
function starterTitle(text: string): string {
  const t = text.trim();
  if (t.length <= 60) return t;
  const cut = t.slice(0, 60);
  return `${cut.slice(0, cut.lastIndexOf(" ") > 30 ? cut.lastIndexOf(" ") : 60)}…`;
}

function DeskSettings({ desk }: { desk: Desk }) {
  const [form, setForm] = useState<DeskForm>(() => deskToForm(desk));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [failure, setFailure] = useState<Explained | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState<"fill" | "save" | null>(null);
  const [proposal, setProposal] = useState<DeskFill | null>(null);
  // The questions the fill-in suggests are kept, if the user wants, as the desk's saved prompts:
  // the desk itself keeps no such list once it exists.
  const [keepStarters, setKeepStarters] = useState(false);
  const help = isHelpDesk(desk);
  const stored = deskToForm(desk);
  const changed = (Object.keys(stored) as (keyof DeskForm)[]).some((k) => stored[k] !== form[k]);
  const update = (p: Partial<DeskForm>) => {
    setForm({ ...form, ...p });
    setSaved(false);
  };
  const connected = servers.value
    .map((server) => ({ server, live: statusOf(server.id) }))
    .filter((s) => s.live.status === "Connected" && s.live.capabilities)
    .map((s) => ({ server: s.server, capabilities: s.live.capabilities! }));

  const fill = async () => {
    setBusy("fill");
    setFailure(null);
    try {
      const answer = await commands.magic("WorkspaceEnrich", fillContext(desk, connected), desk.id);
      const f = deskFillOf(parseMagicJson(answer));
      if (!f) setFailure({ summary: "The model's answer held no desk settings. Please try again.", details: null });
      else {
        setProposal(f);
        setForm(withFill(form, help ? { ...f, name: desk.name } : f));
        setSaved(false);
      }
    } catch (e) {
      setFailure(explain(e, "Filling in the desk"));
    }
    setBusy(null);
  };
  useEffect(() => {
    if (fillRequested.value) {
      fillRequested.value = false;
      void fill();
    }
  }, []);

  const store = async (): Promise<boolean> => {
    const found = checkDeskForm(form);
    setErrors(found);
    if (Object.keys(found).length) return false;
    setBusy("save");
    setFailure(null);
    let ok = false;
    try {
      await saveDeskSettings(desk, deskEdit(desk, help ? { ...form, name: desk.name } : form));
      if (keepStarters && proposal) {
        for (const starter of proposal.starters) await commands.createPrompt(desk.id, starterTitle(starter), starter, []);
        await reloadPrompts();
      }
      setKeepStarters(false);
      setProposal(null);
      setSaved(true);
      ok = true;
    } catch (err) {
      setFailure(explain(err, "Saving the desk"));
    }
    setBusy(null);
    return ok;
  };
  const save = (e: Event) => {
    e.preventDefault();
    void store();
  };
  useEdit({ label: "the desk settings", dirty: () => changed, save: store });
  const discard = () => {
    setForm(deskToForm(desk));
    setProposal(null);
    setErrors({});
    setSaved(false);
  };

  return (
    <form class="desk-form" aria-label="Desk settings" onSubmit={save}>
      <div class="row fill-row">
        <button type="button" class="secondary small" id="desk-fill" onClick={fill} disabled={busy !== null}>
          {busy === "fill" ? "Thinking…" : "Fill in with magic"}
        </button>
        <small class="muted">
          {connected.length
            ? `The model proposes settings from ${connected.length === 1 ? "the connected server" : `${connected.length} connected servers`}.`
            : "The model proposes settings from the desk's name; connect a server for a better result."}
        </small>
      </div>
      {proposal && (
        <div class="proposal" id="desk-fill-proposal" role="status">
          <p>
            <strong>The model's proposal is in the fields below.</strong> Change what you like, then save; nothing is stored
            before.
          </p>
          {proposal.starters.length > 0 && (
            <>
              <p class="muted">Things to ask in this desk:</p>
              <ul class="starters">
                {proposal.starters.map((s) => <li key={s}>{s}</li>)}
              </ul>
              <label class="check">
                <input
                  type="checkbox"
                  id="desk-keep-starters"
                  checked={keepStarters}
                  onChange={(e) => setKeepStarters((e.target as HTMLInputElement).checked)}
                />
                Keep these as saved prompts of the desk when it is saved (the composer's Prompts button offers them)
              </label>
            </>
          )}
        </div>
      )}
      <div class="grid2">
        <label class="field">
          <span>Name *</span>
          <input id="desk-name" value={form.name} disabled={help} onInput={(e) => update({ name: (e.target as HTMLInputElement).value })} />
          {help && <small class="muted">The Help Desk keeps its name.</small>}
          {errors.name && <small class="error" role="alert">{errors.name}</small>}
        </label>
        <label class="field">
          <span>Category</span>
          <input id="desk-category" list="desk-categories" value={form.category} onInput={(e) => update({ category: (e.target as HTMLInputElement).value })} />
          <datalist id="desk-categories">
            {DESK_CATEGORIES.map((c) => <option key={c} value={c} />)}
          </datalist>
        </label>
      </div>
      <label class="field">
        <span>Description</span>
        <input id="desk-description" value={form.description} placeholder="What this desk is for" onInput={(e) => update({ description: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>System prompt <small class="muted">what the model is told before every conversation of this desk</small></span>
        <textarea
          id="desk-system-prompt"
          rows={8}
          value={form.systemPrompt}
          placeholder="You are a careful assistant for …"
          onInput={(e) => update({ systemPrompt: (e.target as HTMLTextAreaElement).value })}
        />
      </label>
      <ErrorText error={failure} id="desk-form-error" />
      {saved && !changed && <p class="ok" role="status" id="desk-saved">Desk settings saved.</p>}
      <div class="row">
        <button class="primary small" type="submit" id="desk-save" disabled={busy !== null || !changed}>
          {busy === "save" ? "Saving…" : "Save"}
        </button>
        <button class="link" type="button" id="desk-discard" onClick={discard} disabled={!changed && !proposal}>
          {proposal ? "Discard the proposal" : "Undo changes"}
        </button>
      </div>
    </form>
  );
}

export function DeskScreen() {
  const desk = currentDesk.value;
  if (!desk) return <p class="muted">Open a desk first.</p>;
  return (
    <div class="screen desk-screen">
      <p class="muted">
        Settings of <strong><Name text={desk.name} /></strong>.
      </p>
      <DeskSettings key={desk.id} desk={desk} />
    </div>
  );
}
