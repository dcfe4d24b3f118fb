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
 * Opens an http(s) address in the system browser; anything else is not handed to the shell. Resolves with
 * whether the shell's opener took it: false for an address that is not http(s) and for a refusal or a
 * failure to open, so no caller reports an opened page that never opened.
 */
export async function openOutsideLink(url: unknown, call: typeof invoke = invoke): Promise<boolean> {
  if (!isOutsideLink(url)) return false;
  try {
    await call("plugin:opener|open_url", { url: url.trim() });
    return true;
  } catch {
    return false;
  }
}
