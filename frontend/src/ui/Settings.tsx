// The settings screen: API keys per provider, the active model, the output style, the account,
// version and updates, the magic log folder and the reset of MCP sign-ins.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands, type KeyStatus, type LLMModel, type ModelInfo, type Provider, type UpdateInfo } from "../commands.ts";
import { explain, type Explained } from "../errors.ts";
import { checkKeyFormat, maskSecret, PROVIDER_NAME, PROVIDERS } from "../keys.ts";
import { answeringModel, CONVERSATION_MODEL, modelChoiceWords } from "../manage/models.ts";
import { explainUpdateError } from "../manage/settings.ts";
import { outputStyle, outputStyles, signOut, user } from "../store.ts";
import { Avatar } from "./Avatar.tsx";
import { ErrorText } from "./ErrorText.tsx";
import { Markdown } from "./Message.tsx";
import { Name } from "./Name.tsx";
import { useEdit } from "./unsaved.tsx";

type Outcome = { kind: "ok"; text: string } | { kind: "error"; error: Explained } | null;

const failed = (error: Explained): Outcome => ({ kind: "error", error });
const plain = (summary: string): Outcome => failed({ summary, details: null });

function Said({ outcome, id }: { outcome: Outcome; id?: string }) {
  if (!outcome) return null;
  if (outcome.kind === "error") return <ErrorText id={id} error={outcome.error} />;
  return (
    <p id={id} class="ok" role="status">
      {outcome.text}
    </p>
  );
}

export function KeyRow({ provider, onChanged }: { provider: Provider; onChanged?: () => void }) {
  const [status, setStatus] = useState<KeyStatus | null>(null);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const refresh = () =>
    commands
      .keyStatus(provider)
      .then(setStatus)
      .catch((e) => setOutcome(failed(explain(e, "API keys"))));
  useEffect(() => void refresh(), [provider]);
  const store = async (): Promise<boolean> => {
    const trimmed = key.trim();
    // The key's form is checked here, before it goes to the provider.
    const wrong = checkKeyFormat(provider, trimmed);
    if (wrong) {
      setOutcome(plain(wrong));
      return false;
    }
    setBusy(true);
    setOutcome(null);
    try {
      await commands.validateKey(provider, trimmed);
      await commands.setKey(provider, trimmed);
      setKey("");
      setOutcome({ kind: "ok", text: "Key checked and saved." });
      await refresh();
      onChanged?.();
      return true;
    } catch (err) {
      setOutcome(failed(explain(err, "Checking API keys")));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    void store();
  };
  useEdit({ label: `the new ${PROVIDER_NAME[provider]} API key`, dirty: () => key.trim() !== "", save: store });
  const clear = async () => {
    if (!confirm(`Remove the ${PROVIDER_NAME[provider]} API key?`)) return;
    try {
      await commands.clearKey(provider);
      setOutcome({ kind: "ok", text: "Key removed." });
      await refresh();
      onChanged?.();
    } catch (err) {
      setOutcome(failed(explain(err, "API keys")));
    }
  };
  const masked = status?.isSet ? (status.maskedKey ? maskSecret(status.maskedKey) : "••••••••") : null;
  return (
    <form class="key-row" data-provider={provider} aria-label={`${PROVIDER_NAME[provider]} API key`} onSubmit={save}>
      <div class="key-head">
        <strong>{PROVIDER_NAME[provider]}</strong>
        <span class={`badge ${status?.isSet ? "on" : ""}`}>{masked ? `Saved ${masked}` : "Not set"}</span>
      </div>
      <div class="row">
        <input
          type="password"
          autocomplete="off"
          aria-label={`New ${PROVIDER_NAME[provider]} API key`}
          placeholder={status?.isSet ? "Enter a new key to replace it" : "Paste your API key"}
          value={key}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
        <button class="primary small" type="submit" disabled={busy || !key.trim()}>
          {busy ? "Checking…" : "Check and save"}
        </button>
        {status?.isSet && (
          <button class="secondary small" type="button" onClick={clear} disabled={busy}>Remove</button>
        )}
      </div>
      <Said outcome={outcome} />
    </form>
  );
}

function ModelPicker({ version }: { version: number }) {
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [active, setActive] = useState<LLMModel | null>(null);
  const [keys, setKeys] = useState<Record<string, boolean>>({});
  const [outcome, setOutcome] = useState<Outcome>(null);
  useEffect(() => {
    (async () => {
      try {
        const lists = await Promise.all(PROVIDERS.map((p) => commands.providerModels(p)));
        const infos = await Promise.all(lists.flat().map((m) => commands.modelInfo(m)));
        setModels(infos);
        const status = await Promise.all(PROVIDERS.map((p) => commands.keyStatus(p).catch(() => null)));
        setKeys(Object.fromEntries(PROVIDERS.map((p, i) => [p, !!status[i]?.isSet])));
        setActive(await commands.activeModel());
      } catch (e) {
        setOutcome(failed(explain(e, "Choosing the model")));
      }
    })();
  }, [version]);
  const value = active ? `${active.provider}/${active.model}` : "";
  const choose = async (v: string) => {
    const [provider, model] = v.split("/") as [Provider, string];
    try {
      await commands.setActiveModel({ provider, model });
      setActive({ provider, model });
      setOutcome({
        kind: "ok",
        text: `Model changed. New answers come from ${answeringModel(models, { provider, model })} (${PROVIDER_NAME[provider]}).`,
      });
    } catch (e) {
      setOutcome(failed(explain(e, "Choosing the model")));
    }
  };
  const words = active ? modelChoiceWords(models, active, keys) : null;
  return (
    <div class="field">
      <label for="active-model">Model for new answers</label>
      <select
        id="active-model"
        value={value}
        aria-describedby="model-answers"
        onChange={(e) => choose((e.target as HTMLSelectElement).value)}
      >
        {!active && <option value="">—</option>}
        {PROVIDERS.map((p) => (
          <optgroup key={p} label={PROVIDER_NAME[p] + (keys[p] ? "" : " (no API key)")}>
            {models
              .filter((m) => m.provider === p)
              .map((m) => (
                <option key={m.modelId} value={`${p}/${m.modelId}`} disabled={!keys[p]}>
                  {m.displayName} · {m.tier}
                  {m.modelId === CONVERSATION_MODEL[p] ? " · answers conversations" : ""}
                </option>
              ))}
          </optgroup>
        ))}
      </select>
      {words && (
        <div id="model-answers" class="muted model-answers">
          <p>{words.answers}</p>
          <p>{words.magic}</p>
        </div>
      )}
      <Said outcome={outcome} />
    </div>
  );
}

function Account() {
  const u = user.value;
  const [name, setName] = useState(u?.displayName || u?.name || "");
  const [outcome, setOutcome] = useState<Outcome>(null);
  const store = async (): Promise<boolean> => {
    const trimmed = name.trim();
    if (!trimmed) {
      setOutcome(plain("Please enter your name"));
      return false;
    }
    try {
      await commands.updateDisplayName(trimmed);
      if (user.value) user.value = { ...user.value, displayName: trimmed };
      setOutcome({ kind: "ok", text: "Name saved." });
      return true;
    } catch (err) {
      setOutcome(failed(explain(err, "Changing the name")));
      return false;
    }
  };
  const save = (e: Event) => {
    e.preventDefault();
    void store();
  };
  const stored = user.value?.displayName || user.value?.name || "";
  useEdit({ label: "your display name", dirty: () => name.trim() !== stored.trim(), save: store });
  return (
    <form class="account-card" aria-label="Account" onSubmit={save}>
      <Avatar url={u?.avatarUrl} name={name} big />
      <div class="grow">
        <label class="field">
          <span>Display name</span>
          <input id="display-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <p class="muted"><Name text={u?.email} /></p>
        <Said outcome={outcome} />
      </div>
      <div class="stack">
        <button class="secondary small" type="submit">Save name</button>
        <button class="link" type="button" id="settings-sign-out" onClick={() => signOut()}>Sign out</button>
      </div>
    </form>
  );
}

export function Updates() {
  const [version, setVersion] = useState("");
  const [found, setFound] = useState<UpdateInfo | null | undefined>(undefined);
  const [phase, setPhase] = useState<"idle" | "checking" | "installing" | "installed">("idle");
  const [outcome, setOutcome] = useState<Outcome>(null);
  useEffect(() => {
    commands.version().then(setVersion, () => setVersion(""));
  }, []);
  const check = async () => {
    setPhase("checking");
    setOutcome(null);
    try {
      const u = await commands.checkUpdate();
      setFound(u ?? null);
    } catch (e) {
      setOutcome(failed(explainUpdateError(e, "Checking for updates")));
    }
    setPhase("idle");
  };
  const install = async () => {
    setPhase("installing");
    setOutcome(null);
    try {
      await commands.installUpdate();
      setPhase("installed");
    } catch (e) {
      setOutcome(failed(explainUpdateError(e, "Installing the update")));
      setPhase("idle");
    }
  };
  // The outcome of a check or an install shows under its button, and is brought into view.
  const result = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (found !== undefined || outcome || phase === "installed") result.current?.scrollIntoView?.({ block: "nearest" });
  }, [found, outcome, phase]);
  return (
    <div class="updates">
      <p>
        Version <strong id="app-version">{version || "unknown"}</strong>
      </p>
      <div class="row">
        <button class="secondary small" type="button" id="update-check" onClick={check} disabled={phase !== "idle"}>
          {phase === "checking" ? "Checking…" : "Check for updates"}
        </button>
      </div>
      <div class="update-result" ref={result}>
        {found === null && <p class="ok" role="status">You have the latest version.</p>}
        {found && (
          <div class="update-offer" role="status">
            <p>
              Version <strong>{found.version}</strong> is available{found.date ? ` (${found.date.slice(0, 10)})` : ""}.
            </p>
            {found.body && (
              <div class="notes">
                <Markdown source={found.body} />
              </div>
            )}
            <div class="row">
              {phase === "installed" ? (
                <button class="primary small" type="button" id="update-restart" onClick={() => commands.restart().catch(() => null)}>
                  Restart now
                </button>
              ) : (
                <button class="primary small" type="button" id="update-install" onClick={install} disabled={phase !== "idle"}>
                  {phase === "installing" ? "Installing…" : "Install update"}
                </button>
              )}
            </div>
          </div>
        )}
        {phase === "installed" && <p class="ok" role="status">The update is installed; it starts with the next launch.</p>}
        <Said outcome={outcome} />
      </div>
    </div>
  );
}

function MagicLogs() {
  const [dir, setDir] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);
  useEffect(() => {
    commands.magicLogs().then(setDir, (e) => setOutcome(failed(explain(e, "The magic log folder"))));
  }, []);
  return (
    <div class="row">
      <code class="path grow" id="magic-logs">{dir ?? "…"}</code>
      <button
        class="secondary small"
        type="button"
        disabled={!dir}
        onClick={() => dir && commands.openPath(dir).catch((e) => setOutcome(failed(explain(e, "Opening folders"))))}
      >
        Open folder
      </button>
      <Said outcome={outcome} />
    </div>
  );
}

function OAuthReset() {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const reset = async () => {
    if (!confirm("Sign all MCP servers out of their services? Each will ask to sign in again on its next use.")) return;
    setBusy(true);
    try {
      setOutcome({ kind: "ok", text: String(await commands.resetOAuth()) });
    } catch (e) {
      setOutcome(failed(explain(e, "Resetting MCP sign-ins")));
    }
    setBusy(false);
  };
  return (
    <div>
      <p class="muted">Removes the sign-in tokens MCP servers keep for outside services and restarts the servers.</p>
      <button class="danger small" type="button" id="oauth-reset" onClick={reset} disabled={busy}>
        {busy ? "Resetting…" : "Reset MCP sign-ins"}
      </button>
      <Said outcome={outcome} id="oauth-reset-result" />
    </div>
  );
}

export function SettingsScreen() {
  const [keysVersion, setKeysVersion] = useState(0);
  return (
    <div class="screen settings">
      <section aria-labelledby="s-keys">
        <h3 id="s-keys">API keys</h3>
        <p class="muted">Each key is checked with its provider before it is saved, and kept in the encrypted vault.</p>
        {PROVIDERS.map((p) => (
          <KeyRow key={p} provider={p} onChanged={() => setKeysVersion((v) => v + 1)} />
        ))}
      </section>
      <section aria-labelledby="s-model">
        <h3 id="s-model">Model</h3>
        <ModelPicker version={keysVersion} />
        <div class="field">
          <label for="default-style">Output style</label>
          <select
            id="default-style"
            value={outputStyle.value ?? ""}
            onChange={(e) => (outputStyle.value = (e.target as HTMLSelectElement).value || null)}
          >
            <option value="">Default style</option>
            {outputStyles.value.map((s) => (
              <option key={s.filename} value={s.filename}>{s.name}</option>
            ))}
          </select>
          <small class="muted">
            {outputStyles.value.find((s) => s.filename === outputStyle.value)?.description ?? "Answers in the model's own manner."}
          </small>
        </div>
      </section>
      <section aria-labelledby="s-account">
        <h3 id="s-account">Account</h3>
        <Account />
      </section>
      <section aria-labelledby="s-updates">
        <h3 id="s-updates">Version and updates</h3>
        <Updates />
      </section>
      <section aria-labelledby="s-magic">
        <h3 id="s-magic">Magic log folder</h3>
        <MagicLogs />
      </section>
      <section aria-labelledby="s-oauth">
        <h3 id="s-oauth">MCP sign-ins</h3>
        <OAuthReset />
      </section>
    </div>
  );
}
