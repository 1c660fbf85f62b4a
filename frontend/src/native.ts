// The page's way to the native side: the bridge that the web process defines before the page's
// scripts run (src/bridge/pageBridge.ts).
import type { InvokeOptions, PageBridge } from "./bridge/pageBridge.ts";

export type { InvokeOptions, NativeEvent } from "./bridge/pageBridge.ts";
export type Unlisten = () => void;

declare global {
  interface Window {
    // What the page uses of it (stand-ins in tests give no more).
    __QUILLORA__?: Pick<PageBridge, "invoke"> & Partial<Pick<PageBridge, "listen">>;
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  const bridge = window.__QUILLORA__;
  if (!bridge) return Promise.reject(new Error("the native bridge is not available"));
  return (options ? bridge.invoke(cmd, args, options) : bridge.invoke(cmd, args)) as Promise<T>;
}

// Starts listening to a native event; the returned function stops it.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = window.__QUILLORA__;
  if (!bridge?.listen) return () => {};
  const stop = await bridge.listen(event, (e) => handler(e.payload as T));
  return () => void stop();
}

// The text of a failure from the native side (the bridge rejects with the error text).
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Rejects when `promise` has not settled within `ms` milliseconds.
export function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
