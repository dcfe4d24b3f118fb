import { describe, expect, it } from "vitest";
import { font_families, without_absent_families } from "../src/core/fonts";

const PAGE = `Inter, "Segoe UI", system-ui, -apple-system, sans-serif`;

describe("font list", () => {
  it.each([
    ["neither named family", [], `system-ui, -apple-system, sans-serif`],
    ["only the second", ["Segoe UI"], `"Segoe UI", system-ui, -apple-system, sans-serif`],
    ["the first", ["Inter", "Segoe UI"], null],
  ] as Array<[string, string[], string | null]>)("the page's list on a machine with %s", (_name, present, want) => {
    expect(without_absent_families(PAGE, (f) => present.includes(f))).toBe(want);
  });

  it.each([
    ["system-ui draws as sans-serif", [], "system-ui", "sans-serif"],
    ["a present family draws as sans-serif", ["Segoe UI"], "Segoe UI", "sans-serif"],
    ["system-ui draws otherwise", [], "", `system-ui, -apple-system, sans-serif`],
  ] as Array<[string, string[], string, string | null]>)("%s", (_name, present, alike, want) => {
    const same = (f: string, g: string) => f === alike && g === "sans-serif";
    expect(without_absent_families(PAGE, (f) => present.includes(f), same)).toBe(want);
  });

  it.each([
    [`"JetBrains Mono", ui-monospace, monospace`, [], "ui-monospace, monospace"],
    [`'A, B' , "C \\"D\\"", Serif`, [], "Serif"],
    [`'A, B' , "C \\"D\\"", Serif`, [`C "D"`], `"C \\"D\\"", Serif`],
    // Nothing the machine has and nothing generic: left as written.
    [`Inter, "Segoe UI"`, [], null],
  ] as Array<[string, string[], string | null]>)("%s", (list, present, want) => {
    expect(without_absent_families(list, (f) => present.includes(f))).toBe(want);
  });

  it("reads quoted names with commas and escapes", () => {
    expect(font_families(`'A, B' , "C \\"D\\"", Serif,x y`)).toEqual(["A, B", `C "D"`, "Serif", "x y"]);
  });
});
