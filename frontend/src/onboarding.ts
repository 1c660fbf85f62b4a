// The onboarding steps and where a user starts from the stored status.
import { api, type Provider } from "./api.ts";
import { describeError, errorText } from "./native.ts";
import type { OnboardingStatus } from "./session.ts";

export type Step = "signin" | "name" | "tutorial" | "apikey" | "done";
export const STEPS: Step[] = ["signin", "name", "tutorial", "apikey", "done"];

export function firstStep(signedIn: boolean, status: OnboardingStatus | null): Step {
  if (!signedIn) return "signin";
  switch (status) {
    case "needsFullOnboarding":
      return "name";
    case "needsApiKeys":
      return "tutorial";
    case "needsFirstDesk":
      return "apikey";
    default:
      return "done";
  }
}

export const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

// The sign-in form's own checks, before any command runs.
export function checkSignIn(email: string, password: string): string | null {
  if (!EMAIL.test(email.trim())) return "Please enter a valid email";
  if (!password) return "Password is required";
  return null;
}

export function checkLocalUser(name: string, email: string): string | null {
  if (!name.trim()) return "Please enter your name";
  if (!EMAIL.test(email.trim())) return "Please enter a valid email";
  return null;
}

export const KEY_PREFIX: Record<Provider, string> = { anthropic: "sk-ant-", gemini: "AI", openai: "sk-" };
export const PROVIDER_NAME: Record<Provider, string> = {
  anthropic: "Anthropic",
  gemini: "Google Gemini",
  openai: "OpenAI",
};

// The API key step: check the key with the provider, store it, give the user the Help Desk and
// finish. When the Help Desk cannot be made the key counts as unverified and is cleared again.
export async function saveApiKey(provider: Provider, key: string): Promise<string | null> {
  const trimmed = key.trim();
  if (!trimmed) return "Please enter an API key";
  try {
    await api.validateKey(provider, trimmed);
  } catch (e) {
    return describeError(e, "Checking API keys");
  }
  try {
    await api.setKey(provider, trimmed);
  } catch (e) {
    return describeError(e, "Storing API keys");
  }
  try {
    await api.createHelpDesk();
  } catch {
    await api.clearKey(provider).catch(() => null);
    return "The API key could not be verified. Please try again.";
  }
  try {
    await api.completeOnboarding();
  } catch (e) {
    return errorText(e);
  }
  return null;
}

// Leaving the API key for later: the user still gets the Help Desk and the main view.
export async function skipApiKey(): Promise<string | null> {
  await api.createHelpDesk().catch(() => null);
  try {
    await api.completeOnboarding();
  } catch (e) {
    return errorText(e);
  }
  return null;
}
