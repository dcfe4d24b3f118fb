// A server name may begin with a flag emoji (two regional-indicator symbols) and a separator; the row then
// shows the flag image of those two letters and the rest of the name as its label.

const RI_A = 0x1f1e6;
const RI_Z = 0x1f1ff;

export interface FlagPrefix {
  /** The two regional-indicator symbols, or null. */
  flag: string | null;
  /** Their letters A to Z, or null. */
  code: string | null;
  label: string;
}

// What may stand between the flag and the label.
function isSeparator(ch: string): boolean {
  return (
    ch === "\uFE0F" ||
    ch === "\u200D" ||
    ch === "|" ||
    ch === "\u00B7" ||
    ch === "\u2014" ||
    ch === "-" ||
    /\s/u.test(ch)
  );
}

export function parse_flag_prefix(name: string): FlagPrefix {
  const chars = Array.from(name.trimStart());
  const cps = chars.slice(0, 2).map((c) => c.codePointAt(0) ?? 0);
  if (cps.length < 2 || !cps.every((cp) => cp >= RI_A && cp <= RI_Z)) return { flag: null, code: null, label: name };
  let i = 2;
  while (i < chars.length && isSeparator(chars[i])) i++;
  const rest = chars.slice(i).join("").trim();
  return {
    flag: chars[0] + chars[1],
    code: cps.map((cp) => String.fromCharCode(0x41 + cp - RI_A)).join(""),
    label: rest === "" ? name : rest,
  };
}

/** The embedded flag image of a two-letter code. */
export function flagUrl(code: string): string {
  return `/flags/${code.toLowerCase()}.svg`;
}
