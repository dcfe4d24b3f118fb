// The page's font list names families a machine may not have ("Inter", "Segoe UI"). Some engines look each
// absent family up again for every new size and weight of text they lay out: in WebKitGTK that is most of
// a screen's first draw (each new size costs several times what it costs with the absent names left out).
// Families ahead of the first one the machine has are left out; the text is drawn in the same font.

// Generic families and keywords: always there, so nothing after one of them is left out.
const GENERIC = new Set([
  "serif",
  "sans-serif",
  "monospace",
  "cursive",
  "fantasy",
  "math",
  "emoji",
  "fangsong",
  "system-ui",
  "ui-serif",
  "ui-sans-serif",
  "ui-monospace",
  "ui-rounded",
  "-apple-system",
]);

/** The families of a CSS font-family list, unquoted. */
export function font_families(list: string): string[] {
  const out: string[] = [];
  for (const m of list.matchAll(/\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|([^,]+?))\s*(?:,|$)/g)) {
    const name = m[1] ?? m[2] ?? m[3];
    if (name === undefined) continue;
    const family = m[3] === undefined ? name.replace(/\\(.)/g, "$1") : name.trim();
    if (family !== "") out.push(family);
  }
  return out;
}

/** A family as a CSS font-family list writes it: quoted, unless it is generic. */
export const css_family = (family: string) =>
  GENERIC.has(family.toLowerCase()) ? family : `"${family.replace(/["\\]/g, "\\$&")}"`;

/**
 * The list from its first family that is generic or that the machine has (`has`); null when that is the first
 * family already, or when the machine has none of them (the list is then left as written). Where that family
 * draws in the same font as the list's last family, a generic one (`same`), the list is that last family
 * alone: WebKitGTK looks `system-ui` up at twice the cost of `sans-serif` for every new size and weight.
 */
export function without_absent_families(
  list: string,
  has: (family: string) => boolean,
  same: (family: string, generic: string) => boolean = () => false,
): string | null {
  const families = font_families(list);
  let first = families.findIndex((f) => GENERIC.has(f.toLowerCase()) || has(f));
  const last = families.length - 1;
  if (
    first >= 0 &&
    first < last &&
    GENERIC.has(families[last]!.toLowerCase()) &&
    same(families[first]!, families[last]!)
  )
    first = last;
  if (first <= 0) return null;
  return families.slice(first).map(css_family).join(", ");
}
