// A tool's input form on the MCP servers screen, built from the tool's JSON schema: one field per
// property, and the call's arguments from the texts typed in.
import type { JsonSchema } from "../commands.ts";

export type { JsonSchema };
export type FieldKind = "string" | "number" | "integer" | "boolean" | "enum" | "json";
export interface ToolField {
  name: string;
  kind: FieldKind;
  required: boolean;
  description: string;
  options: string[];
  initial: string;
  secret: boolean;
}

function schemaType(s: JsonSchema): string {
  const t = s.type;
  if (Array.isArray(t)) return String(t.find((x) => x !== "null") ?? "string");
  return typeof t === "string" ? t : "";
}

export function toolFields(schema: JsonSchema | null | undefined): ToolField[] {
  const props = (schema?.properties ?? {}) as Record<string, JsonSchema>;
  const required = new Set(Array.isArray(schema?.required) ? (schema!.required as string[]) : []);
  return Object.entries(props).map(([name, p]) => {
    const prop = p && typeof p === "object" ? p : {};
    const options = Array.isArray(prop.enum) ? prop.enum.map(String) : [];
    const t = schemaType(prop);
    const kind: FieldKind = options.length
      ? "enum"
      : t === "string" || t === "number" || t === "integer" || t === "boolean"
        ? t
        : t === ""
          ? "string"
          : "json";
    const def = prop.default;
    const initial =
      def === undefined ? (kind === "boolean" ? "false" : "") : kind === "json" ? JSON.stringify(def) : String(def);
    return {
      name,
      kind,
      required: required.has(name),
      description: typeof prop.description === "string" ? prop.description : "",
      options,
      initial,
      secret: prop.format === "password" || prop.writeOnly === true || /pass(word)?|secret|token|api[_-]?key/i.test(name),
    };
  });
}

// The arguments of a call from the form's texts, or the errors per field.
export function toolArguments(
  fields: ToolField[],
  values: Record<string, string>,
): { args: Record<string, unknown> } | { errors: Record<string, string> } {
  const args: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const f of fields) {
    const raw = values[f.name] ?? f.initial;
    const text = f.kind === "string" || f.kind === "enum" ? raw : raw.trim();
    if (text === "" && f.kind !== "boolean") {
      if (f.required) errors[f.name] = "Required";
      continue;
    }
    switch (f.kind) {
      case "number":
      case "integer": {
        const n = Number(text);
        if (!Number.isFinite(n) || (f.kind === "integer" && !Number.isInteger(n)))
          errors[f.name] = f.kind === "integer" ? "Enter a whole number" : "Enter a number";
        else args[f.name] = n;
        break;
      }
      case "boolean":
        args[f.name] = text === "true";
        break;
      case "json":
        try {
          args[f.name] = JSON.parse(text);
        } catch {
          errors[f.name] = "Enter valid JSON";
        }
        break;
      case "enum":
        if (!f.options.includes(text)) errors[f.name] = "Choose one of the values";
        else args[f.name] = text;
        break;
      default:
        args[f.name] = text;
    }
  }
  return Object.keys(errors).length ? { errors } : { args };
}

