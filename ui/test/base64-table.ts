// The base64 readers over generated texts (padding written, missing or wrong, unused bits set, white space,
// URL-safe letters): the strict one against the canonical encodings, the forgiving one against atob. Run in
// Node (Vitest) and, bundled, in Chromium, whose own base64 reader both use where the platform has it.
import { base64_decode_strict, forgiving_base64_decode } from "../src/core/text";

const ABC = "ABQgwe3019+/-_= \n\t\f\r\vé";
const CANONICAL = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/][AQgw]==|[A-Za-z0-9+/]{2}[AEIMQUYcgkosw048]=)?$/;

function* texts(count: number): Generator<string> {
  // A 32-bit generator's high bits (exact integer steps, so it does not fall into a short cycle).
  let x = 17;
  const pick = () => ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16) % ABC.length;
  for (let k = 0; k < count; k++) yield Array.from({ length: pick() % 11 }, () => ABC[pick()]).join("");
}

/** One line per generated text the strict reader reads otherwise than the canonical rule; empty when none. */
export function strict_base64_mismatches(count: number): string[] {
  const out: string[] = [];
  for (const text of texts(count)) {
    let s = text.replace(/-/g, "+").replace(/_/g, "/");
    while (s.length % 4 !== 0) s += "=";
    const want = CANONICAL.test(s) ? atob(s) : null;
    const bytes = base64_decode_strict(text);
    const got = bytes && String.fromCharCode(...bytes);
    if (got !== want) out.push(`${JSON.stringify(text)}: ${JSON.stringify(got)} != ${JSON.stringify(want)}`);
  }
  return out;
}

/** One line per generated text the forgiving reader reads otherwise than atob; empty when none. */
export function forgiving_base64_mismatches(count: number): string[] {
  const out: string[] = [];
  for (const text of texts(count)) {
    let want: string | null;
    try {
      want = atob(text.replace(/-/g, "+").replace(/_/g, "/"));
    } catch {
      want = null;
    }
    const bytes = forgiving_base64_decode(text);
    const got = bytes && String.fromCharCode(...bytes);
    if (got !== want) out.push(`${JSON.stringify(text)}: ${JSON.stringify(got)} != ${JSON.stringify(want)}`);
  }
  return out;
}
