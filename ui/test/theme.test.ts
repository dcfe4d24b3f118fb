import { describe, expect, it } from "vitest";
import {
  apply_provider_theme,
  blur_missing,
  lighten,
  lite_mode,
  resolve_provider_theme,
  THEME_VARIABLES,
  theme_presets,
  theme_variables,
  withOpacity,
} from "../src/core/theme";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

describe("resolve_provider_theme", () => {
  it.each([
    ["Ocean", theme_presets.ocean],
    ["  sunset  ", theme_presets.sunset],
    ["MIDNIGHT", theme_presets.midnight],
    ["base64:" + b64('{"accent":"10b981"}'), { accent: "#10b981" }],
    ["BASE64:" + b64('{"accent":"#abc"}').replace(/=+$/, ""), { accent: "#abc" }],
    ["base64:" + Buffer.from('{"bg":"#ffffff"}').toString("base64url"), { bg: "#ffffff" }],
    ['{"preset":"crimson","bg":"#000"}', { ...theme_presets.crimson, bg: "#000" }],
    ['{"preset":"Nope","accent":"#123456"}', { accent: "#123456" }],
    ['{"accent":"red"}', {}],
    [
      '{"accentSecondary":" 0ea5e9 ","background":"#111","bgDark":"#000","backgroundImage":"https://cdn.example/bg.jpg"}',
      { accent2: "#0ea5e9", bg: "#111", bgDeep: "#000", bgImage: "https://cdn.example/bg.jpg" },
    ],
    ['{"image":"javascript:alert(1)"}', {}],
    ['{"image":"https://a.example/x y.png"}', {}],
    ['{"image":"https://a.example/x\\".png"}', {}],
    ['{"accent":"#1234567890"}', {}],
  ])("%s", (text, theme) => {
    expect(resolve_provider_theme(text)).toEqual(theme);
  });

  it.each([[null], [""], ["   "], ["forest"], ["[1,2]"], ['"ocean"'], ["base64:!!!"], ["42"]])(
    "%j gives no theme",
    (text) => {
      expect(resolve_provider_theme(text)).toBeNull();
    },
  );
});

describe("theme colours", () => {
  it("computes opacities and lightened shades exactly", () => {
    expect(withOpacity("#10b981", 0.35)).toBe("rgba(16, 185, 129, 0.35)");
    expect(withOpacity("#abc", 0.14)).toBe("rgba(170, 187, 204, 0.14)");
    expect(lighten("#000", 0.035)).toBe("rgb(9, 9, 9)");
    expect(lighten("#080711", 0.06, 0.85)).toBe("rgba(23, 22, 31, 0.85)");
    expect(withOpacity("#10b981cc", 0.22)).toBe("rgba(16, 185, 129, 0.22)");
  });

  it("sets only the variables of the fields present", () => {
    const v = theme_variables(resolve_provider_theme('{"preset":"crimson","bg":"#000"}')!);
    expect(v["--surface"]).toBe("rgb(9, 9, 9)");
    expect(v["--accent"]).toBe("#ef4444");
    expect(v["--bg-deep"]).toBe("#0a0304");
    expect(Object.keys(v)).toHaveLength(19);
    expect(theme_variables({ accent: "#10b981" })).toEqual({
      "--accent": "#10b981",
      "--accent-glow": "rgba(16, 185, 129, 0.35)",
      "--ambient-1": "rgba(16, 185, 129, 0.22)",
      "--surface-active": "rgba(16, 185, 129, 0.14)",
    });
    expect(theme_variables({ bgImage: "https://a.example/b g" })["--bg-image"]).toBe('url("https://a.example/b%20g")');
  });

  it.each([
    ["an escape already present stays", "https://a.example/a%20b.png", "https://a.example/a%20b.png"],
    ["a lone percent sign is escaped", "https://a.example/100%.png", "https://a.example/100%25.png"],
    ["a backslash cannot stand in url()", "https://a.example/a\\b.png", "https://a.example/a%5Cb.png"],
    ["letters outside ASCII", "https://a.example/фон.png?x=1#y", "https://a.example/%D1%84%D0%BE%D0%BD.png?x=1#y"],
  ])("the background image address: %s", (_, address, want) => {
    expect(theme_variables({ bgImage: address })["--bg-image"]).toBe(`url("${want}")`);
  });

  it("an address that cannot be encoded gives no background image", () => {
    expect(theme_variables({ bgImage: "https://a.example/\ud800.png" })).not.toHaveProperty("--bg-image");
  });

  it("applies a theme and removes every trace of it again", () => {
    const style = new Map<string, string>();
    const attrs = new Map<string, string>();
    const root = {
      setProperty: (n: string, v: string) => void style.set(n, v),
      removeProperty: (n: string) => (style.delete(n), ""),
    };
    const body = {
      setAttribute: (n: string, v: string) => void attrs.set(n, v),
      removeAttribute: (n: string) => void attrs.delete(n),
    };
    apply_provider_theme({ ...theme_presets.ocean, bgImage: "https://a.example/i.png" }, root, body);
    expect(style.size).toBe(20);
    expect([...attrs.keys()].sort()).toEqual(["data-bg-image", "data-themed"]);
    apply_provider_theme({}, root, body);
    expect(style.size).toBe(0);
    expect([...attrs.keys()]).toEqual(["data-themed"]);
    apply_provider_theme(null, root, body);
    expect(attrs.size).toBe(0);
    expect(THEME_VARIABLES).toHaveLength(20);
  });
});

describe("blur_missing", () => {
  it.each([
    ["", false],
    ["?noblur", true],
    ["?lite&noblur", true],
    ["?noblur=0", true],
    ["?lite", false],
    ["?noblurx", false],
  ])("%s -> %s", (search, missing) => {
    expect(blur_missing(search)).toBe(missing);
  });
});

describe("lite_mode", () => {
  const probe = (o: Partial<{ search: string; rm: boolean; mem: number; cores: number; throws: boolean }>) => ({
    search: o.search ?? "",
    reducedMotion: () => {
      if (o.throws) throw new Error("no matchMedia");
      return o.rm ?? false;
    },
    deviceMemory: () => o.mem,
    hardwareConcurrency: () => o.cores,
  });
  it.each([
    [{ mem: 8, cores: 8 }, false],
    [{ search: "?lite", mem: 8, cores: 8 }, true],
    [{ search: "?platform=windows&lite=0", mem: 8, cores: 8 }, true],
    [{ rm: true, mem: 8, cores: 8 }, true],
    [{ mem: 3, cores: 8 }, true],
    [{ mem: 4, cores: 4 }, true],
    [{ mem: 8, cores: 0 }, false],
    [{ mem: 8, cores: 5 }, false],
    [{}, false],
    [{ throws: true, mem: 1 }, false],
  ])("%j -> %s", (o, on) => {
    expect(lite_mode(probe(o))).toBe(on);
  });
});
