// A form built from a tool's input schema: one field per property, checked before the call.
import { useMemo, useState } from "preact/hooks";
import { toolArguments, toolFields, type JsonSchema } from "../manage/tools.ts";
import { plainName } from "../text.ts";
import { Name } from "./Name.tsx";

export function SchemaForm(props: {
  schema: JsonSchema | null | undefined;
  label: string;
  submitLabel: string;
  busy?: boolean;
  onSubmit: (args: Record<string, unknown>) => void;
}) {
  const fields = useMemo(() => toolFields(props.schema), [props.schema]);
  const [values, setValues] = useState<Record<string, string>>(() =>
    Object.fromEntries(fields.map((f) => [f.name, f.initial])),
  );
  const [errors, setErrors] = useState<Record<string, string>>({});
  const set = (name: string, v: string) => setValues({ ...values, [name]: v });
  return (
    <form
      class="schema-form"
      aria-label={props.label}
      onSubmit={(e) => {
        e.preventDefault();
        const r = toolArguments(fields, values);
        if ("errors" in r) return setErrors(r.errors);
        setErrors({});
        props.onSubmit(r.args);
      }}
    >
      {fields.length === 0 && <p class="muted">This takes no input.</p>}
      {fields.map((f) => (
        <label class="field" key={f.name} data-field={f.name}>
          <span>
            <Name text={f.name} />
            {f.required ? " *" : ""} <small class="muted">{f.kind}</small>
          </span>
          {f.kind === "boolean" ? (
            <input
              type="checkbox"
              checked={values[f.name] === "true"}
              onChange={(e) => set(f.name, (e.target as HTMLInputElement).checked ? "true" : "false")}
            />
          ) : f.kind === "enum" ? (
            <select value={values[f.name]} onChange={(e) => set(f.name, (e.target as HTMLSelectElement).value)}>
              {!f.required && <option value="">—</option>}
              {f.required && !values[f.name] && <option value="">Choose…</option>}
              {f.options.map((o) => (
                <option key={o} value={o}>{plainName(o)}</option>
              ))}
            </select>
          ) : f.kind === "json" ? (
            <textarea
              rows={3}
              value={values[f.name]}
              placeholder="JSON"
              onInput={(e) => set(f.name, (e.target as HTMLTextAreaElement).value)}
            />
          ) : f.secret ? (
            <input
              type="password"
              autocomplete="off"
              value={values[f.name]}
              onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)}
            />
          ) : (
            <input
              type="text"
              inputMode={f.kind === "string" ? "text" : f.kind === "integer" ? "numeric" : "decimal"}
              autocomplete="off"
              value={values[f.name]}
              onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)}
            />
          )}
          {f.description && <small class="muted">{f.description}</small>}
          {errors[f.name] && <small class="error" role="alert">{errors[f.name]}</small>}
        </label>
      ))}
      <button class="primary small" type="submit" disabled={props.busy}>
        {props.busy ? "Running…" : props.submitLabel}
      </button>
    </form>
  );
}
