// A failure in plain words, with what the other side said behind "Details".
import type { ComponentChildren } from "preact";
import type { Explained } from "../errors.ts";

// `children`: what the user can do about it (a Retry), after the words.
export function ErrorText({ error, id, children }: { error: Explained | null; id?: string; children?: ComponentChildren }) {
  if (!error) return null;
  return (
    <div class="error" role="alert" id={id}>
      <span class="error-summary">{error.summary}</span>
      {children}
      {error.details && (
        <details class="error-details">
          <summary>Details</summary>
          <pre>{error.details}</pre>
        </details>
      )}
    </div>
  );
}
