// Opening outside addresses in the system browser through the shell's opener.
import { isOutsideLink } from "../core/urls";
import { invoke } from "./bridge";
import type { Invoke } from "./commands";

/**
 * Opens an http(s) address in the system browser; anything else is not handed to the shell. Resolves with
 * whether the shell's opener took it: false for an address that is not http(s) and for a refusal or a
 * failure to open, so no caller reports an opened page that never opened.
 */
export async function openOutsideLink(url: unknown, call: Invoke = invoke): Promise<boolean> {
  if (!isOutsideLink(url)) return false;
  try {
    await call("plugin:opener|open_url", { url: url.trim() });
    return true;
  } catch {
    return false;
  }
}
