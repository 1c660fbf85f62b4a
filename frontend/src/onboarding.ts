// The onboarding steps and where a user starts from the stored status.
import { commands, type OnboardingStatus, type Provider } from "./commands.ts";
import { explain, type Explained } from "./errors.ts";
import { checkKeyFormat } from "./keys.ts";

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

const plain = (summary: string): Explained => ({ summary, details: null });

// The API key step: check the key's form, then with the provider, store it, give the user the
// Help Desk and finish. When the Help Desk cannot be made the key counts as unverified and is
// cleared again.
export async function saveApiKey(provider: Provider, key: string): Promise<Explained | null> {
  const trimmed = key.trim();
  const wrong = checkKeyFormat(provider, trimmed);
  if (wrong) return plain(wrong);
  try {
    await commands.validateKey(provider, trimmed);
  } catch (e) {
    return explain(e, "Checking API keys");
  }
  try {
    await commands.setKey(provider, trimmed);
  } catch (e) {
    return explain(e, "Storing API keys");
  }
  try {
    await commands.createHelpDesk();
  } catch {
    await commands.clearKey(provider).catch(() => null);
    return plain("The API key could not be verified. Please try again.");
  }
  try {
    await commands.completeOnboarding();
  } catch (e) {
    return explain(e, "Finishing the set-up");
  }
  return null;
}

// Leaving the API key for later: the user still gets the Help Desk and the main view.
export async function skipApiKey(): Promise<Explained | null> {
  await commands.createHelpDesk().catch(() => null);
  try {
    await commands.completeOnboarding();
  } catch (e) {
    return explain(e, "Finishing the set-up");
  }
  return null;
}
