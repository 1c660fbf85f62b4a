// The vault screen: stored secrets listed (never their values), searched by provider, with their
// use and the desks that use them; deleting one, and clearing out the entries nothing uses.
import { useEffect, useState } from "preact/hooks";
import { commands, type VaultEntry } from "../commands.ts";
import { explain, type Explained } from "../errors.ts";
import { useText, when } from "../manage/vault.ts";
import { desks } from "../store.ts";
import { ErrorText } from "./ErrorText.tsx";
import { Icon } from "./Icon.tsx";
import { Name } from "./Name.tsx";

export function VaultScreen() {
  const [entries, setEntries] = useState<VaultEntry[] | null>(null);
  const [query, setQuery] = useState("");
  const [shownQuery, setShownQuery] = useState("");
  // A list that could not be read stands in for the list; a failed action stands above the list,
  // which stays as it was.
  const [listError, setListError] = useState<Explained | null>(null);
  const [error, setError] = useState<Explained | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const load = async (provider: string) => {
    setListError(null);
    try {
      const list = provider ? await commands.vaultSearch(provider) : await commands.vaultList();
      setEntries(list);
      setShownQuery(provider);
    } catch (e) {
      setEntries([]);
      setListError(explain(e, "The vault"));
    }
  };
  useEffect(() => void load(""), []);
  const deskName = (id: string) => desks.value.find((d) => d.id === id)?.name ?? id;
  const remove = async (entry: VaultEntry) => {
    const used = entry.usedInDesks.length ? ` It is used in ${entry.usedInDesks.length} desk(s).` : "";
    if (!confirm(`Delete "${entry.displayName}" from the vault?${used}`)) return;
    setError(null);
    try {
      await commands.vaultDelete(entry.id);
      setInfo(`Deleted "${entry.displayName}".`);
      await load(shownQuery);
    } catch (e) {
      setError(explain(e, "Deleting vault entries"));
    }
  };
  const cleanup = async () => {
    setError(null);
    try {
      const n = await commands.vaultCleanup();
      setInfo(n === 1 ? "Removed 1 unused entry." : `Removed ${n} unused entries.`);
      await load(shownQuery);
    } catch (e) {
      setError(explain(e, "Cleaning up the vault"));
    }
  };
  return (
    <div class="screen vault">
      <form
        class="row"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          setInfo(null);
          setError(null);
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
      <ErrorText error={error} />
      <ErrorText error={listError} />
      {info && <p class="ok" role="status" id="vault-info">{info}</p>}
      {listError ? null : entries === null ? (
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
                  <strong><Name text={e.displayName} /></strong>
                  <small class="muted block">
                    Added {when(e.createdAt)} · value hidden
                  </small>
                </td>
                <td><Name text={e.provider} /></td>
                <td>
                  {useText(e.useCount)}
                  <small class="muted block">last {when(e.lastUsed)}</small>
                </td>
                <td>{e.usedInDesks.length ? <Name text={e.usedInDesks.map(deskName).join(", ")} /> : <span class="muted">none</span>}</td>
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
