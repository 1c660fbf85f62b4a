// A failure in plain words, with what the other side said behind "Details".
import type { Explained } from "../errors.ts";

export function ErrorText({ error, id }: { error: Explained | null; id?: string }) {
  if (!error) return null;
  return (
    <div class="error" role="alert" id={id}>
      <span class="error-summary">{error.summary}</span>
      {error.details && (
        <details class="error-details">
          <summary>Details</summary>
          <pre>{error.details}</pre>
        </details>
      )}
    </div>
  );
}
