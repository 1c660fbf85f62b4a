// The page's start-up against a stand-in for the native bridge: the order of the native calls,
// the 10-second limit on restoring the session, and failures that must not block the hand-over.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";

const { boot } = await import("../build-test/boot.js");
const { RESTORE_TIMEOUT_MS } = await import("../build-test/session.js");

const user = { id: 1, email: "a@example.com", name: "Ada", displayName: null, avatarUrl: null, onboardingCompleted: false };

function bridge(answers) {
  const calls = [];
  globalThis.window = {
    __QUILLORA__: {
      invoke(cmd, args) {
        calls.push(cmd);
        const answer = answers[cmd];
        if (typeof answer === "function") return answer(args);
        if (answer instanceof Error) return Promise.reject(answer);
        return Promise.resolve(answer ?? null);
      },
    },
  };
  return calls;
}

afterEach(() => {
  delete globalThis.window;
});

test("a restored user is asked for onboarding before the splash window closes", async () => {
  const calls = bridge({ restore_session: user, check_onboarding_status: "needsApiKeys" });
  const rendered = [];
  const state = await boot((s) => rendered.push(s));
  assert.deepEqual(calls, ["restore_session", "check_onboarding_status", "close_splashscreen"]);
  assert.equal(state.user.name, "Ada");
  assert.equal(state.onboarding, "needsApiKeys");
  assert.equal(rendered[0], null);
  assert.deepEqual(rendered[1], { initialized: true, loading: false, user, onboarding: "needsApiKeys" });
});

test("nobody signed in: no onboarding query", async () => {
  const calls = bridge({ restore_session: null });
  const state = await boot(() => {});
  assert.deepEqual(calls, ["restore_session", "close_splashscreen"]);
  assert.equal(state.user, null);
  assert.equal(state.onboarding, null);
});

test("failures leave the page signed out and still close the splash window", async () => {
  const calls = bridge({ restore_session: new Error("Failed to open database"), close_splashscreen: new Error("no window") });
  const state = await boot(() => {});
  assert.deepEqual(calls, ["restore_session", "close_splashscreen"]);
  assert.equal(state.user, null);
  assert.equal(state.initialized, true);
  assert.equal(state.loading, false);
});

test("a failed onboarding query counts as complete onboarding", async () => {
  bridge({ restore_session: user, check_onboarding_status: new Error("Not authenticated") });
  const state = await boot(() => {});
  assert.equal(state.onboarding, "onboardingComplete");
});

test("without the native bridge the page settles signed out", async () => {
  delete globalThis.window;
  globalThis.window = {};
  const state = await boot(() => {});
  assert.equal(state.user, null);
});

test("a restore that never answers is given up after 10 seconds", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const calls = bridge({ restore_session: () => new Promise(() => {}) });
  let settled = null;
  const done = boot(() => {}).then((s) => (settled = s));
  await Promise.resolve();
  t.mock.timers.tick(RESTORE_TIMEOUT_MS - 1);
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, null);
  assert.deepEqual(calls, ["restore_session"]);
  t.mock.timers.tick(1);
  await done;
  assert.equal(settled.user, null);
  assert.deepEqual(calls, ["restore_session", "close_splashscreen"]);
});

test("the hand-over waits until the first screen is rendered, and goes ahead when that fails", async () => {
  for (const outcome of ["rendered", "failed"]) {
    const calls = bridge({ restore_session: user, check_onboarding_status: "onboardingComplete" });
    let finish;
    const rendering = new Promise((resolve, reject) => (finish = outcome === "rendered" ? resolve : reject));
    const done = boot((s) => (s ? rendering : undefined));
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(calls, ["restore_session", "check_onboarding_status"], outcome);
    finish(new Error("chunk failed"));
    await done;
    assert.deepEqual(calls, ["restore_session", "check_onboarding_status", "close_splashscreen"], outcome);
  }
});
