// Opening outside addresses in the system browser through the shell's opener.
import { invoke } from "./bridge";

/** True for an address that parses as http or https. */
export function isOutsideLink(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const scheme = new URL(url.trim()).protocol;
    return scheme === "http:" || scheme === "https:";
  } catch {
    return false;
  }
}

/**
 * Opens an http(s) address in the system browser; anything else is not handed to the shell. A refusal or a
 * failure to open is ignored. Resolves with whether the address was handed over.
 */
export async function openOutsideLink(url: unknown, call: typeof invoke = invoke): Promise<boolean> {
  if (!isOutsideLink(url)) return false;
  try {
    await call("plugin:opener|open_url", { url: url.trim() });
  } catch {
    // the shell refused or could not open it
  }
  return true;
}
