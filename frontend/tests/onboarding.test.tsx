// The onboarding flow: where a user starts, the local user, the API key step and its failures.
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { rememberUser } from "../src/localUsers.ts";
import { firstStep, saveApiKey } from "../src/onboarding.ts";
import * as store from "../src/store.ts";
import { App } from "../src/ui/App.tsx";
import { Onboarding } from "../src/ui/Onboarding.tsx";
import { flush, installBridge } from "./support/bridge.ts";

afterEach(cleanup);

const ada = { id: 1, email: "ada@example.com", name: "Ada", displayName: null, avatarUrl: null, onboardingCompleted: false };

test.each([
  [false, null, "signin"],
  [true, "needsFullOnboarding", "name"],
  [true, "needsApiKeys", "tutorial"],
  [true, "needsFirstDesk", "apikey"],
  [true, "onboardingComplete", "done"],
  [true, null, "done"],
] as const)("signed in %s with %s starts at %s", (signedIn, status, step) => {
  expect(firstStep(signedIn, status)).toBe(step);
});

describe("the API key step", () => {
  test("validates, stores, makes the Help Desk, then completes", async () => {
    const bridge = installBridge({ validate_llm_api_key: true, set_llm_api_key: null, create_help_desk_for_current_user: null, complete_onboarding: null });
    expect(await saveApiKey("anthropic", " sk-ant-api03-key-0001 ")).toBeNull();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["validate_llm_api_key", "set_llm_api_key", "create_help_desk_for_current_user", "complete_onboarding"]);
    expect(bridge.called("set_llm_api_key")).toEqual([{ provider: "anthropic", apiKey: "sk-ant-api03-key-0001" }]);
  });

  test("a failed Help Desk clears the key again and does not complete", async () => {
    const bridge = installBridge({ validate_llm_api_key: true, set_llm_api_key: null, create_help_desk_for_current_user: new Error("no files"), clear_llm_api_key: null });
    expect((await saveApiKey("openai", "sk-proj-key-00000000001"))?.summary).toBe("The API key could not be verified. Please try again.");
    expect(bridge.called("clear_llm_api_key")).toEqual([{ provider: "openai" }]);
    expect(bridge.called("complete_onboarding")).toEqual([]);
  });

  test("a build without key checks says so", async () => {
    installBridge({});
    expect((await saveApiKey("gemini", "AIzaSyKey-000000000001"))?.summary).toBe("Checking API keys is not available in this build.");
  });
});

describe("the screens", () => {
  beforeEach(() => {
    store.step.value = "signin";
    store.user.value = null;
    localStorage.clear();
  });

  test("a local user is created, named, and taken through the tour and a skipped key to the main view", async () => {
    const bridge = installBridge({
      create_onboarding_user: ada,
      update_user_display_name: null,
      check_onboarding_status: "needsApiKeys",
      create_help_desk_for_current_user: null,
      complete_onboarding: null,
      get_desks: [],
      list_output_styles: [],
    });
    render(<Onboarding />);
    fireEvent.click(screen.getByText("Use without an account"));
    fireEvent.click(screen.getByText("Continue"));
    expect((await screen.findByRole("alert")).textContent).toBe("Please enter your name");
    fireEvent.input(screen.getByLabelText("Name"), { target: { value: " Ada " } });
    fireEvent.input(screen.getByLabelText("E-mail"), { target: { value: "ada@example.com" } });
    fireEvent.click(screen.getByText("Continue"));
    await flush();
    expect(bridge.called("create_onboarding_user")).toEqual([{ name: "Ada", email: "ada@example.com" }]);
    expect(bridge.called("update_user_display_name")).toEqual([{ displayName: "Ada" }]);
    expect(store.step.value).toBe("tutorial");
    fireEvent.click(await screen.findByText("Continue"));
    fireEvent.click(await screen.findByText("Skip for now"));
    await flush();
    expect(bridge.called("complete_onboarding")).toHaveLength(1);
    expect(store.step.value).toBe("done");
  });

  test("e-mail sign-in checks its fields and shows one message for any failure", async () => {
    const bridge = installBridge({ login: new Error("Invalid email or password") });
    render(<Onboarding />);
    fireEvent.click(screen.getByText("Sign in with e-mail"));
    fireEvent.input(screen.getByLabelText("E-mail"), { target: { value: "nope" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Please enter a valid email");
    fireEvent.input(screen.getByLabelText("E-mail"), { target: { value: "ada@example.com" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Password is required");
    fireEvent.input(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await flush();
    expect(bridge.called("login")).toEqual([{ email: "ada@example.com", password: "pw" }]);
    expect(screen.getByRole("alert").textContent).toBe("Login failed. Please try again.");
  });
});

describe("the key's form is checked before the provider is asked", () => {
  test.each([
    ["anthropic", "sk-ant-short", "This key is too short: Anthropic keys have at least 20 characters."],
    ["anthropic", "AIzaSyWrongProviderKey000", 'Anthropic keys start with "sk-ant-". Please check the key.'],
    ["gemini", "sk-ant-api03-not-a-gemini-key", 'Google Gemini keys start with "AIza". Please check the key.'],
    ["openai", "  ", "Please enter an API key"],
  ] as const)("%s %j", async (provider, key, said) => {
    const bridge = installBridge({ validate_llm_api_key: true });
    expect((await saveApiKey(provider, key))?.summary).toBe(said);
    expect(bridge.calls).toEqual([]);
  });

  test("a provider's long error page is cut and kept behind Details", async () => {
    const page = `<html><head><title>Bad Gateway</title></head><body>${"<div>upstream</div>".repeat(200)}</body></html>`;
    installBridge({ validate_llm_api_key: new Error(`API validation failed: 502 Bad Gateway - ${page}`) });
    store.step.value = "apikey";
    render(<Onboarding />);
    fireEvent.input(screen.getByLabelText(/API key/), { target: { value: "sk-ant-api03-valid-looking-key" } });
    fireEvent.click(screen.getByText("Save and continue"));
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.querySelector(".error-summary")?.textContent).toBe("The provider answered 502 Bad Gateway.");
    expect(alert.querySelector("details")?.hasAttribute("open")).toBe(false);
    expect(alert.querySelector("details pre")!.textContent!.length).toBeLessThan(2100);
  });
});

describe("coming back as a known local user", () => {
  const ada = { id: 1, email: "ada@example.com", name: "Ada", displayName: "Ada", avatarUrl: null, onboardingCompleted: true };
  beforeEach(() => {
    localStorage.clear();
    store.step.value = "signin";
    store.user.value = null;
  });

  test("the welcome card offers the users of this computer, and continuing signs in as the same user", async () => {
    const bridge = installBridge({
      create_onboarding_user: ada,
      update_user_display_name: null,
      check_onboarding_status: "onboardingComplete",
      logout: null,
      get_desks: [],
      list_output_styles: [],
    });
    await store.signInLocal("Ada", "ada@example.com");
    await store.signOut();
    render(<Onboarding />);
    const go = screen.getByRole("button", { name: /Continue as Ada/ });
    expect(go.textContent).toContain("ada@example.com");
    fireEvent.click(go);
    await flush();
    expect(bridge.called("create_onboarding_user")).toEqual([
      { name: "Ada", email: "ada@example.com" },
      { name: "Ada", email: "ada@example.com" },
    ]);
    expect(store.user.value?.id).toBe(1);
    expect(store.step.value).toBe("done");
  });

  test("an address in another letter case is the same person: one entry, spelled as first stored", async () => {
    // A list written by an earlier version, with the same person twice.
    localStorage.setItem(
      "quillora.localUsers",
      JSON.stringify([{ name: "Ada L.", email: "ADA@Example.com " }, { name: "Ada", email: "ada@example.com" }, { name: "Grace", email: "grace@example.com" }]),
    );
    const bridge = installBridge({
      create_onboarding_user: ada,
      update_user_display_name: null,
      check_onboarding_status: "onboardingComplete",
      get_desks: [],
      list_output_styles: [],
    });
    const card = () => [...document.querySelectorAll(".known-user")].map((li) => [li.querySelector(".continue-label bdi")?.textContent, li.querySelector(".continue-email bdi")?.textContent]);
    const { unmount } = render(<Onboarding />);
    expect(card()).toEqual([["Ada L.", "ADA@Example.com "], ["Grace", "grace@example.com"]]);
    unmount();
    // The native side continues as the known user and answers the stored spelling.
    await store.signInLocal("Ada", " Ada@EXAMPLE.com");
    expect(bridge.called("create_onboarding_user")).toEqual([{ name: "Ada", email: " Ada@EXAMPLE.com" }]);
    await store.signOut();
    render(<Onboarding />);
    expect(card()).toEqual([["Ada", "ada@example.com"], ["Grace", "grace@example.com"]]);
  });

  test("a user can be taken off the card; nothing else is touched", async () => {
    rememberUser({ name: "Ada", email: "ada@example.com" });
    rememberUser({ name: "Grace", email: "grace@example.com" });
    const bridge = installBridge({});
    render(<Onboarding />);
    fireEvent.click(screen.getByRole("button", { name: "Forget Grace on this screen" }));
    expect(screen.queryByText(/Continue as Grace/)).toBeNull();
    expect(screen.getByRole("button", { name: /Continue as Ada/ })).toBeTruthy();
    expect(bridge.calls).toEqual([]);
  });

  test("a refusal of the database reads in plain words", async () => {
    installBridge({ create_onboarding_user: new Error("UNIQUE constraint failed: users.email") });
    render(<Onboarding />);
    fireEvent.click(screen.getByText("Use without an account"));
    fireEvent.input(screen.getByLabelText("Name"), { target: { value: "Ada" } });
    fireEvent.input(screen.getByLabelText("E-mail"), { target: { value: "ada@example.com" } });
    fireEvent.click(screen.getByText("Continue"));
    await flush();
    const text = screen.getByRole("alert").textContent ?? "";
    expect(text).toBe("The program could not read or write its local data. Please try again.");
    expect(store.step.value).toBe("signin");
  });
});

describe("a sign-in link", () => {
  test("asks before it signs anybody out", async () => {
    const bridge = installBridge({ logout: null });
    store.step.value = "name";
    store.user.value = { id: 1, email: "ada@example.com", name: "Ada", displayName: "Ada", avatarUrl: null, onboardingCompleted: false };
    const stop = await store.listenToNative();
    render(<App />);
    bridge.emit("deep-link-login", null);
    await flush();
    expect(screen.getByRole("alertdialog").textContent).toContain("Ada is signed out first");
    expect(document.activeElement?.id).toBe("deep-link-stay");
    fireEvent.click(screen.getByText("Stay signed in"));
    await flush();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(bridge.called("logout")).toEqual([]);
    expect(store.user.value?.id).toBe(1);
    bridge.emit("deep-link-login", null);
    await flush();
    fireEvent.click(screen.getByText("Sign out"));
    await flush();
    expect(bridge.called("logout")).toHaveLength(1);
    expect(store.user.value).toBeNull();
    expect(store.step.value).toBe("signin");
    // Nobody signed in: nothing to ask.
    bridge.emit("deep-link-login", null);
    await flush();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    stop();
  });
});
