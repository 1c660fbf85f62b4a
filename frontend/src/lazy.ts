// Components whose code loads when it is first needed: the page's first frame carries only what it
// shows, and the rest of the interface arrives in its own chunks.
import { signal } from "@preact/signals";
import { h, type ComponentType, type VNode } from "preact";

export interface LazyComponent<P> {
  (props: P): VNode | null;
  // Loads the code now (once); resolves when the component can render.
  load(): Promise<ComponentType<P>>;
}

// `loader` imports the module and picks the component. Until it has loaded, the component renders
// `fallback` (nothing by default) and starts the load; a failed load is tried again on the next
// render.
export function lazyComponent<P extends object>(
  loader: () => Promise<ComponentType<P>>,
  fallback: () => VNode | null = () => null,
): LazyComponent<P> {
  const loaded = signal<ComponentType<P> | null>(null);
  let pending: Promise<ComponentType<P>> | null = null;
  const load = () =>
    (pending ??= loader().then(
      (component) => {
        loaded.value = component;
        return component;
      },
      (e) => {
        pending = null;
        throw e;
      },
    ));
  const View = ((props: P) => {
    const component = loaded.value;
    if (!component) {
      void load().catch((e) => console.error(e));
      return fallback();
    }
    return h(component, props);
  }) as LazyComponent<P>;
  View.load = load;
  return View;
}

// Runs `task` once the page has drawn its next frame (its first one when it is shown), or after
// half a second where no frame comes.
export function afterNextFrame(task: () => void) {
  let pending = true;
  const run = () => {
    if (pending) (pending = false), task();
  };
  setTimeout(run, 500);
  requestAnimationFrame(() => setTimeout(run, 0));
}
