// The page's way to the native side: the bridge that the window shell injects.
export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

declare global {
  interface Window {
    __QUILLORA__?: { invoke: Invoke };
  }
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__QUILLORA__;
  if (!bridge) return Promise.reject(new Error("the native bridge is not available"));
  return bridge.invoke(cmd, args) as Promise<T>;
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
