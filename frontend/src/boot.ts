import { commands } from "./commands.ts";
import { settleSession, type SessionState } from "./session.ts";

// Start-up of the page: show the loading state, settle the sign-in, show the result (once the code
// of the screen it leads to has loaded), then hand over from the splash window to this one. A
// failed hand-over changes nothing for the page.
export async function boot(render: (state: SessionState | null) => void | Promise<void>): Promise<SessionState> {
  await render(null);
  const state = await settleSession();
  try {
    await render(state);
  } catch {
    /* the hand-over goes ahead */
  }
  try {
    await commands.closeSplashscreen();
  } catch {
    /* ignored */
  }
  return state;
}
