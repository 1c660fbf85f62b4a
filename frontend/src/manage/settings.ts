// The rules of the settings screen that are not the API keys' (see keys.ts): what an update's
// failures mean to the user.
import { explain, isMissingCommand, type Explained } from "../errors.ts";
import { errorText } from "../native.ts";

const UPDATE_WORDS: [RegExp, string][] = [
  [/signature|signed comment|public key/i, "The update could not be verified as genuine, so it was not installed."],
  [/manifest/i, "The update service answered with something the program cannot read."],
  [/^refusing to install version/i, "This update is not newer than the version you have."],
  [/^update package is version/i, "The update package does not match the version offered, so it was not installed."],
  [/^refusing to (check|download)/i, "Updates are only taken from a secure (https) address."],
  [/^update check failed/i, "The update service could not be reached."],
  [/^update download failed|cannot read the downloaded update/i, "The update could not be downloaded."],
  [/^cannot (write|install) the update/i, "The update could not be installed on this computer."],
];

export function explainUpdateError(e: unknown, feature: string): Explained {
  if (isMissingCommand(e)) return explain(e, feature);
  const text = errorText(e);
  for (const [pattern, words] of UPDATE_WORDS) if (pattern.test(text)) return { summary: words, details: text };
  return explain(e, feature);
}
