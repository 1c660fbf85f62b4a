// One stored item or one live round, as the user reads it.
import { memo } from "preact/compat";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ChatItem } from "../api.ts";
import { copyText, enhanceCode } from "../highlight.ts";
import type { LiveRound, LiveTool } from "../interaction.ts";
import { renderMarkdown } from "../markdown.ts";
import { Icon } from "./Icon.tsx";

export function Markdown({ source }: { source: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const html = useMemo(() => renderMarkdown(source), [source]);
  useEffect(() => {
    if (ref.current) enhanceCode(ref.current);
  }, [html]);
  const onClick = async (e: MouseEvent) => {
    const button = (e.target as HTMLElement).closest<HTMLButtonElement>("button[data-copy]");
    if (!button) return;
    const code = button.closest(".code-block")?.querySelector("code")?.textContent ?? "";
    if (await copyText(code)) {
      button.textContent = "Copied";
      setTimeout(() => (button.textContent = "Copy"), 1500);
    }
  };
  return <div class="markdown" ref={ref} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}

function Thoughts({ text }: { text: string }) {
  return (
    <details class="thoughts">
      <summary>Thoughts</summary>
      <div class="thoughts-body">{text}</div>
    </details>
  );
}

function pretty(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") {
    try {
      return JSON.stringify(JSON.parse(value), null, 2);
    } catch {
      return value;
    }
  }
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

const STATUS_TEXT = { running: "Running…", success: "Done", error: "Failed", cancelled: "Stopped" };

export function ToolCall(props: {
  name: string;
  parameters: unknown;
  status: LiveTool["status"];
  result: unknown;
  error: string | null;
  ms: number | null;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div class={`tool tool-${props.status}`}>
      <button type="button" class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="tool-icon" aria-hidden="true">
          {props.status === "running" ? <span class="spinner" /> : props.status === "success" ? <Icon name="check" size={14} /> : <Icon name="close" size={14} />}
        </span>
        <span class="tool-name">{props.name}</span>
        <span class="tool-status">
          {STATUS_TEXT[props.status]}
          {props.ms !== null && props.status !== "running" ? ` · ${props.ms} ms` : ""}
        </span>
      </button>
      {open && (
        <div class="tool-body">
          <div class="tool-label">Arguments</div>
          <pre class="tool-pre">{pretty(props.parameters) || "{}"}</pre>
          {props.status !== "running" && (
            <>
              <div class="tool-label">{props.error ? "Error" : "Result"}</div>
              <pre class="tool-pre">{props.error ?? pretty(props.result)}</pre>
            </>
          )}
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

// A stored item never changes in place (a reload brings new objects), so a row is drawn again only
// for another item: scrolling the list does not render its Markdown over and over.
export const ItemView = memo(function ItemView({ item }: { item: ChatItem }) {
  switch (item.item_type) {
    case "user": {
      const n = fileCount(item);
      return (
        <div class="msg msg-user">
          <div class="bubble">{item.content}</div>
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
            status={item.error ? "error" : "success"}
            result={item.result}
            error={item.error}
            ms={item.execution_time_ms}
          />
        </div>
      );
    default:
      return (
        <div class={`msg msg-system level-${item.level ?? "info"}`} role={item.level === "error" ? "alert" : undefined}>
          {item.content}
        </div>
      );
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
