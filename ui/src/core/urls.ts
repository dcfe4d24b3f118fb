// The tests an outside address passes before the page uses it: a picture or video loads only from a web
// address, a link opens only when it parses as http(s), a payment page only over https.

/** Text that starts with http:// or https:// (any letter case, after blanks). */
export function isWebAddress(url: unknown): url is string {
  return typeof url === "string" && /^https?:\/\//i.test(url.trim());
}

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

/** True for an address that parses as https. Payment pages open only over it. */
export function is_https_address(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}
