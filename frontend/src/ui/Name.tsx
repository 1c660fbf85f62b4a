// A name from outside, isolated from the text around it and shown in its true order; the whole
// name appears on hover when the line cuts it.
import { bidiParts, hasBidiControl, plainName } from "../text.ts";

export function Name({ text, class: cls, hover = true }: { text: string | null | undefined; class?: string; hover?: boolean }) {
  const shown = plainName(text);
  return (
    <bdi class={cls ? `name ${cls}` : "name"} dir="auto" title={hover ? shown : undefined}>
      {shown}
    </bdi>
  );
}

// Code or data from outside: its direction controls show as marks (the control kept, isolated, so
// that it reorders nothing and a copy keeps it).
export function CodeText({ text }: { text: string }) {
  if (!hasBidiControl(text)) return <>{text}</>;
  return (
    <>
      {bidiParts(text).map((p, i) =>
        p.control ? (
          <span key={i} class="bidi-mark" data-bidi={`U+${p.text.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`}>
            {p.text}
          </span>
        ) : (
          p.text
        ),
      )}
    </>
  );
}

// Prose from outside whose direction controls reach no further than their own line.
export function ProseText({ text }: { text: string }) {
  if (!hasBidiControl(text)) return <>{text}</>;
  return (
    <>
      {text.split(/(\n)/).map((line, i) => (line && line !== "\n" && hasBidiControl(line) ? <span key={i} class="bidi-run">{line}</span> : line))}
    </>
  );
}
