// One stored item or one live round, as the user reads it.
import { memo } from "preact/compat";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ChatItem } from "../commands.ts";
import { cut, explainText } from "../errors.ts";
import { copyText, enhanceCode } from "../highlight.ts";
import type { LiveRound, LiveTool } from "../interaction.ts";
import { cutText, flattenNesting, MARKDOWN_MAX, piecesOf, RENDER_AT_ONCE, renderMarkdown, type Piece } from "../markdown.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { Name } from "./Name.tsx";

// How long one step of a large answer's rendering may take before the window gets its turn.
const STEP_MS = 8;

async function copyFrom(e: MouseEvent) {
  const button = (e.target as HTMLElement).closest<HTMLButtonElement>("button[data-copy]");
  if (!button) return;
  const code = button.closest(".code-block")?.querySelector("code")?.textContent ?? "";
  if (await copyText(code)) {
    button.textContent = "Copied";
    setTimeout(() => (button.textContent = "Copy"), 1500);
  }
}

function megabytes(n: number): string {
  return `${(n / 1_000_000).toLocaleString("en-US", { maximumFractionDigits: 1 })} MB`;
}

// A large text drawn piece by piece, a few milliseconds at a time, so that the window keeps
// answering while it fills.
function Pieces({ pieces, class: cls }: { pieces: Piece[]; class: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [done, setDone] = useState(false);
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    root.replaceChildren();
    setDone(false);
    let next = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const step = () => {
      timer = null;
      const start = performance.now();
      do {
        const p = pieces[next++];
        const el = document.createElement("div");
        if (p.kind === "markdown") {
          el.className = "piece";
          // Sanitised by renderMarkdown, like every rendered answer.
          el.innerHTML = renderMarkdown(p.text);
          enhanceCode(el);
        } else {
          el.className = "piece plain-text";
          el.textContent = p.text;
        }
        root.append(el);
      } while (next < pieces.length && performance.now() - start < STEP_MS);
      if (next < pieces.length) timer = setTimeout(step, 0);
      else setDone(true);
    };
    if (pieces.length) step();
    else setDone(true);
    return () => {
      if (timer !== null) clearTimeout(timer);
    };
  }, [pieces]);
  return <div class={cls} ref={ref} aria-busy={done ? "false" : "true"} onClick={copyFrom} />;
}

export function Markdown({ source }: { source: string }) {
  // Deep nesting is brought up first: a deep list is mostly indentation.
  const text = useMemo(() => (source && source.length <= MARKDOWN_MAX ? flattenNesting(source) : (source ?? "")), [source]);
  if (text.length > RENDER_AT_ONCE) return <LargeMarkdown source={text} />;
  return <SmallMarkdown source={text} />;
}

function SmallMarkdown({ source }: { source: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const html = useMemo(() => renderMarkdown(source), [source]);
  useEffect(() => {
    if (ref.current) enhanceCode(ref.current);
  }, [html]);
  return <div class="markdown" ref={ref} onClick={copyFrom} dangerouslySetInnerHTML={{ __html: html }} />;
}

function LargeMarkdown({ source }: { source: string }) {
  const pieces = useMemo(() => piecesOf(source), [source]);
  return (
    <>
      {source.length > MARKDOWN_MAX && (
        <p class="muted large-note">At {megabytes(source.length)} this answer is too large to format: it is shown as plain text.</p>
      )}
      <Pieces pieces={pieces} class="markdown large" />
    </>
  );
}

// Plain text of any length; a long one is drawn in steps.
export function PlainText({ text, class: cls }: { text: string; class: string }) {
  const pieces = useMemo(
    () => (text.length > RENDER_AT_ONCE ? cutText(text).map((t) => ({ kind: "text" as const, text: t })) : null),
    [text],
  );
  if (!pieces) return <div class={cls}>{text}</div>;
  return <Pieces pieces={pieces} class={cls} />;
}

function Thoughts({ text }: { text: string }) {
  return (
    <details class="thoughts">
      <summary>Thoughts</summary>
      <PlainText text={text} class="thoughts-body" />
    </details>
  );
}

// The most of a tool's arguments or result shown in its row.
const TOOL_TEXT_MAX = 100_000;

function pretty(value: unknown): string {
  if (value === null || value === undefined) return "";
  let out: string;
  if (typeof value === "string") {
    try {
      out = value.length > 4 * TOOL_TEXT_MAX ? value : JSON.stringify(JSON.parse(value), null, 2);
    } catch {
      out = value;
    }
  } else {
    try {
      out = JSON.stringify(value, null, 2) ?? String(value);
    } catch {
      out = String(value);
    }
  }
  return cut(out, TOOL_TEXT_MAX);
}

const STATUS_TEXT = { running: "Running…", success: "Done", error: "Failed", cancelled: "Stopped" };

// The error a stopped tool is stored with.
export const TOOL_CANCELLED = "Cancelled by user";
// The note stored when the user stopped an answer.
export const STOPPED_NOTE = "User cancelled interaction";

export function ToolCall(props: {
  name: string;
  parameters: unknown;
  status: LiveTool["status"];
  result: unknown;
  error: string | null;
  ms: number | null;
}) {
  const [open, setOpen] = useState(false);
  const stopped = props.status === "cancelled";
  return (
    <div class={`tool tool-${props.status}`}>
      <button type="button" class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="tool-icon" aria-hidden="true">
          {props.status === "running" ? <span class="spinner" /> : props.status === "success" ? <Icon name="check" size={14} /> : <Icon name="close" size={14} />}
        </span>
        <Name text={props.name} class="tool-name" />
        <span class="tool-status">
          {STATUS_TEXT[props.status]}
          {props.ms !== null && props.status !== "running" && !(stopped && !props.ms) ? ` · ${props.ms} ms` : ""}
        </span>
      </button>
      {open && (
        <div class="tool-body">
          <div class="tool-label">Arguments</div>
          <pre class="tool-pre">{pretty(props.parameters) || "{}"}</pre>
          {props.status !== "running" &&
            (stopped ? (
              <div class="tool-label">Stopped before it finished</div>
            ) : (
              <>
                <div class="tool-label">{props.error ? "Error" : "Result"}</div>
                <pre class="tool-pre">{props.error ? cut(props.error, TOOL_TEXT_MAX) : pretty(props.result)}</pre>
              </>
            ))}
        </div>
      )}
    </div>
  );
}

function fileCount(item: ChatItem): number {
  try {
    const ids = JSON.parse(item.file_resource_ids ?? "[]");
    return Array.isArray(ids) ? ids.length : 0;
  } catch {
    return 0;
  }
}

function storedToolStatus(item: ChatItem): LiveTool["status"] {
  if (!item.error) return "success";
  return item.error === TOOL_CANCELLED ? "cancelled" : "error";
}

// A stored item never changes in place (a reload brings new objects), so a row is drawn again only
// for another item: scrolling the list does not render its Markdown over and over.
export const ItemView = memo(function ItemView({ item }: { item: ChatItem }) {
  switch (item.item_type) {
    case "user": {
      const n = fileCount(item);
      return (
        <div class="msg msg-user">
          <PlainText text={item.content ?? ""} class="bubble" />
          {n > 0 && <div class="msg-meta">{n === 1 ? "1 file attached" : `${n} files attached`}</div>}
        </div>
      );
    }
    case "assistant":
      return (
        <div class="msg msg-assistant">
          {item.thoughts && <Thoughts text={item.thoughts} />}
          <Markdown source={item.content ?? ""} />
        </div>
      );
    case "tool_execution":
      return (
        <div class="msg msg-tool">
          <ToolCall
            name={item.tool_name ?? "tool"}
            parameters={item.parameters}
            status={storedToolStatus(item)}
            result={item.result}
            error={item.error}
            ms={item.execution_time_ms}
          />
        </div>
      );
    default:
      if (item.content === STOPPED_NOTE) return <div class="msg msg-system stopped">Stopped.</div>;
      if (item.level === "error")
        return (
          <div class="msg msg-system level-error">
            <ErrorText error={explainText(item.content ?? "", "The answer")} />
          </div>
        );
      return <div class={`msg msg-system level-${item.level ?? "info"}`}>{item.content}</div>;
  }
});

export function LiveRoundView({ round }: { round: LiveRound }) {
  return (
    <div class="msg msg-assistant live-round" data-round={round.round}>
      {round.thoughts && <Thoughts text={round.thoughts} />}
      {round.content && <Markdown source={round.content} />}
      {round.tools.map((t) => (
        <ToolCall
          key={t.executionId}
          name={t.name}
          parameters={t.parameters}
          status={t.status}
          result={t.result}
          error={t.error}
          ms={t.executionTimeMs}
        />
      ))}
    </div>
  );
}
