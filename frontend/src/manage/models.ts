// What the model choice does. A conversation is answered by the provider of the chosen model, and
// each provider answers conversations with one model of its own, whichever of its models is
// chosen; the magic actions take the first provider that has a key and a model suited to each.
import type { LLMModel, ModelInfo, Provider } from "../commands.ts";
import { PROVIDER_NAME, PROVIDERS } from "../keys.ts";

// The model each provider answers conversations with.
export const CONVERSATION_MODEL: Record<Provider, string> = {
  anthropic: "claude-sonnet-4-20250514",
  gemini: "gemini-2.5-flash",
  openai: "gpt-4.1-mini",
};

function displayName(models: ModelInfo[], provider: Provider, id: string): string {
  return models.find((m) => m.provider === provider && m.modelId === id)?.displayName ?? id;
}

// The model that answers conversations while `active` is chosen.
export function answeringModel(models: ModelInfo[], active: LLMModel): string {
  return displayName(models, active.provider, CONVERSATION_MODEL[active.provider]);
}

// The provider of the magic actions: the first one, in the fixed order, that has a key.
export function magicProvider(keys: Partial<Record<Provider, boolean>>): Provider | null {
  return PROVIDERS.find((p) => keys[p]) ?? null;
}

// The lines under the model choice: which model answers conversations, and what the magic actions use.
export function modelChoiceWords(
  models: ModelInfo[],
  active: LLMModel,
  keys: Partial<Record<Provider, boolean>>,
): { answers: string; magic: string } {
  const answering = answeringModel(models, active);
  const chosen = displayName(models, active.provider, active.model);
  const all = PROVIDERS.map((p) => displayName(models, p, CONVERSATION_MODEL[p])).join(", ");
  const answers =
    `Conversations are answered by ${answering} (${PROVIDER_NAME[active.provider]}). ` +
    (chosen === answering
      ? "The choice decides the provider: "
      : `Choosing ${chosen} decides the provider only: `) +
    `each provider answers conversations with a model of its own (${all}).`;
  const magic = magicProvider(keys);
  return {
    answers,
    magic: magic
      ? `Magic actions (titles, the desk fill-in, prompts made from a conversation, problem reports) use ${PROVIDER_NAME[magic]}, ` +
        "the first provider with a key, with a model suited to each action."
      : "Magic actions need an API key of any provider.",
  };
}
