// A server name that begins with a flag emoji (two regional-indicator symbols) is drawn with the flag image
// of those two letters.

const RI_A = 0x1f1e6;
const RI_Z = 0x1f1ff;

/** The lower-case two-letter code of a leading flag emoji, or null. */
export function leadingFlagCode(name: string): string | null {
  const cps = Array.from(name.trimStart()).slice(0, 2).map((c) => c.codePointAt(0) ?? 0);
  if (cps.length < 2 || !cps.every((cp) => cp >= RI_A && cp <= RI_Z)) return null;
  return cps.map((cp) => String.fromCharCode(0x61 + cp - RI_A)).join("");
}

export function flagUrl(code: string): string {
  return `/flags/${code}.svg`;
}
