// A name from outside, isolated from the text around it and shown in its true order; the whole
// name appears on hover when the line cuts it.
import { plainName } from "../text.ts";

export function Name({ text, class: cls, hover = true }: { text: string | null | undefined; class?: string; hover?: boolean }) {
  const shown = plainName(text);
  return (
    <bdi class={cls ? `name ${cls}` : "name"} dir="auto" title={hover ? shown : undefined}>
      {shown}
    </bdi>
  );
}
