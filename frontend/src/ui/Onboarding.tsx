// Sign-in and the first steps: a local user, e-mail or Google sign-in, the name, a short tour and
// the API key.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, type Provider } from "../api.ts";
import { describeError } from "../native.ts";
import {
  checkLocalUser,
  checkSignIn,
  KEY_PREFIX,
  PROVIDER_NAME,
  saveApiKey,
  skipApiKey,
} from "../onboarding.ts";
import { enterMain, signedIn, step, user } from "../store.ts";

function Field(props: { label: string; type?: "text" | "email" | "password"; value: string; onInput: (v: string) => void; auto?: string }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type={(props.type ?? "text") as "text"}
        value={props.value}
        autoComplete={props.auto}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
    </label>
  );
}

function Card({ title, children, subtitle }: { title: string; subtitle?: string; children: preact.ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("input, button")?.focus();
  }, [title]);
  return (
    <main class="onboarding">
      <div class="card" ref={ref}>
        <img src="/quillora-logo.svg" alt="" class="card-logo" />
        <h1>{title}</h1>
        {subtitle && <p class="muted">{subtitle}</p>}
        {children}
      </div>
    </main>
  );
}

function SignIn() {
  const [mode, setMode] = useState<"choose" | "local" | "email">("choose");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [polling, setPolling] = useState(false);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  useEffect(() => () => poll.current !== null && clearInterval(poll.current), []);

  const local = async (e: Event) => {
    e.preventDefault();
    const problem = checkLocalUser(name, email);
    if (problem) return setError(problem);
    setBusy(true);
    try {
      const u = await api.createLocalUser(name.trim(), email.trim());
      await api.updateDisplayName(name.trim()).catch(() => null);
      await signedIn(u);
    } catch (err) {
      setError(describeError(err));
    } finally {
      setBusy(false);
    }
  };
  const login = async (e: Event) => {
    e.preventDefault();
    const problem = checkSignIn(email, password);
    if (problem) return setError(problem);
    setBusy(true);
    try {
      const u = await api.login(email.trim(), password);
      void api.track("user_logged_in", { method: "email" });
      await signedIn(u);
    } catch (err) {
      setError(/not found$/.test(String(err)) ? describeError(err, "E-mail sign-in") : "Login failed. Please try again.");
    } finally {
      setBusy(false);
    }
  };
  const google = async () => {
    if (polling) {
      if (poll.current !== null) clearInterval(poll.current);
      setPolling(false);
      return;
    }
    setError(null);
    try {
      await api.startGoogle();
    } catch (err) {
      setError(/not found$/.test(String(err)) ? describeError(err, "Google sign-in") : "Failed to start Google authentication.");
      return;
    }
    setPolling(true);
    poll.current = setInterval(async () => {
      let code: string | null = null;
      try {
        code = await api.pollGoogle();
      } catch (err) {
        console.warn(err);
      }
      if (!code) return;
      clearInterval(poll.current!);
      setPolling(false);
      try {
        const u = await api.exchangeGoogle(code);
        void api.track("user_logged_in", { method: "google" });
        await signedIn(u);
      } catch (err) {
        setError(String(err) || "Failed to complete authentication. Please try again.");
      }
    }, 1000);
  };

  if (mode === "local")
    return (
      <Card title="Use on this computer" subtitle="Your desks and conversations stay on this computer.">
        <form onSubmit={local} noValidate class="form" aria-label="Local user">
          <Field label="Name" value={name} onInput={setName} auto="name" />
          <Field label="E-mail" type="email" value={email} onInput={setEmail} auto="email" />
          {error && <p class="error" role="alert">{error}</p>}
          <button class="primary" type="submit" disabled={busy} id="local-continue">Continue</button>
          <button class="link" type="button" onClick={() => (setMode("choose"), setError(null))}>Back</button>
        </form>
      </Card>
    );
  if (mode === "email")
    return (
      <Card title="Sign in">
        <form onSubmit={login} noValidate class="form" aria-label="Sign in">
          <Field label="E-mail" type="email" value={email} onInput={setEmail} auto="email" />
          <Field label="Password" type="password" value={password} onInput={setPassword} auto="current-password" />
          {error && <p class="error" role="alert">{error}</p>}
          <button class="primary" type="submit" disabled={busy} id="sign-in">Sign in</button>
          <button class="link" type="button" id="sign-in-back" onClick={() => (setMode("choose"), setError(null))}>Back</button>
        </form>
      </Card>
    );
  return (
    <Card title="Welcome to Quillora Tallisen" subtitle="Your desktop assistant, with your own model keys.">
      <div class="form">
        <button class="primary" type="button" id="choose-local" onClick={() => setMode("local")}>Use without an account</button>
        <button class="secondary" type="button" id="choose-email" onClick={() => setMode("email")}>Sign in with e-mail</button>
        <button class="secondary google" type="button" onClick={google}>
          <img src="/logo-google.svg" alt="" /> {polling ? "Click to Cancel" : "Continue with Google"}
        </button>
        {error && <p class="error" role="alert">{error}</p>}
      </div>
    </Card>
  );
}

function NameStep() {
  const [name, setName] = useState(user.value?.displayName ?? user.value?.name ?? "");
  const [error, setError] = useState<string | null>(null);
  const next = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return setError("Please enter your name");
    try {
      await api.updateDisplayName(name.trim());
      step.value = "tutorial";
    } catch (err) {
      setError(describeError(err));
    }
  };
  return (
    <Card title="What should we call you?">
      <form class="form" onSubmit={next} aria-label="Your name">
        <Field label="Name" value={name} onInput={setName} auto="name" />
        {error && <p class="error" role="alert">{error}</p>}
        <button class="primary" type="submit" id="name-continue">Continue</button>
      </form>
    </Card>
  );
}

const TOUR = [
  ["Desks", "Each desk keeps its own conversations, instructions, saved prompts and tools."],
  ["Conversations", "Ask anything; answers show their thinking and every tool they use, round by round."],
  ["Files", "Attach files with the paper clip or drop them on the window."],
];

function TutorialStep() {
  return (
    <Card title="A quick tour">
      <ol class="tour">
        {TOUR.map(([t, d]) => (
          <li key={t}>
            <strong>{t}</strong>
            <span>{d}</span>
          </li>
        ))}
      </ol>
      <div class="form">
        <button class="primary" type="button" id="tour-continue" onClick={() => (step.value = "apikey")}>Continue</button>
      </div>
    </Card>
  );
}

const PROVIDERS: { id: Provider; logo: string }[] = [
  { id: "anthropic", logo: "/logo-claude.svg" },
  { id: "gemini", logo: "/logo-gemini.svg" },
  { id: "openai", logo: "/logo-chatgpt.svg" },
];

function ApiKeyStep() {
  const [provider, setProvider] = useState<Provider>("anthropic");
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const finish = async (work: () => Promise<string | null>) => {
    setBusy(true);
    setError(null);
    const problem = await work();
    setBusy(false);
    if (problem) setError(problem);
    else await enterMain();
  };
  return (
    <Card title="Connect a model" subtitle="Your key is kept encrypted on this computer.">
      <div class="providers" role="radiogroup" aria-label="Provider">
        {PROVIDERS.map((p) => (
          <button
            key={p.id}
            type="button"
            role="radio"
            aria-checked={provider === p.id}
            class={provider === p.id ? "provider selected" : "provider"}
            onClick={() => setProvider(p.id)}
          >
            <img src={p.logo} alt="" />
            {PROVIDER_NAME[p.id]}
          </button>
        ))}
      </div>
      <form class="form" onSubmit={(e) => (e.preventDefault(), finish(() => saveApiKey(provider, key)))}>
        <Field label={`${PROVIDER_NAME[provider]} API key (starts with ${KEY_PREFIX[provider]})`} type="password" value={key} onInput={setKey} />
        {error && <p class="error" role="alert">{error}</p>}
        <button class="primary" type="submit" disabled={busy}>{busy ? "Checking…" : "Save and continue"}</button>
        <button class="link" type="button" id="key-skip" disabled={busy} onClick={() => finish(skipApiKey)}>Skip for now</button>
      </form>
    </Card>
  );
}

export function Onboarding() {
  switch (step.value) {
    case "signin":
      return <SignIn />;
    case "name":
      return <NameStep />;
    case "tutorial":
      return <TutorialStep />;
    case "apikey":
      return <ApiKeyStep />;
    default:
      return null;
  }
}
