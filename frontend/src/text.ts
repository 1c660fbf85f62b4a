// Names that come from outside (files, desks, servers, tools, users) as the screen shows them.

// Characters that reorder the text around them: embeddings, overrides, isolates and marks. In a
// name they only serve to disguise it ("report\u202Etxt.exe" reads as "reportexe.txt").
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export function plainName(name: string | null | undefined): string {
  return (name ?? "").replace(BIDI_CONTROLS, "");
}
