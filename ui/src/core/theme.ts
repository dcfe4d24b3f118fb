// Provider themes: a subscription may carry a theme (a preset name, or JSON colours, possibly as
// "base64:" text) that recolours the page. Resolution and the colour arithmetic are pure; applying them
// to the document takes the root element's style and the body as small interfaces.

export interface ProviderTheme {
  accent?: string;
  accent2?: string;
  bg?: string;
  bgDeep?: string;
  bgImage?: string;
}

type Colours = Required<Pick<ProviderTheme, "accent" | "accent2" | "bg" | "bgDeep">>;

export const theme_presets: Record<string, Colours> = {
  midnight: { accent: "#7c5cff", accent2: "#3ba7ff", bg: "#080711", bgDeep: "#05040a" },
  ocean: { accent: "#3b82f6", accent2: "#06b6d4", bg: "#060b16", bgDeep: "#020610" },
  emerald: { accent: "#10b981", accent2: "#34d399", bg: "#04100c", bgDeep: "#020a08" },
  sunset: { accent: "#fb7185", accent2: "#f59e0b", bg: "#140810", bgDeep: "#0a040a" },
  crimson: { accent: "#ef4444", accent2: "#f97316", bg: "#140607", bgDeep: "#0a0304" },
  mono: { accent: "#a1a1aa", accent2: "#e4e4e7", bg: "#0b0b0d", bgDeep: "#050506" },
};

function preset(name: string): Colours | undefined {
  return Object.prototype.hasOwnProperty.call(theme_presets, name) ? { ...theme_presets[name] } : undefined;
}

function decodeBase64Utf8(text: string): string | null {
  try {
    let b = text.replace(/-/g, "+").replace(/_/g, "/");
    if (b.length % 4 !== 0) b += "=".repeat(4 - (b.length % 4));
    const bin = atob(b);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function colour(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  if (!/^#?[0-9a-fA-F]{3,8}$/.test(t)) return undefined;
  return t.startsWith("#") ? t : `#${t}`;
}

function image(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  if (!/^https?:\/\/[^\s"'`]+$/i.test(t)) return undefined;
  try {
    new URL(t);
  } catch {
    return undefined;
  }
  return t;
}

/**
 * An address made fit to stand in a CSS `url("…")`: what the address already escapes stays as it is (so
 * "a%20b" is not made "a%2520b"); everything else that an address may not hold raw is URI-encoded. Undefined
 * for text that cannot be encoded (a lone surrogate).
 */
function css_url_address(address: string): string | undefined {
  try {
    return address.replace(/%[0-9A-Fa-f]{2}|[^%]+|%/g, (part) =>
      /^%[0-9A-Fa-f]{2}$/.test(part) ? part : encodeURI(part),
    );
  } catch {
    return undefined;
  }
}

/** The active subscription's theme text as a theme, or null for none. */
export function resolve_provider_theme(text: string | null | undefined): ProviderTheme | null {
  if (!text || text.trim() === "") return null;
  let t = text.trim();
  const named = preset(t.toLowerCase());
  if (named) return named;
  if (t.slice(0, 7).toLowerCase() === "base64:") {
    const rest = t.slice(7);
    t = decodeBase64Utf8(rest) ?? rest;
  }
  let obj: unknown;
  try {
    obj = JSON.parse(t);
  } catch {
    return null;
  }
  if (typeof obj !== "object" || obj === null || Array.isArray(obj)) return null;
  const o = obj as Record<string, unknown>;
  const first = (...keys: string[]) => keys.find((k) => o[k] !== undefined && o[k] !== null);
  const pick = <T>(read: (v: unknown) => T | undefined, ...keys: string[]) => {
    const key = first(...keys);
    return key === undefined ? undefined : read(o[key]);
  };
  const found: ProviderTheme = {
    accent: pick(colour, "accent"),
    accent2: pick(colour, "accent2", "accentSecondary"),
    bg: pick(colour, "bg", "background"),
    bgDeep: pick(colour, "bgDeep", "bgDark"),
    bgImage: pick(image, "bgImage", "backgroundImage", "image"),
  };
  for (const k of Object.keys(found) as Array<keyof ProviderTheme>) if (found[k] === undefined) delete found[k];
  const base = typeof o.preset === "string" ? preset(o.preset.toLowerCase()) : undefined;
  return base ? { ...base, ...found } : found;
}

function rgbOf(hex: string): [number, number, number] {
  let d = hex.replace(/^#/, "");
  if (d.length === 3) d = d.replace(/./g, (c) => c + c);
  const n = parseInt(d.slice(0, 6), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** The colour at an opacity: "rgba(R, G, B, a)". */
export function withOpacity(hex: string, opacity: number): string {
  const [r, g, b] = rgbOf(hex);
  return `rgba(${r}, ${g}, ${b}, ${opacity})`;
}

/** The colour lightened towards white by `fraction`: "rgb(R, G, B)", or "rgba(…)" below full opacity. */
export function lighten(hex: string, fraction: number, opacity = 1): string {
  const [r, g, b] = rgbOf(hex).map((c) => Math.round(c + (255 - c) * fraction));
  return opacity === 1 ? `rgb(${r}, ${g}, ${b})` : `rgba(${r}, ${g}, ${b}, ${opacity})`;
}

/** Every variable a provider theme may set on the root element. */
export const THEME_VARIABLES = [
  "--accent",
  "--accent-glow",
  "--ambient-1",
  "--surface-active",
  "--accent-2",
  "--ambient-2",
  "--bg-base",
  "--modal-bg",
  "--bg-elevated",
  "--surface",
  "--surface-hover",
  "--card-border",
  "--card-border-hover",
  "--input-bg",
  "--switch-track",
  "--divider",
  "--ring",
  "--logo-bg",
  "--bg-deep",
  "--bg-image",
] as const;

/** The variables a theme sets, with their values. */
export function theme_variables(theme: ProviderTheme): Record<string, string> {
  const v: Record<string, string> = {};
  if (theme.accent) {
    v["--accent"] = theme.accent;
    v["--accent-glow"] = withOpacity(theme.accent, 0.35);
    v["--ambient-1"] = withOpacity(theme.accent, 0.22);
    v["--surface-active"] = withOpacity(theme.accent, 0.14);
  }
  if (theme.accent2) {
    v["--accent-2"] = theme.accent2;
    v["--ambient-2"] = withOpacity(theme.accent2, 0.16);
  }
  if (theme.bg) {
    const bg = theme.bg;
    v["--bg-base"] = bg;
    v["--modal-bg"] = lighten(bg, 0.06, 0.85);
    v["--bg-elevated"] = lighten(bg, 0.09);
    v["--surface"] = lighten(bg, 0.035);
    v["--surface-hover"] = lighten(bg, 0.06);
    v["--card-border"] = lighten(bg, 0.11);
    v["--card-border-hover"] = lighten(bg, 0.16);
    v["--input-bg"] = lighten(bg, 0.05);
    v["--switch-track"] = lighten(bg, 0.08);
    v["--divider"] = lighten(bg, 0.13);
    v["--ring"] = lighten(bg, 0.16);
    v["--logo-bg"] = lighten(bg, 0.02);
  }
  if (theme.bgDeep) v["--bg-deep"] = theme.bgDeep;
  const bgUrl = theme.bgImage ? css_url_address(theme.bgImage) : undefined;
  if (bgUrl) v["--bg-image"] = `url("${bgUrl}")`;
  return v;
}

export interface StyleTarget {
  setProperty(name: string, value: string): void;
  removeProperty(name: string): string;
}
export interface AttributeTarget {
  setAttribute(name: string, value: string): void;
  removeAttribute(name: string): void;
}

/** Puts a theme on the document, or takes every trace of one off. */
export function apply_provider_theme(theme: ProviderTheme | null, rootStyle: StyleTarget, body: AttributeTarget): void {
  for (const name of THEME_VARIABLES) rootStyle.removeProperty(name);
  if (!theme) {
    body.removeAttribute("data-themed");
    body.removeAttribute("data-bg-image");
    return;
  }
  body.setAttribute("data-themed", "");
  for (const [name, value] of Object.entries(theme_variables(theme))) rootStyle.setProperty(name, value);
  if (theme.bgImage) body.setAttribute("data-bg-image", "");
  else body.removeAttribute("data-bg-image");
}

export interface LiteProbe {
  search: string;
  reducedMotion(): boolean;
  deviceMemory(): number | undefined;
  hardwareConcurrency(): number | undefined;
}

/** Reduced-effects mode, decided once at load; a check that cannot run leaves it off. */
export function lite_mode(probe: LiteProbe): boolean {
  try {
    if (new URLSearchParams(probe.search).has("lite")) return true;
    if (probe.reducedMotion()) return true;
    const mem = probe.deviceMemory();
    if (typeof mem === "number" && mem <= 3) return true;
    const cores = probe.hardwareConcurrency();
    return typeof cores === "number" && cores >= 1 && cores <= 4;
  } catch {
    return false;
  }
}

/** The shell says through the query parameter "noblur" that its web view draws no backdrop blur: the glass
 * panels over content are then drawn opaque, or what lies under them shows through sharp. */
export function blur_missing(search: string): boolean {
  return new URLSearchParams(search).has("noblur");
}

export function browserLiteProbe(): LiteProbe {
  const nav = navigator as Navigator & { deviceMemory?: number };
  return {
    search: location.search,
    reducedMotion: () => matchMedia("(prefers-reduced-motion: reduce)").matches,
    deviceMemory: () => nav.deviceMemory,
    hardwareConcurrency: () => nav.hardwareConcurrency,
  };
}
