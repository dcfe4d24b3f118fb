// Opening outside addresses in the system browser through the shell's opener.
import { isOutsideLink } from "../core/urls";
import { invoke } from "./bridge";
import type { Invoke } from "./commands";

/**
 * Opens an http(s) address in the system browser; anything else is not handed to the shell. A refusal or a
 * failure to open is ignored. Resolves with whether the address was handed over.
 */
export async function openOutsideLink(url: unknown, call: Invoke = invoke): Promise<boolean> {
  if (!isOutsideLink(url)) return false;
  try {
    await call("plugin:opener|open_url", { url: url.trim() });
  } catch {
    // the shell refused or could not open it
  }
  return true;
}
