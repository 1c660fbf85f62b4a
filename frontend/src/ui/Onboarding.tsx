// Sign-in and the first steps: a local user, e-mail or Google sign-in, the name, a short tour and
// the API key.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commands, type Provider } from "../commands.ts";
import { describeError, explain, isMissingCommand, type Explained } from "../errors.ts";
import { KEY_PREFIX, PROVIDER_NAME } from "../keys.ts";
import { emailKey } from "../email.ts";
import { forgetUser, knownUsers, type KnownUser } from "../localUsers.ts";
import { checkLocalUser, checkSignIn, saveApiKey, skipApiKey } from "../onboarding.ts";
import { enterMain, signedIn, signInLocal, step, user } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { openDialogs } from "./modal.ts";
import { Name } from "./Name.tsx";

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
  // The first field has the focus before a key can arrive.
  useLayoutEffect(() => {
    if (!openDialogs()) ref.current?.querySelector<HTMLElement>("input, button")?.focus();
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
  const [error, setError] = useState<Explained | string | null>(null);
  const [busy, setBusy] = useState(false);
  const [polling, setPolling] = useState(false);
  const [known, setKnown] = useState<KnownUser[]>(() => knownUsers());
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  useEffect(() => () => poll.current !== null && clearInterval(poll.current), []);

  const local = async (e: Event) => {
    e.preventDefault();
    const problem = checkLocalUser(name, email);
    if (problem) return setError(problem);
    setBusy(true);
    try {
      await signInLocal(name.trim(), email.trim());
    } catch (err) {
      setError(explain(err, "Local sign-in"));
    } finally {
      setBusy(false);
    }
  };
  const continueAs = async (k: KnownUser) => {
    setBusy(true);
    setError(null);
    try {
      await signInLocal(k.name, k.email);
    } catch (err) {
      setError(explain(err, "Local sign-in"));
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
      const u = await commands.login(email.trim(), password);
      void commands.track("user_logged_in", { method: "email" });
      await signedIn(u);
    } catch (err) {
      setError(isMissingCommand(err) ? describeError(err, "E-mail sign-in") : "Login failed. Please try again.");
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
      await commands.startGoogle();
    } catch (err) {
      setError(isMissingCommand(err) ? describeError(err, "Google sign-in") : "Failed to start Google authentication.");
      return;
    }
    setPolling(true);
    poll.current = setInterval(async () => {
      let code: string | null = null;
      try {
        code = await commands.pollGoogle();
      } catch (err) {
        console.warn(err);
      }
      if (!code) return;
      clearInterval(poll.current!);
      setPolling(false);
      try {
        const u = await commands.exchangeGoogle(code);
        void commands.track("user_logged_in", { method: "google" });
        await signedIn(u);
      } catch (err) {
        setError(explain(err, "Google sign-in"));
      }
    }, 1000);
  };

  if (mode === "local")
    return (
      <Card title="Use on this computer" subtitle="Your desks and conversations stay on this computer.">
        <form onSubmit={local} noValidate class="form" aria-label="Local user">
          <Field label="Name" value={name} onInput={setName} auto="name" />
          <Field label="E-mail" type="email" value={email} onInput={setEmail} auto="email" />
          <Problem error={error} />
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
          <Problem error={error} />
          <button class="primary" type="submit" disabled={busy} id="sign-in">Sign in</button>
          <button class="link" type="button" id="sign-in-back" onClick={() => (setMode("choose"), setError(null))}>Back</button>
        </form>
      </Card>
    );
  return (
    <Card
      title={known.length ? "Welcome back" : "Welcome to Quillora Tallisen"}
      subtitle={known.length ? "Continue where you left off, or sign in another way." : "Your desktop assistant, with your own model keys."}
    >
      <div class="form">
        {known.length > 0 && (
          <ul class="known-users" aria-label="Users on this computer">
            {known.map((k) => (
              <li key={emailKey(k.email)} class="known-user">
                <button type="button" class="primary continue-as" disabled={busy} onClick={() => continueAs(k)}>
                  <span class="continue-label">
                    Continue as <Name text={k.name} />
                  </span>
                  <small class="continue-email"><Name text={k.email} /></small>
                </button>
                <button
                  type="button"
                  class="icon"
                  aria-label={`Forget ${k.name} on this screen`}
                  title="Forget on this screen (nothing is deleted)"
                  onClick={() => {
                    forgetUser(k.email);
                    setKnown(knownUsers());
                  }}
                >
                  <Icon name="close" size={14} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <button class={known.length ? "secondary" : "primary"} type="button" id="choose-local" onClick={() => setMode("local")}>
          {known.length ? "Use without an account as someone else" : "Use without an account"}
        </button>
        <button class="secondary" type="button" id="choose-email" onClick={() => setMode("email")}>Sign in with e-mail</button>
        <button class="secondary google" type="button" onClick={google}>
          <img src="/logo-google.svg" alt="" /> {polling ? "Click to Cancel" : "Continue with Google"}
        </button>
        <Problem error={error} />
      </div>
    </Card>
  );
}

function Problem({ error }: { error: Explained | string | null }) {
  if (!error) return null;
  return <ErrorText error={typeof error === "string" ? { summary: error, details: null } : error} />;
}

function NameStep() {
  const [name, setName] = useState(user.value?.displayName ?? user.value?.name ?? "");
  const [error, setError] = useState<Explained | string | null>(null);
  const next = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return setError("Please enter your name");
    try {
      await commands.updateDisplayName(name.trim());
      step.value = "tutorial";
    } catch (err) {
      setError(explain(err, "Saving your name"));
    }
  };
  return (
    <Card title="What should we call you?">
      <form class="form" onSubmit={next} aria-label="Your name">
        <Field label="Name" value={name} onInput={setName} auto="name" />
        <Problem error={error} />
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
  const [error, setError] = useState<Explained | null>(null);
  const [busy, setBusy] = useState(false);
  const finish = async (work: () => Promise<Explained | null>) => {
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
        <Problem error={error} />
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
