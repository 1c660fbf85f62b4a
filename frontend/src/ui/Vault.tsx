// The vault screen: stored secrets listed (never their values), searched by provider, with their
// use and the desks that use them; deleting one, and clearing out the entries nothing uses.
import { useEffect, useState } from "preact/hooks";
import { manageApi, type VaultEntry } from "../manage.ts";
import { describeError } from "../native.ts";
import { desks } from "../store.ts";
import { Icon } from "./Icon.tsx";

function when(iso: string | null): string {
  if (!iso) return "never";
  const d = new Date(iso.includes("T") ? iso : iso.replace(" ", "T") + "Z");
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

export function VaultScreen() {
  const [entries, setEntries] = useState<VaultEntry[] | null>(null);
  const [query, setQuery] = useState("");
  const [shownQuery, setShownQuery] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const load = async (provider: string) => {
    setError(null);
    try {
      const list = provider ? await manageApi.vaultSearch(provider) : await manageApi.vaultList();
      setEntries(list);
      setShownQuery(provider);
    } catch (e) {
      setEntries([]);
      setError(describeError(e, "The vault"));
    }
  };
  useEffect(() => void load(""), []);
  const deskName = (id: string) => desks.value.find((d) => d.id === id)?.name ?? id;
  const remove = async (entry: VaultEntry) => {
    const used = entry.usedInDesks.length ? ` It is used in ${entry.usedInDesks.length} desk(s).` : "";
    if (!confirm(`Delete "${entry.displayName}" from the vault?${used}`)) return;
    try {
      await manageApi.vaultDelete(entry.id);
      setInfo(`Deleted "${entry.displayName}".`);
      await load(shownQuery);
    } catch (e) {
      setError(describeError(e, "Deleting vault entries"));
    }
  };
  const cleanup = async () => {
    try {
      const n = await manageApi.vaultCleanup();
      setInfo(n === 1 ? "Removed 1 unused entry." : `Removed ${n} unused entries.`);
      await load(shownQuery);
    } catch (e) {
      setError(describeError(e, "Cleaning up the vault"));
    }
  };
  return (
    <div class="screen vault">
      <form
        class="row"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void load(query.trim());
        }}
      >
        <input
          id="vault-search"
          class="grow"
          type="search"
          aria-label="Provider"
          placeholder="Search by provider, e.g. anthropic"
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <button class="secondary small" type="submit">Search</button>
        {shownQuery && (
          <button class="link" type="button" onClick={() => (setQuery(""), void load(""))}>Show all</button>
        )}
        <button class="secondary small" type="button" id="vault-cleanup" onClick={cleanup}>Remove unused</button>
      </form>
      {error && <p class="error" role="alert">{error}</p>}
      {info && <p class="ok" role="status" id="vault-info">{info}</p>}
      {entries === null ? (
        <p class="muted">Loading…</p>
      ) : entries.length === 0 ? (
        <p class="muted empty">{shownQuery ? `Nothing stored for "${shownQuery}".` : "The vault is empty."}</p>
      ) : (
        <table class="list-table">
          <thead>
            <tr>
              <th>Entry</th>
              <th>Provider</th>
              <th>Used</th>
              <th>Desks</th>
              <th><span class="sr-only">Actions</span></th>
            </tr>
          </thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.id} data-vault-id={e.id}>
                <td>
                  <strong>{e.displayName}</strong>
                  <small class="muted block">
                    Added {when(e.createdAt)} · value hidden
                  </small>
                </td>
                <td>{e.provider}</td>
                <td>
                  {e.useCount === 1 ? "once" : `${e.useCount} times`}
                  <small class="muted block">last {when(e.lastUsed)}</small>
                </td>
                <td>{e.usedInDesks.length ? e.usedInDesks.map(deskName).join(", ") : <span class="muted">none</span>}</td>
                <td>
                  <button type="button" class="icon" aria-label={`Delete ${e.displayName}`} onClick={() => remove(e)}>
                    <Icon name="trash" />
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
