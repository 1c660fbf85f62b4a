// The page's half of the bridge to the native side. The web process runs it in each page of the
// program before the page's own scripts: built on its own (vite.bridge.config.ts) into one script
// that evaluates to `installBridge`, which the web process calls with its native bridge object.
// The page then reaches the native side through `window.__QUILLORA__` only; answers and events
// arrive as values the web process has already made from their JSON text.
import { wire } from "./wire.ts";

// The web process's object for this page: `post` sends one call's message and hands its answer to
// `reply` once; with `inPieces` a long list may come in pieces (see wire). Each event message goes
// to `onevent`.
export interface NativeBridge {
  post(message: string, reply: (answer: unknown) => void, inPieces: boolean): void;
  onevent?: (message: unknown) => void;
}

// A call may answer a long list in pieces when it asks with `firstLook`: that receives the list's
// last items and how many items the whole list has, and the call resolves with the whole list once
// every piece before them has been read (the same objects stand at its end).
export interface InvokeOptions {
  firstLook?: (last: unknown[], count: number) => void;
  // Each piece before the last items, once read: its items and the place of its first one.
  piece?: (items: unknown[], at: number) => void;
  // The place in the list that the page shows: the pieces nearest to it are read first.
  near?: () => number;
  // Whether the page still wants the rest of the list: once it says no, nothing more is read and
  // the call rejects with READING_STOPPED.
  wanted?: () => boolean;
}
export type Invoke = (cmd: string, args?: unknown, options?: InvokeOptions) => Promise<unknown>;
export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler = (e: NativeEvent) => void;
// Stops a listener; resolves once the native side has forgotten it.
export type StopListening = () => Promise<unknown>;

export interface PageBridge {
  invoke: Invoke;
  listen(event: string, handler: EventHandler): Promise<StopListening>;
  once(event: string, handler: EventHandler): Promise<StopListening>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

type Message = Record<string, unknown>;
// A long list answered in pieces.
interface Pieces {
  [wire.pieces_count]: unknown;
  [wire.pieces_newest](): unknown;
  [wire.pieces_read](from: number, to: number): unknown;
}
type Schedule = (f: () => void) => void;

const isMessage = (m: unknown): m is Message => !!m && typeof m === "object";

// How long a shown page waits for a frame that does not come before it goes on without it.
export const FRAME_WAIT_MS = 500;

// Runs the function once at the start of the page's next frame; in a page not shown (which draws
// no frames) in a task of its own.
function nextFrame(f: () => void) {
  if (document.visibilityState === "hidden") return void setTimeout(f, 0);
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    f();
  };
  const timer = setTimeout(run, FRAME_WAIT_MS);
  requestAnimationFrame(() => {
    clearTimeout(timer);
    run();
  });
}

// Items of a long list read in one piece, and how long the reading may hold a frame: a piece of
// seed-sized rows takes a few milliseconds to become values on this machine, so that a frame
// takes a few pieces before it is drawn.
export const PIECE_ITEMS = 500;
export const READ_SLICE_MS = 8;
// What a call rejects with when the page no longer wanted the rest of its list.
export const READING_STOPPED = "the rest of the list was no longer wanted";

// A long list in pieces: its last items go to `firstLook` at once; nothing more is read before the
// frame that can show them has been drawn and shown, and then the pieces nearest to the place the
// page shows, a few at the start of each frame (what they change is drawn in that frame), until
// the whole list resolves, or until the page no longer wants the rest. (The frame's own callbacks,
// not a task after it: while frames follow one another, a page's timers and messages wait behind
// them.)
function takePieces(
  pieces: Pieces,
  options: InvokeOptions,
  frame: Schedule,
  resolve: (list: unknown[]) => void,
  reject: (error: string) => void,
) {
  const count = pieces[wire.pieces_count];
  const newest = pieces[wire.pieces_newest]();
  if (!Array.isArray(newest) || typeof count !== "number" || !Number.isInteger(count) || count < newest.length)
    return reject("the answer could not be read");
  const tell = (f: () => void) => {
    try {
      f();
    } catch (err) {
      console.error(err);
    }
  };
  tell(() => options.firstLook?.(newest, count));
  const before = count - newest.length;
  const parts: (unknown[] | undefined)[] = new Array(Math.ceil(before / PIECE_ITEMS)).fill(undefined);
  let left = parts.length;
  // The piece not read yet that is nearest to the place the page shows (its end, when it says none).
  const nearest = () => {
    let at = NaN;
    tell(() => (at = Number(options.near?.())));
    if (!Number.isFinite(at)) at = count;
    const home = Math.min(parts.length - 1, Math.max(0, Math.floor(at / PIECE_ITEMS)));
    for (let d = 0; ; d++) {
      if (home - d >= 0 && !parts[home - d]) return home - d;
      if (home + d < parts.length && !parts[home + d]) return home + d;
    }
  };
  const wanted = () => {
    let yes = true;
    tell(() => (yes = options.wanted?.() !== false));
    return yes;
  };
  const step = () => {
    if (left > 0 && !wanted()) return reject(READING_STOPPED);
    const started = performance.now();
    while (left > 0) {
      const k = nearest();
      const from = k * PIECE_ITEMS;
      const to = Math.min(before, from + PIECE_ITEMS);
      const part = pieces[wire.pieces_read](from, to);
      if (!Array.isArray(part) || part.length !== to - from) return reject("the answer could not be read");
      parts[k] = part;
      left--;
      tell(() => options.piece?.(part, from));
      if (performance.now() - started >= READ_SLICE_MS) break;
    }
    if (left > 0) return frame(step);
    resolve(([] as unknown[]).concat(...(parts as unknown[][]), newest));
  };
  // The first frame draws the newest items, and while the next one is made the window shows them
  // (drawn without composition, the window draws a frame of the page after the page has); the
  // reading begins with the frame after.
  frame(() => frame(() => frame(step)));
}

// Defines the bridge as the global of `target` (the page's window), unless it is there already.
// `frame` runs a function at the start of the page's next frame.
export function installBridge(native: NativeBridge, target: object = window, frame: Schedule = nextFrame): void {
  if (Reflect.get(target, wire.global)) return;
  const listeners = new Map<string, Map<number, EventHandler>>();
  let nextCall = 1;

  const invoke: Invoke = (cmd, args, options) => {
    const inPieces = typeof options?.firstLook === "function";
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let message: string;
      try {
        message = JSON.stringify({
          [wire.call_id]: id,
          [wire.call_command]: String(cmd),
          [wire.call_args]: args === undefined ? {} : args,
        });
      } catch (e) {
        return reject(String(e));
      }
      native[wire.native_post](
        message,
        (m) => {
          if (!isMessage(m)) return;
          if (inPieces && typeof m[wire.pieces_newest] === "function" && typeof m[wire.pieces_read] === "function")
            takePieces(m as unknown as Pieces, options!, frame, resolve, reject);
          else if (m[wire.answer_ok]) resolve(m[wire.answer_value]);
          else reject(m[wire.answer_value]);
        },
        inPieces,
      );
    });
  };

  const unlisten = (event: string, id: number) => {
    listeners.get(event)?.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
  const listen = (event: string, handler: EventHandler): Promise<StopListening> =>
    invoke("plugin:event|listen", { event, target: { kind: "Any" } }).then((answer) => {
      const id = answer as number;
      let handlers = listeners.get(event);
      if (!handlers) listeners.set(event, (handlers = new Map()));
      handlers.set(id, handler);
      return () => unlisten(event, id);
    });
  const once = (event: string, handler: EventHandler): Promise<StopListening> => {
    let stop: StopListening | null = null;
    return listen(event, (e) => {
      if (stop) void stop();
      handler(e);
    }).then((u) => (stop = u));
  };
  const emit = (event: string, payload?: unknown) =>
    invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });

  native[wire.native_onevent] = (m: unknown) => {
    if (!isMessage(m)) return;
    const event = m[wire.event_name] as string;
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers.entries())) {
      try {
        handler({ event, id, payload: m[wire.event_payload] });
      } catch (err) {
        console.error(err);
      }
    }
  };

  const bridge: PageBridge = { invoke, listen, once, emit };
  Object.defineProperty(target, wire.global, {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
