// Routing profiles: which sites and addresses go direct, through the proxy or nowhere. A profile arrives as
// JSON or base64 JSON, with capitalised keys (the form other clients share) or camel-case keys, possibly
// behind a "routing/add/" link marker.
import { decode_base64_text } from "./text";
import { isWebAddress } from "./urls";

export interface RoutingProfile {
  globalProxy: boolean;
  domainStrategy: string;
  routeOrder: string;
  directSites: string[];
  directIp: string[];
  proxySites: string[];
  proxyIp: string[];
  blockSites: string[];
  blockIp: string[];
  geoipUrl?: string;
  geositeUrl?: string;
}

export const ROUTING_LISTS = ["directSites", "directIp", "proxySites", "proxyIp", "blockSites", "blockIp"] as const;

const DOMAIN_STRATEGIES = ["AsIs", "IPIfNonMatch", "IPOnDemand"];
const DEFAULT_ORDER = "block-proxy-direct";
const MARKERS = ["routing/add/", "routing/onadd/"];

export function default_routing_profile(): RoutingProfile {
  return {
    globalProxy: true,
    domainStrategy: "IPIfNonMatch",
    routeOrder: DEFAULT_ORDER,
    directSites: [],
    directIp: [],
    proxySites: [],
    proxyIp: [],
    blockSites: [],
    blockIp: [],
  };
}

function read_json(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The text as JSON, else as base64 JSON; undefined when neither reads.
function read_either(text: string): unknown {
  const direct = read_json(text);
  if (direct !== undefined) return direct;
  const decoded = decode_base64_text(text);
  return decoded === "" ? undefined : read_json(decoded);
}

function is_scalar(v: unknown): v is string | number | boolean {
  return typeof v === "string" || typeof v === "number" || typeof v === "boolean";
}

function cut_marker(text: string): string {
  let cut = -1;
  let cutAt = -1;
  for (const m of MARKERS) {
    const at = text.indexOf(m);
    if (at >= 0 && (cut < 0 || at < cutAt)) {
      cutAt = at;
      cut = at + m.length;
    }
  }
  if (cut >= 0) text = text.slice(cut);
  return text.replace(/^\/+/, "").trim();
}

/** The profile held by a text (JSON, base64 JSON, behind a link marker), or null when it holds none. */
export function parse_routing_profile(text: string | null | undefined): RoutingProfile | null {
  if (!text) return null;
  const body = cut_marker(text.trim());

  let value = read_either(body);
  // A browser hands a link over percent-encoded (braces, quotes, blanks): decode it and try again.
  if (value === undefined && body.includes("%")) {
    let decoded: string;
    try {
      decoded = decodeURIComponent(body);
    } catch {
      return null;
    }
    value = read_either(decoded);
  }
  if (value === null || typeof value !== "object") return null;

  const src = value as Record<string, unknown>;
  // Values are read with their type: a text, or a number or boolean written as text. Anything else (an
  // object, a list, null) counts as absent and passes to the next key.
  const pick = (...keys: string[]): string | boolean | number | undefined => {
    for (const k of keys) {
      const v = Object.prototype.hasOwnProperty.call(src, k) ? src[k] : undefined;
      if (is_scalar(v)) return v;
    }
    return undefined;
  };
  // The first value whose text is not empty.
  const firstText = (...keys: string[]): string => {
    for (const k of keys) {
      const v = Object.prototype.hasOwnProperty.call(src, k) ? src[k] : undefined;
      if (is_scalar(v) && String(v) !== "") return String(v);
    }
    return "";
  };
  const list = (...keys: string[]): string[] => {
    let v: unknown;
    for (const k of keys) {
      v = Object.prototype.hasOwnProperty.call(src, k) ? src[k] : undefined;
      if (v !== undefined && v !== null) break;
    }
    if (!Array.isArray(v)) return [];
    return v
      .filter(is_scalar)
      .map((e) => String(e).trim())
      .filter((e) => e !== "");
  };
  const url = (...keys: string[]): string | undefined => {
    const v = pick(...keys);
    if (v === undefined) return undefined;
    const s = String(v).trim();
    return isWebAddress(s) ? s : undefined;
  };

  const gp = pick("GlobalProxy", "globalProxy");
  const strategy = firstText("DomainStrategy", "domainStrategy");
  const profile: RoutingProfile = {
    globalProxy: gp === undefined || gp === true || gp === "true" || gp === "1",
    domainStrategy: DOMAIN_STRATEGIES.includes(strategy) ? strategy : "IPIfNonMatch",
    routeOrder: firstText("RouteOrder", "routeOrder") || DEFAULT_ORDER,
    directSites: list("DirectSites", "directSites"),
    directIp: list("DirectIp", "directIp"),
    proxySites: list("ProxySites", "proxySites"),
    proxyIp: list("ProxyIp", "proxyIp"),
    blockSites: list("BlockSites", "blockSites"),
    blockIp: list("BlockIp", "blockIp"),
  };
  const geoip = url("Geoipurl", "geoipUrl", "GeoipUrl");
  const geosite = url("Geositeurl", "geositeUrl", "GeositeUrl");
  if (geoip !== undefined) profile.geoipUrl = geoip;
  if (geosite !== undefined) profile.geositeUrl = geosite;
  return profile;
}
