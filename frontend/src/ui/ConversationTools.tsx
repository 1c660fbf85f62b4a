// The conversation's own actions: magic operations on it (a saved prompt, its components, a
// conversion of the last answer, a dashboard) and the problem report with its result.
import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";
import { commands } from "../commands.ts";
import { explain, type Explained } from "../errors.ts";
import { parseMagicJson } from "../manage/magic.ts";
import { syncVariables, workflowToPrompt } from "../manage/prompts.ts";
import { conversationId, deskId, items } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { Markdown } from "./Message.tsx";
import { useFocusOnOpen } from "./modal.ts";
import { PromptEditor } from "./PromptLibrary.tsx";

type Action = "prompt" | "components" | "convert" | "dashboard" | "feedback";
const FORMATS = ["json", "table", "csv", "yaml", "xml"];

function lastAnswer(): string {
  for (let i = items.value.length - 1; i >= 0; i--) {
    const it = items.value[i];
    if (it.item_type === "assistant" && it.content) return it.content;
  }
  return "";
}

function Feedback({ onClose }: { onClose: () => void }) {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: true; text: string } | { ok: false; error: Explained } | null>(null);
  const send = async (e: Event) => {
    e.preventDefault();
    const id = conversationId.value;
    const desk = deskId.value;
    if (!text.trim()) return setResult({ ok: false, error: { summary: "Please describe what went wrong", details: null } });
    if (id === null || !desk) return;
    setBusy(true);
    setResult(null);
    try {
      await commands.feedback(text.trim(), id, desk);
      setResult({ ok: true, text: "Thank you: your report was sent." });
      setText("");
    } catch (err) {
      setResult({ ok: false, error: explain(err, "Sending reports") });
    }
    setBusy(false);
  };
  const ref = useRef<HTMLFormElement>(null);
  useFocusOnOpen(ref, "#feedback-text");
  return (
    <form class="form" aria-label="Report a problem" onSubmit={send} ref={ref}>
      <p class="muted">Describe what went wrong. The report carries this conversation's tool calls and your account's name and e-mail.</p>
      <textarea id="feedback-text" rows={4} aria-label="What went wrong" value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      {result?.ok && (
        <p id="feedback-result" class="ok" role="status">{result.text}</p>
      )}
      {result && !result.ok && <ErrorText id="feedback-result" error={result.error} />}
      <div class="row">
        <button class="primary small" type="submit" id="feedback-send" disabled={busy}>{busy ? "Sending…" : "Send report"}</button>
        <button class="link" type="button" onClick={onClose}>Close</button>
      </div>
    </form>
  );
}

// A row of fields that opens in place: its first field takes the focus.
function FocusedRow({ children }: { children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusOnOpen(ref);
  return (
    <div class="row" ref={ref}>
      {children}
    </div>
  );
}

export function ConversationTools() {
  const [action, setAction] = useState<Action | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<Explained | null>(null);
  const [output, setOutput] = useState<string | null>(null);
  const [draft, setDraft] = useState<{ title: string; content: string } | null>(null);
  const [format, setFormat] = useState("json");
  const id = conversationId.value;
  const desk = deskId.value;
  if (id === null || !desk) return null;
  const close = () => {
    setAction(null);
    setError(null);
    setOutput(null);
    setDraft(null);
  };
  const run = async (a: Action, type: string, context: Record<string, unknown>) => {
    setAction(a);
    setBusy(true);
    setError(null);
    setOutput(null);
    setDraft(null);
    try {
      const answer = await commands.magic(type, context, desk);
      const parsed = parseMagicJson(answer);
      if ((a === "prompt" || a === "components") && parsed) {
        const p = workflowToPrompt(parsed);
        if (p) setDraft(p);
        if (a === "components") setOutput(JSON.stringify(parsed.resources ?? [], null, 2));
        if (!p) setError({ summary: "The model's answer held no prompt. Please try again.", details: null });
      } else setOutput(String(answer));
    } catch (e) {
      setError(explain(e, "Magic"));
    }
    setBusy(false);
  };
  return (
    <div class="conv-tools">
      <div class="row">
        <button type="button" class="secondary small tool-button" title="Save as prompt" id="magic-prompt" disabled={busy} onClick={() => run("prompt", "ConversationToPrompt", { conversationId: id })}>
          <Icon name="bookmark" />
          <span class="tool-button-label">Save as prompt</span>
        </button>
        <button type="button" class="secondary small tool-button" title="Components" id="magic-components" disabled={busy} onClick={() => run("components", "ConversationToComponents", { conversationId: id })}>
          <Icon name="blocks" />
          <span class="tool-button-label">Components</span>
        </button>
        <button type="button" class="secondary small tool-button" title="Convert" id="magic-convert" disabled={busy} onClick={() => setAction(action === "convert" ? null : "convert")}>
          <Icon name="swap" />
          <span class="tool-button-label">Convert</span>
        </button>
        <button type="button" class="secondary small tool-button" title="Dashboard" id="magic-dashboard" disabled={busy} onClick={() => run("dashboard", "PreviewAsDash", { conversationId: id })}>
          <Icon name="chart" />
          <span class="tool-button-label">Dashboard</span>
        </button>
        <button
          type="button"
          class="link tool-button"
          id="report-problem"
          title="Report a problem"
          onClick={() => setAction(action === "feedback" ? null : "feedback")}
        >
          <Icon name="flag" />
          <span class="tool-button-label">Report a problem</span>
        </button>
      </div>
      {action && (
        <div class="magic-panel" role="region" aria-label="Conversation tools" aria-busy={busy}>
          {action === "feedback" ? (
            <Feedback onClose={close} />
          ) : (
            <>
              {action === "convert" && (
                <FocusedRow>
                  <label class="style-pick">
                    <span class="sr-only">Format</span>
                    <select aria-label="Format" value={format} onChange={(e) => setFormat((e.target as HTMLSelectElement).value)}>
                      {FORMATS.map((f) => <option key={f} value={f}>{f.toUpperCase()}</option>)}
                    </select>
                  </label>
                  <button
                    type="button"
                    class="primary small"
                    disabled={busy || !lastAnswer()}
                    onClick={() => run("convert", "DataExport", { data: lastAnswer(), format, options: {} })}
                  >
                    Convert the last answer
                  </button>
                </FocusedRow>
              )}
              {busy && <p class="muted" role="status">Working…</p>}
              <ErrorText error={error} />
              {draft && (
                <PromptEditor prompt={{ ...draft, variables: syncVariables(draft.content, []) }} onDone={(saved) => (saved ? close() : setDraft(null))} />
              )}
              {output && action === "dashboard" ? (
                <div class="dashboard"><Markdown source={output} /></div>
              ) : (
                output && <pre class="tool-pre magic-output">{output}</pre>
              )}
              {output && (
                <button type="button" class="link" onClick={() => navigator.clipboard?.writeText(output).catch(() => null)}>Copy</button>
              )}
              <button type="button" class="link" onClick={close}>Close</button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
