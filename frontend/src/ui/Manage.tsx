// The management dialog: the desk's settings, settings, the vault, the desk's MCP servers and its
// saved prompts, one tab each. Escape closes it, and the focus goes back to where it was; edits not
// saved yet are asked about first.
import { useLayoutEffect, useRef } from "preact/hooks";
import { screen, type Screen } from "../manageStore.ts";
import { DeskScreen } from "./DeskSettings.tsx";
import { Icon } from "./Icon.tsx";
import { useModal } from "./modal.ts";
import { EditGuard, useLeave } from "./unsaved.tsx";
import { PromptsScreen } from "./PromptLibrary.tsx";
import { ServersScreen } from "./Servers.tsx";
import { SettingsScreen } from "./Settings.tsx";
import { VaultScreen } from "./Vault.tsx";

const TABS: { id: Screen; label: string }[] = [
  { id: "desk", label: "Desk" },
  { id: "servers", label: "MCP servers" },
  { id: "prompts", label: "Prompts" },
  { id: "vault", label: "Vault" },
  { id: "settings", label: "Settings" },
];

// Closing the dialog, or another tab, first asks about edits that are not saved.
function Dialog({ s }: { s: Screen }) {
  const ref = useRef<HTMLDivElement>(null);
  const leave = useLeave();
  const go = (next: Screen | null) => leave(() => (screen.value = next));
  useModal(ref, () => go(null), `[data-tab=${s}]`);
  // In a narrow window the tabs scroll: the open one stays in view.
  useLayoutEffect(() => ref.current?.querySelector(`[data-tab=${s}]`)?.scrollIntoView?.({ block: "nearest", inline: "nearest" }), [s]);
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && go(null)}>
      <div ref={ref} class="manage" role="dialog" aria-modal="true" aria-label={TABS.find((t) => t.id === s)?.label} tabIndex={-1}>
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
                onClick={() => t.id !== s && go(t.id)}
              >
                {t.label}
              </button>
            ))}
          </nav>
          <button type="button" class="icon" aria-label="Close" id="manage-close" onClick={() => go(null)}>
            <Icon name="close" />
          </button>
        </header>
        <div class="manage-body">
          {s === "desk" && <DeskScreen />}
          {s === "settings" && <SettingsScreen />}
          {s === "vault" && <VaultScreen />}
          {s === "servers" && <ServersScreen />}
          {s === "prompts" && <PromptsScreen />}
        </div>
      </div>
    </div>
  );
}

export function Manage() {
  const s = screen.value;
  if (!s) return null;
  return (
    <EditGuard>
      <Dialog s={s} />
    </EditGuard>
  );
}
