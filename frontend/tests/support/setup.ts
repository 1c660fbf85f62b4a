// Runs before every page test file: each test ends with nothing of it left running. What it
// rendered is unmounted, the effects and effect clean-ups that Preact defers to after the next
// frame are run at once, and the timers and animation frames the test started are cancelled, so
// none of them fires into the next test or after the test environment is gone.
import { cleanup, configure } from "@testing-library/preact";
import { options } from "preact";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";

type Timer = ReturnType<typeof setTimeout>;

// A findBy or waitFor ends as soon as what it waits for is there; its bound only turns a hang into
// a failure, a little before the test's own (vite.config.ts), so that the failure names the query.
configure({ asyncUtilTimeout: 110_000 });

// Preact runs effects (and, on unmount, effect clean-ups) after the next frame. Its own way to
// wait for that frame leaves a timer and an animation frame behind; this one keeps what is waiting
// in a list that can be run to its end.
const frames = new Set<{ run: () => void; timer: Timer }>();
const realSetTimeout = globalThis.setTimeout.bind(globalThis);
const realClearTimeout = globalThis.clearTimeout.bind(globalThis);
options.requestAnimationFrame = (callback: () => void) => {
  const frame = {
    run: () => {
      if (!frames.delete(frame)) return;
      realClearTimeout(frame.timer);
      callback();
    },
    timer: undefined as unknown as Timer,
  };
  frame.timer = realSetTimeout(() => frame.run(), 0);
  frames.add(frame);
};

function runFrames() {
  while (frames.size > 0) for (const frame of [...frames]) frame.run();
}

// Timers and frames started by the code under test while a test runs.
const timeouts = new Set<unknown>();
const intervals = new Set<unknown>();
const animationFrames = new Set<number>();
let tracking = false;

const g = globalThis as typeof globalThis & Record<string, unknown>;
const original = {
  setTimeout: g.setTimeout,
  clearTimeout: g.clearTimeout,
  setInterval: g.setInterval,
  clearInterval: g.clearInterval,
  requestAnimationFrame: g.requestAnimationFrame,
  cancelAnimationFrame: g.cancelAnimationFrame,
};

g.setTimeout = ((fn: (...a: unknown[]) => void, ms?: number, ...rest: unknown[]) => {
  if (!tracking || typeof fn !== "function") return original.setTimeout(fn, ms, ...rest);
  const id: unknown = original.setTimeout(
    (...a: unknown[]) => {
      timeouts.delete(id);
      fn(...a);
    },
    ms,
    ...rest,
  );
  timeouts.add(id);
  return id;
}) as typeof setTimeout;
g.clearTimeout = ((id: Timer | undefined) => {
  timeouts.delete(id);
  original.clearTimeout(id);
}) as typeof clearTimeout;
g.setInterval = ((fn: (...a: unknown[]) => void, ms?: number, ...rest: unknown[]) => {
  const id = original.setInterval(fn, ms, ...rest);
  if (tracking) intervals.add(id);
  return id;
}) as typeof setInterval;
g.clearInterval = ((id: Timer | undefined) => {
  intervals.delete(id);
  original.clearInterval(id);
}) as typeof clearInterval;
if (typeof original.requestAnimationFrame === "function") {
  g.requestAnimationFrame = ((fn: FrameRequestCallback) => {
    const id: number = original.requestAnimationFrame!((t: number) => {
      animationFrames.delete(id);
      fn(t);
    });
    if (tracking) animationFrames.add(id);
    return id;
  }) as typeof requestAnimationFrame;
  g.cancelAnimationFrame = ((id: number) => {
    animationFrames.delete(id);
    original.cancelAnimationFrame!(id);
  }) as typeof cancelAnimationFrame;
}

function cancelLeftovers() {
  for (const id of timeouts) original.clearTimeout(id as Timer);
  for (const id of intervals) original.clearInterval(id as Timer);
  if (original.cancelAnimationFrame) for (const id of animationFrames) original.cancelAnimationFrame(id);
  timeouts.clear();
  intervals.clear();
  animationFrames.clear();
}

// The page's screens load their code when first shown. A test renders a screen and looks at it
// after a few turns of the event loop, but loading a module for the first time takes as long as
// its transform does, which grows with the machine's load: so every screen's code is loaded before
// the first test, and a screen then comes as soon as it is rendered, as in a page whose chunks
// arrived.
// (Only where there is a page: a test file without one has no screen to show.) Timers that the
// screens' modules start as they load (work for when the page is idle) are followed from here on
// like a test's, so that none fires once the environment is gone.
const screens = import.meta.glob("../../src/ui/**/*.tsx");
beforeAll(async () => {
  tracking = true;
  if (typeof document !== "undefined") await Promise.all(Object.values(screens).map((load) => load()));
});

beforeEach(() => {
  tracking = true;
});

afterEach(async () => {
  cleanup();
  // Clean-ups may start promise callbacks that render or schedule again: repeat until one more
  // turn of the event loop leaves nothing behind.
  for (;;) {
    runFrames();
    cancelLeftovers();
    await new Promise((resolve) => realSetTimeout(resolve, 0));
    if (frames.size === 0 && timeouts.size === 0 && intervals.size === 0 && animationFrames.size === 0) break;
  }
});

// Whatever is left after the last test (or in a file without tests) goes with the file.
afterAll(() => {
  runFrames();
  cancelLeftovers();
  tracking = false;
});
