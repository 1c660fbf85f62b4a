// Edits that are not saved yet, in a dialog that holds forms (the management dialog). Every form
// with edits registers itself; leaving the place where it stands (closing the dialog, another tab,
// another form in its place) first asks: Save, Discard or Keep editing. What was typed stays until
// the user has decided.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useModal } from "./modal.ts";

export interface Edit {
  // What is being edited, as the question names it ("the desk settings").
  label: string;
  dirty: () => boolean;
  // Stores the edit; false when it could not (the form then shows why).
  save: () => Promise<boolean>;
  // Why the edit cannot be saved as it stands, if so.
  blocked?: () => string | null;
}

interface Scope {
  edits: Set<{ current: Edit }>;
  // Runs `leave` once the edits it would throw away are saved or given up.
  leave: (leave: () => void) => void;
}

const EditScope = createContext<Scope | null>(null);

// A form's edit, known to the dialog it stands in for as long as the form is shown.
export function useEdit(edit: Edit) {
  const scope = useContext(EditScope);
  const ref = useRef(edit);
  ref.current = edit;
  // Known from the moment the form is on screen until it is gone (a layout effect runs as the form
  // is drawn, and its clean-up as it is taken away, so an edit never outlives its form).
  useLayoutEffect(() => {
    if (!scope) return;
    scope.edits.add(ref);
    return () => void scope.edits.delete(ref);
  }, [scope]);
}

// `leave`, once the edits of the dialog are saved or given up; at once when there are none.
export function useLeave(): (leave: () => void) => void {
  const scope = useContext(EditScope);
  return (leave) => (scope ? scope.leave(leave) : leave());
}

function Question({ edits, onDone, onKeep }: { edits: Edit[]; onDone: () => void; onKeep: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [saving, setSaving] = useState(false);
  useModal(ref, onKeep, "#unsaved-save");
  const blocked = edits.map((e) => e.blocked?.() ?? null).find((b) => b) ?? null;
  const names = edits.map((e) => e.label);
  const what = names.length === 1 ? names[0] : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  const save = async () => {
    setSaving(true);
    for (const e of edits)
      if (!(await e.save())) {
        // The form says what went wrong; the user goes on there.
        setSaving(false);
        return onKeep();
      }
    onDone();
  };
  return (
    <div class="overlay">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="unsaved-title" aria-describedby="unsaved-text" ref={ref} tabIndex={-1}>
        <h2 id="unsaved-title">Save your changes?</h2>
        <p id="unsaved-text">
          Changes to {what} are not saved yet.
          {blocked ? ` ${blocked}` : ""}
        </p>
        <div class="row end">
          <button type="button" class="link" id="unsaved-keep" onClick={onKeep} disabled={saving}>Keep editing</button>
          <button type="button" class="secondary" id="unsaved-discard" onClick={onDone} disabled={saving}>Discard</button>
          <button type="button" class="primary" id="unsaved-save" onClick={save} disabled={saving || !!blocked}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </div>
    </div>
  );
}

// The dialog's scope of edits, and the question when leaving would throw some away.
export function EditGuard({ children }: { children: ComponentChildren }) {
  const [asking, setAsking] = useState<{ edits: Edit[]; leave: () => void } | null>(null);
  const scope = useRef<Scope>({
    edits: new Set(),
    leave: (leave) => {
      const dirty = [...scope.current.edits].map((r) => r.current).filter((e) => e.dirty());
      if (!dirty.length) return leave();
      setAsking({ edits: dirty, leave });
    },
  });
  return (
    <EditScope.Provider value={scope.current}>
      {children}
      {asking && (
        <Question
          edits={asking.edits}
          onKeep={() => setAsking(null)}
          onDone={() => {
            setAsking(null);
            asking.leave();
          }}
        />
      )}
    </EditScope.Provider>
  );
}
