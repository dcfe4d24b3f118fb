// The strict base64 reader against the canonical encodings over generated texts: padding written, missing or
// wrong, unused bits set, white space, URL-safe letters. Runs in Node (Vitest) and, bundled, in Chromium,
// whose own base64 reader the strict one uses where the platform has it.
import { base64_decode_strict } from "../src/core/text";

const ABC = "ABQgwe3019+/-_= \n";
const CANONICAL = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/][AQgw]==|[A-Za-z0-9+/]{2}[AEIMQUYcgkosw048]=)?$/;

/** One line per generated text the strict reader reads otherwise than the canonical rule; empty when none. */
export function strict_base64_mismatches(count: number): string[] {
  const out: string[] = [];
  // A 32-bit generator's high bits (exact integer steps, so it does not fall into a short cycle).
  let x = 17;
  const pick = () => ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16) % ABC.length;
  for (let k = 0; k < count; k++) {
    const text = Array.from({ length: pick() % 11 }, () => ABC[pick()]).join("");
    let s = text.replace(/-/g, "+").replace(/_/g, "/");
    while (s.length % 4 !== 0) s += "=";
    const want = CANONICAL.test(s) ? atob(s) : null;
    const bytes = base64_decode_strict(text);
    const got = bytes && String.fromCharCode(...bytes);
    if (got !== want) out.push(`${JSON.stringify(text)}: ${JSON.stringify(got)} != ${JSON.stringify(want)}`);
  }
  return out;
}
