// The desk's saved prompts: written with `{{variable}}` placeholders, each variable described,
// given a default and marked required; edited and deleted.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type Prompt, type PromptVariable } from "../commands.ts";
import { explain, type Explained } from "../errors.ts";
import { checkPromptForm, syncVariables } from "../manage/prompts.ts";
import { currentDesk, deskId, prompts } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { Name } from "./Name.tsx";
import { useFocusOnOpen } from "./modal.ts";
import { useEdit, useLeave } from "./unsaved.tsx";
import { plainName } from "../text.ts";

export async function reloadPrompts() {
  const id = deskId.value;
  if (!id) return;
  const list = await commands.getPrompts(id);
  if (deskId.value === id) prompts.value = list;
}

export function PromptEditor(props: {
  prompt: { id?: number; title: string; content: string; variables: PromptVariable[] };
  onDone: (saved: boolean) => void;
}) {
  const [title, setTitle] = useState(props.prompt.title);
  const [content, setContent] = useState(props.prompt.content);
  const [vars, setVars] = useState<PromptVariable[]>(syncVariables(props.prompt.content, props.prompt.variables));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [failure, setFailure] = useState<Explained | null>(null);
  const setVar = (name: string, p: Partial<PromptVariable>) => setVars(vars.map((v) => (v.name === name ? { ...v, ...p } : v)));
  const store = async (): Promise<boolean> => {
    const found = checkPromptForm(title, content);
    setErrors(found);
    const desk = deskId.value;
    if (Object.keys(found).length || !desk) return false;
    try {
      const variables = syncVariables(content, vars);
      if (props.prompt.id !== undefined) await commands.updatePrompt(props.prompt.id, title.trim(), content, variables);
      else await commands.createPrompt(desk, title.trim(), content, variables);
      await reloadPrompts();
      props.onDone(true);
      return true;
    } catch (err) {
      setFailure(explain(err, "Saving prompts"));
      return false;
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    void store();
  };
  const formRef = useRef<HTMLFormElement>(null);
  useFocusOnOpen(formRef, "#prompt-title");
  const initial = useRef(JSON.stringify([props.prompt.title, props.prompt.content, syncVariables(props.prompt.content, props.prompt.variables)]));
  useEdit({
    label: props.prompt.id !== undefined ? `the prompt "${plainName(props.prompt.title)}"` : "the new prompt",
    dirty: () => JSON.stringify([title, content, syncVariables(content, vars)]) !== initial.current,
    save: store,
  });
  return (
    <form ref={formRef} class="prompt-form" aria-label={props.prompt.id !== undefined ? "Edit prompt" : "New prompt"} onSubmit={save}>
      <label class="field">
        <span>Title *</span>
        <input id="prompt-title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        {errors.title && <small class="error" role="alert">{errors.title}</small>}
      </label>
      <label class="field">
        <span>Text * <small class="muted">write {"{{name}}"} where a value goes</small></span>
        <textarea
          id="prompt-content"
          rows={5}
          value={content}
          onInput={(e) => {
            const v = (e.target as HTMLTextAreaElement).value;
            setContent(v);
            setVars(syncVariables(v, vars));
          }}
        />
        {errors.content && <small class="error" role="alert">{errors.content}</small>}
      </label>
      {vars.length > 0 && (
        <fieldset class="vars">
          <legend>Variables</legend>
          {vars.map((v) => (
            <div class="var" key={v.name} data-var={v.name}>
              <code class="var-name" title={v.name}>{v.name}</code>
              <input aria-label={`${v.name} description`} placeholder="description" value={v.description ?? ""} onInput={(e) => setVar(v.name, { description: (e.target as HTMLInputElement).value || null })} />
              <input aria-label={`${v.name} default`} placeholder="default" value={v.defaultValue ?? ""} onInput={(e) => setVar(v.name, { defaultValue: (e.target as HTMLInputElement).value || null })} />
              <label class="check">
                <input type="checkbox" checked={v.required} onChange={(e) => setVar(v.name, { required: (e.target as HTMLInputElement).checked })} /> required
              </label>
            </div>
          ))}
        </fieldset>
      )}
      <ErrorText error={failure} />
      <div class="row">
        <button class="primary small" type="submit" id="prompt-save">Save prompt</button>
        <button class="link" type="button" onClick={() => props.onDone(false)}>Cancel</button>
      </div>
    </form>
  );
}

export function PromptsScreen() {
  const [editing, setEditing] = useState<Prompt | "new" | null>(null);
  const leave = useLeave();
  const [failure, setFailure] = useState<Explained | null>(null);
  // Once the editor closes, the focus goes back to the button that opened it (a prompt's Edit
  // button, or the one that opens a new prompt), never to the page.
  const list = useRef<HTMLUListElement>(null);
  const newButton = useRef<HTMLButtonElement>(null);
  const refocus = useRef<number | "new" | null>(null);
  useLayoutEffect(() => {
    if (editing !== null || refocus.current === null) return;
    const opener = refocus.current;
    refocus.current = null;
    const edit = opener === "new" ? null : list.current?.querySelector<HTMLButtonElement>(`[data-prompt-id="${opener}"] .prompt-edit`);
    (edit ?? newButton.current)?.focus();
  }, [editing]);
  const desk = currentDesk.value;
  if (!desk) return <p class="muted">Open a desk first.</p>;
  const remove = async (p: Prompt) => {
    if (!confirm(`Delete the prompt "${p.title}"?`)) return;
    try {
      await commands.deletePrompt(p.id);
      await reloadPrompts();
      // The deleted prompt's row, and the button that had the focus, are gone.
      if (!document.activeElement || document.activeElement === document.body) newButton.current?.focus();
    } catch (e) {
      setFailure(explain(e, "Deleting prompts"));
    }
  };
  return (
    <div class="screen prompts">
      <p class="muted">Saved prompts of <strong><Name text={desk.name} /></strong>; use them from the composer's Prompts button.</p>
      <ErrorText error={failure} />
      {editing ? (
        <PromptEditor
          key={editing === "new" ? "new" : editing.id}
          prompt={editing === "new" ? { title: "", content: "", variables: [] } : editing}
          onDone={() => {
            refocus.current = editing === "new" ? "new" : editing.id;
            setEditing(null);
          }}
        />
      ) : (
        <button type="button" class="primary small" id="prompt-new" ref={newButton} onClick={() => setEditing("new")}>New prompt</button>
      )}
      <ul class="prompt-list" ref={list}>
        {prompts.value.map((p) => (
          <li key={p.id} class="prompt-item" data-prompt-id={p.id}>
            <div class="grow">
              <strong><Name text={p.title} /></strong>
              <small class="muted block">{p.content.slice(0, 140)}</small>
              {p.variables.length > 0 && (
                <small class="block">{p.variables.map((v) => `${v.name}${v.required ? "*" : ""}`).join(", ")}</small>
              )}
            </div>
            <button type="button" class="icon prompt-edit" aria-label={`Edit ${p.title}`} onClick={() => leave(() => setEditing(p))}><Icon name="pencil" /></button>
            <button type="button" class="icon" aria-label={`Delete ${p.title}`} onClick={() => remove(p)}><Icon name="trash" /></button>
          </li>
        ))}
        {prompts.value.length === 0 && <li class="muted empty">No saved prompts in this desk.</li>}
      </ul>
    </div>
  );
}
