import { commands, type OnboardingStatus, type User } from "./commands.ts";
import { withTimeout } from "./native.ts";

export type { OnboardingStatus, User };

export interface SessionState {
  initialized: boolean;
  loading: boolean;
  user: User | null;
  onboarding: OnboardingStatus | null;
}

export const RESTORE_TIMEOUT_MS = 10_000;

// Restores the sign-in of an earlier run (giving up after 10 seconds) and, when somebody is signed
// in, asks where that user stands in onboarding. Failures leave the page signed out; a failed
// onboarding query counts as complete onboarding.
export async function settleSession(): Promise<SessionState> {
  let user: User | null = null;
  try {
    user = (await withTimeout(commands.restoreSession(), RESTORE_TIMEOUT_MS)) ?? null;
  } catch {
    user = null;
  }
  let onboarding: OnboardingStatus | null = null;
  if (user) {
    try {
      const answer = await commands.checkOnboarding();
      onboarding = readOnboarding(answer);
    } catch {
      onboarding = "onboardingComplete";
    }
  }
  return { initialized: true, loading: false, user, onboarding };
}

function readOnboarding(answer: unknown): OnboardingStatus {
  const known: OnboardingStatus[] = ["needsFullOnboarding", "needsApiKeys", "needsFirstDesk", "onboardingComplete"];
  if (typeof answer === "string" && (known as string[]).includes(answer)) return answer as OnboardingStatus;
  if (answer && typeof answer === "object") {
    for (const value of Object.values(answer as Record<string, unknown>))
      if (typeof value === "string" && (known as string[]).includes(value)) return value as OnboardingStatus;
  }
  return "onboardingComplete";
}
