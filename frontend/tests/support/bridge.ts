// A scripted stand-in for the native bridge: answers by command name, records every call, and
// delivers events to the page's listeners.
type Handler = (args: Record<string, unknown>) => unknown;

export interface ScriptedBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit(event: string, payload: unknown): void;
  answer(cmd: string, handler: Handler | unknown): void;
  called(cmd: string): Record<string, unknown>[];
}

export function installBridge(answers: Record<string, Handler | unknown> = {}): ScriptedBridge {
  const table = new Map<string, Handler | unknown>(Object.entries(answers));
  const listeners = new Map<string, Set<(e: { event: string; id: number; payload: unknown }) => void>>();
  const calls: ScriptedBridge["calls"] = [];
  let next = 1;
  window.__QUILLORA__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      if (!table.has(cmd)) return Promise.reject(`command ${cmd} not found`);
      const a = table.get(cmd);
      try {
        const value = typeof a === "function" ? (a as Handler)(args) : a;
        return value instanceof Error ? Promise.reject(value.message) : Promise.resolve(value);
      } catch (e) {
        return Promise.reject(e instanceof Error ? e.message : e);
      }
    },
    listen(event: string, handler: (e: { event: string; id: number; payload: unknown }) => void) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      const id = next++;
      return Promise.resolve(() => set!.delete(handler));
      void id;
    },
  };
  return {
    calls,
    emit(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, id: 0, payload });
    },
    answer(cmd, handler) {
      table.set(cmd, handler);
    },
    called(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
}

// Lets pending promise callbacks run.
export async function flush(times = 5) {
  for (let i = 0; i < times; i++) await new Promise((r) => setTimeout(r, 0));
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}
