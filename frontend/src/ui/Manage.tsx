// The management dialog: settings, the vault, the desk's MCP servers and its saved prompts, one
// tab each. Escape closes it.
import { useEffect, useRef } from "preact/hooks";
import { screen, type Screen } from "../manageStore.ts";
import { Icon } from "./Icon.tsx";
import { PromptsScreen } from "./PromptLibrary.tsx";
import { ServersScreen } from "./Servers.tsx";
import { SettingsScreen } from "./Settings.tsx";
import { VaultScreen } from "./Vault.tsx";

const TABS: { id: Screen; label: string }[] = [
  { id: "settings", label: "Settings" },
  { id: "vault", label: "Vault" },
  { id: "servers", label: "MCP servers" },
  { id: "prompts", label: "Prompts" },
];

export function Manage() {
  const s = screen.value;
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (s) ref.current?.querySelector<HTMLElement>(`[data-tab=${s}]`)?.focus();
  }, [s !== null]);
  if (!s) return null;
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && (screen.value = null)}>
      <div
        ref={ref}
        class="manage"
        role="dialog"
        aria-modal="true"
        aria-label={TABS.find((t) => t.id === s)?.label}
        onKeyDown={(e) => e.key === "Escape" && (screen.value = null)}
      >
        <header>
          <nav class="tabs" role="tablist">
            {TABS.map((t) => (
              <button
                key={t.id}
                type="button"
                role="tab"
                data-tab={t.id}
                aria-selected={s === t.id}
                class={s === t.id ? "active" : ""}
                onClick={() => (screen.value = t.id)}
              >
                {t.label}
              </button>
            ))}
          </nav>
          <button type="button" class="icon" aria-label="Close" id="manage-close" onClick={() => (screen.value = null)}>
            <Icon name="close" />
          </button>
        </header>
        <div class="manage-body">
          {s === "settings" && <SettingsScreen />}
          {s === "vault" && <VaultScreen />}
          {s === "servers" && <ServersScreen />}
          {s === "prompts" && <PromptsScreen />}
        </div>
      </div>
    </div>
  );
}
