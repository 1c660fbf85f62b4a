// A preview of an attached file: images and PDF pages drawn from the file's bytes, text and code
// as they are, with highlighting. Escape or the close button ends it.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type Resource } from "../commands.ts";
import { languageOf, previewKind } from "../attachments.ts";
import { explain, type Explained } from "../errors.ts";
import { copyText, enhanceCode } from "../highlight.ts";
import { errorText } from "../native.ts";
import { Markdown } from "./Message.tsx";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { useModal } from "./modal.ts";
import { CodeText, Name } from "./Name.tsx";

function bytesOf(answer: number[] | ArrayBuffer): Uint8Array {
  return answer instanceof ArrayBuffer ? new Uint8Array(answer) : Uint8Array.from(answer);
}

const MAX_TEXT = 200_000;

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", bmp: "image/bmp",
  svg: "image/svg+xml",
};

// The image type of a file: its recorded type, else its extension's.
export function imageType(r: Resource): string {
  const m = (r.mime_type ?? "").toLowerCase();
  if (m.startsWith("image/")) return m;
  const ext = /\.([^.]+)$/.exec(r.name)?.[1]?.toLowerCase() ?? "";
  return IMAGE_TYPES[ext] ?? "image/png";
}

// What `read_file_content` answers for a file that is not UTF-8 text.
const NOT_UTF8 = /did not contain valid UTF-8/i;

// A file's text; a file that is not UTF-8 is read as bytes and shown with replacement characters.
export async function readText(path: string): Promise<{ text: string; replaced: boolean }> {
  try {
    const answer = await commands.readFileContent(path);
    const t = typeof answer === "string" ? answer : String((answer as { content?: string })?.content ?? "");
    return { text: t, replaced: false };
  } catch (e) {
    if (!NOT_UTF8.test(errorText(e))) throw e;
    const bytes = bytesOf(await commands.readFile(path));
    return { text: new TextDecoder("utf-8", { fatal: false }).decode(bytes), replaced: true };
  }
}

// Code exactly as the file holds it; Copy copies that text.
export function CodeView({ code, lang }: { code: string; lang: string | null }) {
  const ref = useRef<HTMLDivElement>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (ref.current) enhanceCode(ref.current);
  }, [code, lang]);
  return (
    <div class="code-block" ref={ref}>
      <div class="code-head">
        <span class="code-lang">{lang ?? "text"}</span>
        <button
          type="button"
          class="copy"
          onClick={async () => {
            if (await copyText(code)) {
              setCopied(true);
              setTimeout(() => setCopied(false), 1500);
            }
          }}
        >
          {copied ? "Copied" : "Copy"}
        </button>
      </div>
      <pre>
        <code data-lang={lang ?? ""}>
          <CodeText text={code} />
        </code>
      </pre>
    </div>
  );
}

export function Preview({ resource, onClose }: { resource: Resource; onClose: () => void }) {
  const kind = previewKind(resource.name, resource.mime_type);
  const [error, setError] = useState<Explained | null>(null);
  const [text, setText] = useState<{ text: string; replaced: boolean; cut: boolean } | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const canvasHost = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  useModal(dialog, onClose, ".preview-close");

  useEffect(() => {
    let url: string | null = null;
    let stopped = false;
    (async () => {
      try {
        if (kind === "text") {
          const t = await readText(resource.path);
          if (!stopped)
            setText({ text: t.text.length > MAX_TEXT ? t.text.slice(0, MAX_TEXT) : t.text, replaced: t.replaced, cut: t.text.length > MAX_TEXT });
        } else if (kind === "image") {
          const bytes = bytesOf(await commands.readFile(resource.path));
          url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: imageType(resource) }));
          if (!stopped) setImage(url);
        } else if (kind === "pdf") {
          const bytes = bytesOf(await commands.readFile(resource.path));
          const pdfjs = await import("pdfjs-dist");
          const worker = (await import("pdfjs-dist/build/pdf.worker.min.mjs?url")).default;
          pdfjs.GlobalWorkerOptions.workerSrc = worker;
          const doc = await pdfjs.getDocument({ data: bytes, isEvalSupported: false }).promise;
          for (let n = 1; n <= Math.min(doc.numPages, 20) && !stopped; n++) {
            const page = await doc.getPage(n);
            const viewport = page.getViewport({ scale: 1.2 });
            const canvas = document.createElement("canvas");
            canvas.width = viewport.width;
            canvas.height = viewport.height;
            canvas.setAttribute("aria-label", `Page ${n}`);
            canvasHost.current?.append(canvas);
            await page.render({ canvas, viewport }).promise;
          }
        }
      } catch (e) {
        if (!stopped) setError(explain(e, "Previews"));
      }
    })();
    return () => {
      stopped = true;
      if (url) URL.revokeObjectURL(url);
    };
  }, [resource.id]);

  const lang = languageOf(resource.name);
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class="preview"
        role="dialog"
        aria-modal="true"
        aria-label={`Preview of ${resource.name}`}
        tabIndex={-1}
        ref={dialog}
      >
        <header>
          <strong class="preview-title"><Name text={resource.name} /></strong>
          <button type="button" class="icon preview-close" aria-label="Close preview" onClick={onClose}><Icon name="close" /></button>
        </header>
        <div class="preview-body">
          <ErrorText error={error} />
          {kind === "none" && <p class="muted">No preview for this kind of file.</p>}
          {image && <img src={image} alt={resource.name} />}
          {text?.replaced && <p class="muted preview-note">This file is not UTF-8 text: characters it does not spell out are shown as �.</p>}
          {text?.cut && <p class="muted preview-note">Only the first {MAX_TEXT.toLocaleString("en-US")} characters are shown.</p>}
          {text !== null && (lang === "markdown" ? <Markdown source={text.text} /> : <CodeView code={text.text} lang={lang} />)}
          <div ref={canvasHost} class="pdf-pages" />
        </div>
      </div>
    </div>
  );
}
