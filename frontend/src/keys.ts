// Provider API keys as the page handles them: the providers, their key formats checked before any
// network call, and secrets shown masked.
import type { Provider } from "./commands.ts";

export const PROVIDERS: Provider[] = ["anthropic", "gemini", "openai"];

export const PROVIDER_NAME: Record<Provider, string> = {
  anthropic: "Anthropic",
  gemini: "Google Gemini",
  openai: "OpenAI",
};

// The fixed start of each provider's keys, and the shortest key the program stores.
export const KEY_PREFIX: Record<Provider, string> = { anthropic: "sk-ant-", gemini: "AIza", openai: "sk-" };
export const MIN_KEY_LENGTH = 20;

// What is wrong with a key's form, checked before it is sent anywhere; null when it may be tried.
export function checkKeyFormat(provider: Provider, key: string): string | null {
  if (!key) return "Please enter an API key";
  if (!key.startsWith(KEY_PREFIX[provider]))
    return `${PROVIDER_NAME[provider]} keys start with "${KEY_PREFIX[provider]}". Please check the key.`;
  if (key.length < MIN_KEY_LENGTH)
    return `This key is too short: ${PROVIDER_NAME[provider]} keys have at least ${MIN_KEY_LENGTH} characters.`;
  return null;
}

// A secret as the screens show it: never more than its last four characters, and nothing of a
// short one.
export function maskSecret(secret: string): string {
  if (!secret) return "";
  if (secret.length <= 8) return "•".repeat(8);
  return `${"•".repeat(8)}${secret.slice(-4)}`;
}
