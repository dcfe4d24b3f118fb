// Routing profile texts and what they read as, shared by the Node and the Chromium runs (the platform's
// atob and TextDecoder decide the base64 forms).
import { default_routing_profile, type RoutingProfile } from "../src/core/routing";

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
export const prof = (p: Partial<RoutingProfile> = {}): RoutingProfile => ({ ...default_routing_profile(), ...p });

export const CAMEL = {
  globalProxy: false,
  domainStrategy: "IPOnDemand",
  routeOrder: "direct-proxy-block",
  directSites: ["geosite:ru", "яндекс.рф"],
  directIp: ["geoip:ru"],
  proxySites: ["example.com"],
  proxyIp: ["1.1.1.1/32"],
  blockSites: ["ads.example"],
  blockIp: ["10.9.9.9"],
  geoipUrl: "https://geo.example/geoip.dat",
  geositeUrl: "https://geo.example/geosite.dat",
};
const CAPITAL = {
  GlobalProxy: "false",
  DomainStrategy: "IPOnDemand",
  RouteOrder: "direct-proxy-block",
  DirectSites: ["geosite:ru", " яндекс.рф "],
  DirectIp: ["geoip:ru"],
  ProxySites: ["example.com"],
  ProxyIp: ["1.1.1.1/32"],
  BlockSites: ["ads.example", ""],
  BlockIp: ["10.9.9.9"],
  Geoipurl: " https://geo.example/geoip.dat",
  Geositeurl: "https://geo.example/geosite.dat",
};
export const EXPECTED = prof(CAMEL);

const json = JSON.stringify(CAMEL);

/** Texts that hold EXPECTED. */
export const PROFILE_TEXTS: Array<[string, string]> = [
  ["camel-case JSON", json],
  ["capitalised base64 behind another client's marker", `other-client://routing/add/${b64(JSON.stringify(CAPITAL))}`],
  [
    "URL-safe base64 without padding",
    b64(JSON.stringify(CAPITAL)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, ""),
  ],
  ["JSON behind onadd with extra slashes", `quorvatide://routing/onadd///${json}`],
  ["blanks around the text and after the slashes", `  routing/add///  ${json}  `],
  ["leading slashes without a marker", `//${json}`],
  ["percent-encoded JSON from a browser", `quorvatide://routing/add/${encodeURIComponent(json)}`],
  ["percent-encoded base64", `quorvatide://routing/add/${encodeURIComponent(b64(json))}`],
];

/** Texts that hold no profile. */
export const NO_PROFILE_TEXTS: Array<[string, string | null | undefined]> = [
  ["absent", undefined],
  ["null", null],
  ["empty", ""],
  ["blanks", "   "],
  ["a marker and nothing after it", "quorvatide://routing/add/"],
  ["a JSON number", "42"],
  ["a JSON text", '"text"'],
  ["JSON null", "null"],
  ["base64 of a JSON number", b64("12345")],
  ["not JSON and not base64", "not a profile"],
  ["the marker in capitals", `ROUTING/ADD/${JSON.stringify(CAMEL)}`],
  ["a bad percent escape", `routing/add/%7B%zz%7D`],
  ["percent-decoded text that is still no JSON", "routing/add/%7Bnope"],
];
