// The user's picture, or the first letter of the name when there is none or it cannot be loaded.
import { useState } from "preact/hooks";

export function Avatar({ url, name, big = false }: { url: string | null | undefined; name: string; big?: boolean }) {
  const [broken, setBroken] = useState<string | null>(null);
  const cls = big ? "avatar big" : "avatar";
  if (url && broken !== url) return <img class={cls} src={url} alt="" onError={() => setBroken(url)} />;
  return <span class={cls} aria-hidden="true">{(name || "?").slice(0, 1).toUpperCase()}</span>;
}
