// One stored item or one live round, as the user reads it.
import { signal } from "@preact/signals";
import { Fragment, render } from "preact";
import { memo } from "preact/compat";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { commands, type ChatItem } from "../commands.ts";
import { cut, explainText } from "../errors.ts";
import { copyText, enhanceCode } from "../highlight.ts";
import { hasBidiControl, isolatedLines, plainName } from "../text.ts";
import type { LiveRound, LiveTool } from "../interaction.ts";
import { cutText, flattenNesting, MARKDOWN_MAX, piecesOf, RENDER_AT_ONCE, renderMarkdown, type Piece } from "../markdown.ts";
import { isUnanswered, retry, running } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { CodeText, Name, ProseText } from "./Name.tsx";

// How long one step of a large answer's drawing may take before the window gets its turn.
const STEP_MS = 8;
// From this size on an answer offers to copy all of it at once.
const COPY_ALL_FROM = 200_000;

async function copyFrom(e: MouseEvent) {
  const button = (e.target as HTMLElement).closest<HTMLButtonElement>("button[data-copy]");
  if (!button) return;
  const code = button.closest(".code-block")?.querySelector("code")?.textContent ?? "";
  if (await copyText(code)) {
    button.textContent = "Copied";
    setTimeout(() => (button.textContent = "Copy"), 1500);
  }
}

function size(n: number): string {
  return n >= 1_000_000
    ? `${(n / 1_000_000).toLocaleString("en-US", { maximumFractionDigits: 1 })} MB`
    : `${Math.ceil(n / 1000).toLocaleString("en-US")} KB`;
}

// The height a piece will take once laid out, guessed from its lines at the column's width. The
// pieces go into sections of about SECTION_CHARS characters; the window lays out only the sections
// near the view (see .section), and keeps the guessed place for the others until they come near,
// and then their true height.
const SECTION_CHARS = 20_000;
interface Measure {
  perLine: number;
  lineHeight: number;
}
function measureOf(root: HTMLElement): Measure {
  const style = getComputedStyle(root);
  const font = parseFloat(style.fontSize) || 14;
  const lineHeight = parseFloat(style.lineHeight) || font * 1.5;
  return { perLine: Math.max(20, Math.floor((root.clientWidth || 700) / (font * 0.55))), lineHeight };
}
function guessHeight(p: Piece, m: Measure): number {
  let lines = 0;
  let at = 0;
  while (at <= p.text.length) {
    let end = p.text.indexOf("\n", at);
    if (end < 0) end = p.text.length;
    lines += Math.max(1, Math.ceil((end - at) / m.perLine));
    at = end + 1;
  }
  // Formatted text adds the space around its blocks.
  return Math.round(lines * m.lineHeight * (p.kind === "markdown" ? 1.2 : 1));
}

// A large text drawn piece by piece, all of it: each step adds pieces for a few milliseconds and
// then gives the window its turn, so that it keeps answering while the text fills in. Only the
// pieces near the view are laid out and painted (the others keep their guessed place), so the first
// screenful shows at once and the whole text is there soon after. One instance draws one text (the
// callers give it a key of its own per text).
function Pieces({ pieces, class: cls, whole }: { pieces: Piece[]; class: string; whole: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(pieces.length > 0);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    const root = ref.current;
    if (!root || !pieces.length) return setBusy(false);
    const measure = measureOf(root);
    // The first step draws one screenful, which is painted before the rest is drawn.
    let screenful = root.closest(".vlist")?.clientHeight || window.innerHeight;
    let drawn = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let frame: number | null = null;
    let section: HTMLElement | null = null;
    let sectionChars = 0;
    let sectionHeight = 0;
    const step = () => {
      timer = null;
      const start = performance.now();
      const first = drawn === 0;
      do {
        const p = pieces[drawn++];
        const el = document.createElement("div");
        const guessed = guessHeight(p, measure);
        screenful -= guessed;
        if (!section || sectionChars >= SECTION_CHARS) {
          section = document.createElement("div");
          // The first screenful is laid out at once, so that it is painted before the rest comes.
          section.className = first ? "pieces-section first" : "pieces-section";
          root.append(section);
          sectionChars = sectionHeight = 0;
        }
        sectionChars += p.text.length;
        sectionHeight += guessed;
        section.style.containIntrinsicSize = `auto ${sectionHeight}px`;
        if (p.kind === "markdown") {
          el.className = "piece";
          // Sanitised by renderMarkdown, like every rendered answer.
          el.innerHTML = renderMarkdown(p.text);
          enhanceCode(el);
        } else {
          el.className = "piece plain-text";
          if (hasBidiControl(p.text)) el.append(isolatedLines(p.text));
          else el.textContent = p.text;
        }
        section.append(el);
      } while (drawn < pieces.length && (first ? screenful > 0 : performance.now() - start < STEP_MS));
      if (first) section = null;
      if (drawn >= pieces.length) return setBusy(false);
      if (!first) timer = setTimeout(step, 0);
      else
        frame = requestAnimationFrame(() => {
          frame = null;
          timer = setTimeout(step, 0);
        });
    };
    timer = setTimeout(step, 0);
    return () => {
      if (timer !== null) clearTimeout(timer);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, []);
  return (
    <>
      <div class={cls} ref={ref} aria-busy={busy ? "true" : "false"} onClick={copyFrom} />
      {whole.length > COPY_ALL_FROM && (
        <div class="row more">
          <button
            type="button"
            class="link"
            onClick={async () => {
              if (await copyText(whole)) {
                setCopied(true);
                setTimeout(() => setCopied(false), 1500);
              }
            }}
          >
            {copied ? "Copied" : `Copy all ${size(whole.length)}`}
          </button>
        </div>
      )}
    </>
  );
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

let texts = 0;

function LargeMarkdown({ source }: { source: string }) {
  const pieces = useMemo(() => piecesOf(source), [source]);
  const key = useMemo(() => ++texts, [pieces]);
  return (
    <>
      {source.length > MARKDOWN_MAX && (
        <p class="muted large-note">At {size(source.length)} this answer is too large to format: it is shown as plain text.</p>
      )}
      <Pieces key={key} pieces={pieces} class="markdown large" whole={source} />
    </>
  );
}

// Plain text of any length; a long one is drawn in steps.
export function PlainText({ text, class: cls }: { text: string; class: string }) {
  const pieces = useMemo(
    () => (text.length > RENDER_AT_ONCE ? cutText(text).map((t) => ({ kind: "text" as const, text: t })) : null),
    [text],
  );
  const key = useMemo(() => ++texts, [pieces]);
  if (!pieces)
    return (
      <div class={cls}>
        <ProseText text={text} />
      </div>
    );
  return <Pieces key={key} pieces={pieces} class={cls} whole={text} />;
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
          <pre class="tool-pre">
            <CodeText text={pretty(props.parameters) || "{}"} />
          </pre>
          {props.status !== "running" &&
            (stopped ? (
              <div class="tool-label">Stopped before it finished</div>
            ) : (
              <>
                <div class="tool-label">{props.error ? "Error" : "Result"}</div>
                <pre class="tool-pre">
                  <CodeText text={props.error ? cut(props.error, TOOL_TEXT_MAX) : pretty(props.result)} />
                </pre>
              </>
            ))}
        </div>
      )}
    </div>
  );
}

function fileIds(item: ChatItem): string[] {
  try {
    const ids = JSON.parse(item.file_resource_ids ?? "[]");
    return Array.isArray(ids) ? ids.map(String) : [];
  } catch {
    return [];
  }
}

// The names of the files questions went with, by resource id: read once each; null for a file the
// program no longer knows.
const fileNames = signal<Record<string, string | null>>({});
const asked = new Set<string>();

function readNames(ids: string[]) {
  for (const id of ids) {
    if (asked.has(id)) continue;
    asked.add(id);
    commands
      .getResource(id)
      .then((r) => r?.name ?? null, () => null)
      .then((name) => (fileNames.value = { ...fileNames.value, [id]: name }));
  }
}

// The files a question went with, by name; the first few, and how many more.
const FILES_NAMED = 3;
function AttachedFiles({ ids }: { ids: string[] }) {
  useEffect(() => readNames(ids), [ids.join("\n")]);
  const known = fileNames.value;
  if (!ids.every((id) => id in known))
    return <div class="msg-meta">{ids.length === 1 ? "1 file attached" : `${ids.length} files attached`}</div>;
  const names = ids.map((id) => known[id] ?? "a file no longer on this computer");
  const shown = names.slice(0, FILES_NAMED);
  const more = names.length - shown.length;
  return (
    <div class="msg-meta attached-files" title={names.map((n) => plainName(n)).join("\n")}>
      {names.length === 1 ? "Attached: " : `${names.length} files attached: `}
      {shown.map((n, i) => (
        <Fragment key={i}>
          {i > 0 && ", "}
          <Name text={n} hover={false} />
        </Fragment>
      ))}
      {more > 0 && ` and ${more} more`}
    </div>
  );
}

function storedToolStatus(item: ChatItem): LiveTool["status"] {
  if (!item.error) return "success";
  return item.error === TOOL_CANCELLED ? "cancelled" : "error";
}

// Sends the question that got no answer again, with the same files, in the same conversation.
export function RetryButton() {
  return (
    <button type="button" class="secondary small retry" id="retry" disabled={running.value} onClick={() => void retry()}>
      Retry
    </button>
  );
}

// A stored item never changes in place (a reload brings new objects), so a row is drawn again only
// for another item: scrolling the list does not render its Markdown over and over. `last`: the
// item ends the conversation, so a turn it leaves without an answer can be tried again.
// `empty`: an answer with nothing in it that ends its turn (no tool call follows it).
export const ItemView = memo(function ItemView({ item, last = false, empty = false }: { item: ChatItem; last?: boolean; empty?: boolean }) {
  switch (item.item_type) {
    case "user": {
      const ids = fileIds(item);
      return (
        <div class="msg msg-user">
          <PlainText text={item.content ?? ""} class="bubble" />
          {ids.length > 0 && <AttachedFiles ids={ids} />}
        </div>
      );
    }
    case "assistant":
      if ((last || empty) && isUnanswered(item))
        return (
          <div class="msg msg-system level-error">
            <ErrorText error={{ summary: "The model sent an empty answer.", details: null }}>{last && <RetryButton />}</ErrorText>
          </div>
        );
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
            <ErrorText error={explainText(item.content ?? "", "The answer")}>{last && <RetryButton />}</ErrorText>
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

// Renders a sample of each usual row kind once, off screen: the Markdown parser's and the
// sanitiser's code and expressions are read and compiled before a conversation needs them.
export function warmUp() {
  const box = document.createElement("div");
  const sample = "Some **bold** and *slanted* words, `code` and a [link](https://example.com/).\n\n- one\n- two\n\n1. first";
  const base = { conversation_id: 0, round_number: null, thoughts: null, tool_name: null, tool_use_id: null, execution_id: null, parameters: null, result: null, error: null, execution_time_ms: null, level: null, file_resource_ids: null, created_at: "" };
  render(
    <>
      <ItemView item={{ ...base, item_id: "warm-user", item_type: "user", sequence: 1, content: "A question?" }} />
      <ItemView item={{ ...base, item_id: "warm-answer", item_type: "assistant", sequence: 2, content: sample }} />
    </>,
    box,
  );
  render(null, box);
}
