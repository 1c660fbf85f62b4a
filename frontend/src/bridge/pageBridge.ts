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

// `firstLook` may receive a long list's last items before the call resolves with the whole list
// (the same objects stand at its end).
export interface InvokeOptions {
  firstLook?: (last: unknown[]) => void;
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
  newest(): unknown;
  next(): unknown;
}

const isMessage = (m: unknown): m is Message => !!m && typeof m === "object";

// Runs each function given as a task of its own, after what the page has queued (a frame may be
// drawn between).
function taskQueue(): (f: () => void) => void {
  const queue: (() => void)[] = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => queue.shift()?.();
  return (f) => {
    queue.push(f);
    channel.port2.postMessage(null);
  };
}

// A long list in pieces: its last items go to `firstLook` at once, the whole list resolves once
// the pieces before them have been read, one task each.
function takePieces(
  pieces: Pieces,
  firstLook: (last: unknown[]) => void,
  later: (f: () => void) => void,
  resolve: (list: unknown[]) => void,
  reject: (error: string) => void,
) {
  const newest = pieces.newest();
  if (!Array.isArray(newest)) return reject("the answer could not be read");
  try {
    firstLook(newest);
  } catch (err) {
    console.error(err);
  }
  const parts: unknown[][] = [];
  const next = () => {
    const part = pieces.next();
    if (part === null) {
      parts.push(newest);
      return resolve(([] as unknown[]).concat(...parts));
    }
    if (!Array.isArray(part)) return reject("the answer could not be read");
    parts.push(part);
    later(next);
  };
  later(next);
}

// Defines the bridge as the global of `target` (the page's window), unless it is there already.
export function installBridge(native: NativeBridge, target: object = window): void {
  if (Reflect.get(target, wire.global)) return;
  const listeners = new Map<string, Map<number, EventHandler>>();
  const later = taskQueue();
  let nextCall = 1;

  const invoke: Invoke = (cmd, args, options) => {
    const firstLook = typeof options?.firstLook === "function" ? options.firstLook : null;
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
          if (firstLook && typeof m[wire.pieces_newest] === "function")
            takePieces(m as unknown as Pieces, firstLook, later, resolve, reject);
          else if (m[wire.answer_ok]) resolve(m[wire.answer_value]);
          else reject(m[wire.answer_value]);
        },
        firstLook !== null,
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
