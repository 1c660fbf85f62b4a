// A preview of an attached file: images and PDF pages drawn from the file's bytes, text and code
// with highlighting.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, type Resource } from "../api.ts";
import { languageOf, previewKind } from "../attachments.ts";
import { describeError } from "../native.ts";
import { Markdown } from "./Message.tsx";
import { Icon } from "./Icon.tsx";

function bytesOf(answer: number[] | ArrayBuffer): Uint8Array {
  return answer instanceof ArrayBuffer ? new Uint8Array(answer) : Uint8Array.from(answer);
}

const MAX_TEXT = 200_000;

export function Preview({ resource, onClose }: { resource: Resource; onClose: () => void }) {
  const kind = previewKind(resource.name, resource.mime_type);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState<string | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const canvasHost = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    dialog.current?.focus();
    let url: string | null = null;
    let stopped = false;
    (async () => {
      try {
        if (kind === "text") {
          const answer = await api.readFileContent(resource.path);
          const t = typeof answer === "string" ? answer : String((answer as { content?: string })?.content ?? "");
          if (!stopped) setText(t.length > MAX_TEXT ? `${t.slice(0, MAX_TEXT)}\n…` : t);
        } else if (kind === "image") {
          const bytes = bytesOf(await api.readFile(resource.path));
          url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: resource.mime_type ?? "image/png" }));
          if (!stopped) setImage(url);
        } else if (kind === "pdf") {
          const bytes = bytesOf(await api.readFile(resource.path));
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
        if (!stopped) setError(describeError(e, "Previews"));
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
        onKeyDown={(e) => e.key === "Escape" && onClose()}
      >
        <header>
          <strong>{resource.name}</strong>
          <button type="button" class="icon" aria-label="Close preview" onClick={onClose}><Icon name="close" /></button>
        </header>
        <div class="preview-body">
          {error && <p class="error" role="alert">{error}</p>}
          {kind === "none" && <p class="muted">No preview for this kind of file.</p>}
          {image && <img src={image} alt={resource.name} />}
          {text !== null &&
            (lang === "markdown" ? (
              <Markdown source={text} />
            ) : (
              <Markdown source={"```" + (lang ?? "text") + "\n" + text.replace(/```/g, "`\u200b``") + "\n```"} />
            ))}
          <div ref={canvasHost} class="pdf-pages" />
        </div>
      </div>
    </div>
  );
}
