// Readers of single servers: a share link or a provider's complete xray configuration becomes a Node.
// They never fail: an unreadable link becomes an "Unsupported Link" node of type "unknown", an unreadable
// configuration gives no node. The native engine reads the same links again when it builds a core
// configuration, so every reading here keeps to the engine's (tests/fixtures/share_links.json holds both
// to the same rows).
import type { JsonObject, Node, TavrinParams } from "./subscription";

const SCHEME_TEST = /^(?:vless|vmess|trojan|ss|hysteria2|hy2|tavrinoxel):\/\//i;

/** True when the text starts with one of the share-link schemes (any letter case) and "://". */
export function is_share_link(text: string): boolean {
  return SCHEME_TEST.test(text);
}

export function is_object(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function non_empty_text(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

/** The whole number at the start of a text (leading white space and a sign allowed), else NaN. */
export function leading_int(v: unknown): number {
  return parseInt(String(v), 10);
}

// ---------------------------------------------------------------------------------------------------------
// Text helpers shared with the other readers of the page.

const ENCODER = new TextEncoder();

function hex_value(c: number): number {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  const l = c | 0x20;
  return l >= 0x61 && l <= 0x66 ? l - 0x61 + 10 : -1;
}

/**
 * Bytes read as UTF-8 the way the Encoding Standard's decoder does: each maximal invalid subpart becomes
 * one U+FFFD, a byte order mark is kept. Written out because it runs once per server name.
 */
export function utf8_decode_lossy(bytes: ArrayLike<number>, length = bytes.length): string {
  return utf8_decode(bytes, length, false)!;
}

/** Bytes read as UTF-8; null at the first invalid sequence. */
export function utf8_decode_strict(bytes: ArrayLike<number>, length = bytes.length): string | null {
  return utf8_decode(bytes, length, true);
}

function utf8_decode(bytes: ArrayLike<number>, length: number, fatal: boolean): string | null {
  const out: number[] = [];
  let cp = 0;
  let needed = 0;
  let seen = 0;
  let lower = 0x80;
  let upper = 0xbf;
  for (let i = 0; i < length; i++) {
    const b = bytes[i]!;
    if (needed === 0) {
      if (b <= 0x7f) out.push(b);
      else if (b >= 0xc2 && b <= 0xdf) {
        needed = 1;
        cp = b & 0x1f;
      } else if (b >= 0xe0 && b <= 0xef) {
        if (b === 0xe0) lower = 0xa0;
        if (b === 0xed) upper = 0x9f;
        needed = 2;
        cp = b & 0x0f;
      } else if (b >= 0xf0 && b <= 0xf4) {
        if (b === 0xf0) lower = 0x90;
        if (b === 0xf4) upper = 0x8f;
        needed = 3;
        cp = b & 0x07;
      } else if (fatal) return null;
      else out.push(0xfffd);
      continue;
    }
    if (b < lower || b > upper) {
      if (fatal) return null;
      cp = needed = seen = 0;
      lower = 0x80;
      upper = 0xbf;
      out.push(0xfffd);
      i--; // the byte starts afresh
      continue;
    }
    lower = 0x80;
    upper = 0xbf;
    cp = (cp << 6) | (b & 0x3f);
    if (++seen === needed) {
      out.push(cp);
      cp = needed = seen = 0;
    }
  }
  if (needed !== 0) {
    if (fatal) return null;
    out.push(0xfffd);
  }
  let text = "";
  for (let i = 0; i < out.length; i += 0x2000) text += String.fromCodePoint(...out.slice(i, i + 0x2000));
  return text;
}

/**
 * Percent-decodes a text and reads the bytes as UTF-8, as the engine does: a "%" without two hex digits
 * stays as it is, invalid bytes become U+FFFD, a byte order mark is kept. Never fails.
 */
export function percent_decode_text(s: string): string {
  if (!s.includes("%")) return s;
  // A URL's parts are ASCII; anything else is taken as its UTF-8 bytes.
  const src: ArrayLike<number> = /^[\x00-\x7f]*$/.test(s) ? { length: s.length } : ENCODER.encode(s);
  const ascii = !(src instanceof Uint8Array);
  const at = (i: number) => (ascii ? s.charCodeAt(i) : (src as Uint8Array)[i]!);
  const out = new Array<number>(src.length);
  let j = 0;
  for (let i = 0; i < src.length; i++) {
    const b = at(i);
    const hi = b === 0x25 && i + 2 < src.length ? hex_value(at(i + 1)) : -1;
    const lo = hi >= 0 ? hex_value(at(i + 2)) : -1;
    if (lo >= 0) {
      out[j++] = hi * 16 + lo;
      i += 2;
    } else {
      out[j++] = b;
    }
  }
  return utf8_decode_lossy(out, j);
}

/**
 * Reads the part of a link after its "scheme://" as an http URL (the way every URL-shaped share link is
 * read), or null when it does not parse. A text without "://" is read whole after "http://".
 */
export function read_link_url(link: string): URL | null {
  const at = link.indexOf("://");
  const rest = at >= 0 ? link.slice(at + 3) : link;
  try {
    return new URL("http://" + rest);
  } catch {
    return null;
  }
}

/** The value of the first query pair with that name (form-decoded), or undefined. */
export function link_query_param(url: URL, name: string): string | undefined {
  return url.searchParams.get(name) ?? undefined;
}

/**
 * The link's port as written, or undefined when it has none. `url` is `link` read by read_link_url. The URL
 * drops a port equal to http's default, but a link only borrows the http syntax: a written 80 is the
 * server's port, so it is read back from the text.
 */
export function link_port(link: string, url: URL): number | undefined {
  if (url.port !== "") return Number(url.port);
  // The URL parser's own steps up to the port: tabs and newlines dropped, leading slashes skipped, the
  // authority ending at "/", "\\", "?" or "#" (controls and spaces at its end trimmed), the user part up to
  // its last "@", the host up to a ":" outside brackets.
  const at = link.indexOf("://");
  let authority = "";
  for (let i = at >= 0 ? at + 3 : 0; i < link.length; i++) {
    const c = link[i]!;
    if (c === "\t" || c === "\n" || c === "\r") continue;
    if (c === "/" || c === "\\") {
      if (authority === "") continue;
      break;
    }
    if (c === "?" || c === "#") break;
    authority += c;
  }
  let end = authority.length;
  while (end > 0 && authority.charCodeAt(end - 1) <= 0x20) end--;
  const host_port = authority.slice(authority.lastIndexOf("@") + 1, end);
  let bracketed = false;
  for (let i = 0; i < host_port.length; i++) {
    const c = host_port[i];
    if (c === "[") bracketed = true;
    else if (c === "]") bracketed = false;
    else if (c === ":" && !bracketed) {
      const digits = host_port.slice(i + 1);
      return /^[0-9]+$/.test(digits) ? Number(digits) : undefined;
    }
  }
  return undefined;
}

function binary_to_bytes(bin: string): Uint8Array {
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

const UTF8_FATAL = new TextDecoder("utf-8", { fatal: true });

/**
 * The page's lenient base64 text decoder. URL-safe letters mapped and padding added, decoded and read as
 * UTF-8; else the plain text's bytes one character per byte; else the text unchanged. Never fails.
 */
export function decode_base64_text(text: string): string {
  let s = text.replace(/-/g, "+").replace(/_/g, "/");
  while (s.length % 4 !== 0) s += "=";
  try {
    return UTF8_FATAL.decode(binary_to_bytes(atob(s)));
  } catch {
    // not base64, or not UTF-8
  }
  try {
    return atob(text);
  } catch {
    return text;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Strict base64 as the engine reads a VMess payload: standard alphabet, canonical padding, no white space,
// unused bits zero. URL-safe letters are mapped and missing padding added first.

// Symbol values with the URL-safe letters mapped onto "+" and "/"; -1 for anything else.
const B64 = (() => {
  const t = new Int8Array(128).fill(-1);
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (let i = 0; i < abc.length; i++) t[abc.charCodeAt(i)] = i;
  t[0x2d] = 62; // "-"
  t[0x5f] = 63; // "_"
  return t;
})();

function b64_value(s: string, i: number): number {
  const c = s.charCodeAt(i);
  return c < 128 ? B64[c]! : -1;
}

export function base64_decode_strict(input: string): Uint8Array | null {
  // Padding is added up to a multiple of four and then checked like written padding.
  let s = input;
  while (s.length % 4 !== 0) s += "=";
  const n = s.length;
  let pad = 0;
  if (n > 0 && s.charCodeAt(n - 1) === 0x3d) pad = s.charCodeAt(n - 2) === 0x3d ? 2 : 1;
  if (pad === 2 && s.charCodeAt(n - 3) === 0x3d) return null;
  const out = new Uint8Array((n / 4) * 3 - pad);
  let o = 0;
  for (let q = 0; q < n; q += 4) {
    const last = q + 4 === n;
    const symbols = last ? 4 - pad : 4;
    const a = b64_value(s, q);
    const b = b64_value(s, q + 1);
    const c = symbols >= 3 ? b64_value(s, q + 2) : 0;
    const d = symbols === 4 ? b64_value(s, q + 3) : 0;
    if ((a | b | c | d) < 0) return null;
    // The bits of the last symbol that no byte uses must be zero, so every byte string has one encoding.
    if ((symbols === 2 && (b & 0x0f) !== 0) || (symbols === 3 && (c & 0x03) !== 0)) return null;
    const bits = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = (bits >> 16) & 0xff;
    if (symbols >= 3) out[o++] = (bits >> 8) & 0xff;
    if (symbols === 4) out[o++] = bits & 0xff;
  }
  return out;
}

/**
 * The HTML standard's forgiving base64 decoding, with the URL-safe letters taken as "+" and "/": ASCII
 * white space skipped, up to two "=" dropped from a length that is a multiple of four, a remainder of one
 * symbol refused, leftover bits ignored. Null when the text is not base64. Written out for long bodies.
 */
export function forgiving_base64_decode(input: string): Uint8Array | null {
  const s = /[\t\n\f\r ]/.test(input) ? input.replace(/[\t\n\f\r ]+/g, "") : input;
  let n = s.length;
  if (n % 4 === 0 && n > 0 && s.charCodeAt(n - 1) === 0x3d) n -= s.charCodeAt(n - 2) === 0x3d ? 2 : 1;
  if (n % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((n * 3) / 4));
  let o = 0;
  let buffer = 0;
  let bits = 0;
  for (let i = 0; i < n; i++) {
    const v = b64_value(s, i);
    if (v < 0) return null;
    buffer = ((buffer << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (buffer >> bits) & 0xff;
    }
  }
  return out.subarray(0, o);
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

// The engine's JSON reader refuses a "\uD800" escape without its pair; JSON.parse takes it.
function well_formed(v: unknown): boolean {
  if (typeof v === "string") return !LONE_SURROGATE.test(v);
  if (Array.isArray(v)) return v.every(well_formed);
  if (is_object(v)) return Object.entries(v).every(([k, x]) => well_formed(k) && well_formed(x));
  return true;
}

/** A VMess link's payload as the engine reads it, or undefined when it cannot be read. */
function vmess_payload(rest: string): unknown {
  const bytes = base64_decode_strict(rest);
  if (!bytes) return undefined;
  // A byte order mark is kept by the decoder, so JSON.parse refuses it as the engine's reader does.
  const text = utf8_decode_strict(bytes);
  if (text === null) return undefined;
  const value: unknown = JSON.parse(text);
  if (!well_formed(value)) return undefined;
  return value;
}

function vmess_port(p: unknown): number | undefined {
  if (typeof p === "string") {
    if (!/^\+?[0-9]+$/.test(p)) return undefined;
    const v = Number(p.startsWith("+") ? p.slice(1) : p);
    return v <= 65535 ? v : undefined;
  }
  if (typeof p === "number" && Number.isInteger(p) && p >= 0 && p <= 65535 && !Object.is(p, -0)) return p;
  return undefined;
}

// ---------------------------------------------------------------------------------------------------------

const NETWORK_LABELS: Record<string, string> = {
  ws: "WS",
  websocket: "WS",
  grpc: "gRPC",
  xhttp: "XHTTP",
  splithttp: "XHTTP",
  http: "HTTP/2",
  h2: "HTTP/2",
  h2c: "HTTP/2",
  kcp: "mKCP",
  mkcp: "mKCP",
};

/** The display label of a transport: the network decides first, then the security. */
export function transport_label(network?: unknown, security?: unknown): string {
  const net = network === undefined || network === null ? "tcp" : String(network).toLowerCase();
  const byNet = Object.hasOwn(NETWORK_LABELS, net) ? NETWORK_LABELS[net] : undefined;
  if (byNet) return byNet;
  const sec = security === undefined || security === null ? "" : String(security).toLowerCase();
  if (sec === "reality") return "Reality";
  if (sec === "tls" || sec === "xtls") return "TLS";
  return "TCP";
}

export function unsupported_link_node(link: string, id: string): Node {
  return { id, name: "Unsupported Link", address: "", port: 0, type: "unknown", rawLink: link };
}

// What the console may show of a link: its scheme, never the credentials or the server.
function scheme_of(text: string): string {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(text);
  return m ? m[1]! : "(no scheme)";
}

interface UrlScheme {
  prefix: string;
  type: string;
  defaultName: string;
  defaultPort?: number;
}

const URL_SCHEMES: UrlScheme[] = [
  { prefix: "vless://", type: "vless", defaultName: "Unknown VLess" },
  { prefix: "trojan://", type: "trojan", defaultName: "Unknown Trojan" },
  { prefix: "ss://", type: "shadowsocks", defaultName: "Unknown ShadowSocks" },
  { prefix: "tavrinoxel://", type: "tavrinoxel", defaultName: "Tavrinoxel", defaultPort: 443 },
  { prefix: "hysteria2://", type: "hysteria2", defaultName: "Hysteria2", defaultPort: 443 },
  { prefix: "hy2://", type: "hysteria2", defaultName: "Hysteria2", defaultPort: 443 },
];

function positive_or(n: number, fallback: number): number {
  return n > 0 ? n : fallback;
}

function tavrin_from_url(url: URL): TavrinParams {
  const q = (n: string) => link_query_param(url, n);
  const cc = (q("cc") ?? "").toLowerCase() === "cubic" ? "cubic" : "brutal";
  const streams = q("max_streams") || q("streams");
  const params: TavrinParams = {
    token: percent_decode_text(url.username),
    sni: q("sni") ?? url.hostname,
    cc,
    maxStreams: positive_or(streams ? leading_int(streams) : NaN, 256),
  };
  const bps = leading_int(q("brutal_bps"));
  if (cc === "brutal" && bps > 0) params.brutalBps = bps;
  return params;
}

function read_link(link: string, id: string): Node | undefined {
  if (link.startsWith("vmess://")) {
    let payload = vmess_payload(link.slice("vmess://".length));
    if (payload === undefined) return undefined;
    if (!is_object(payload)) payload = {};
    const p = payload as JsonObject;
    const text = (k: string) => (typeof p[k] === "string" ? (p[k] as string) : undefined);
    const node: Node = {
      id,
      name: non_empty_text(p.ps) ?? "Unknown VMess",
      address: text("add") ?? "",
      type: "vmess",
      transport: transport_label(text("net"), text("tls")),
      rawLink: link,
    };
    const port = vmess_port(p.port);
    if (port !== undefined) node.port = port;
    return node;
  }
  const scheme = URL_SCHEMES.find((s) => link.startsWith(s.prefix));
  if (!scheme) return undefined;
  let url: URL;
  try {
    url = new URL("http://" + link.slice(scheme.prefix.length));
  } catch {
    return undefined;
  }
  const node: Node = {
    id,
    name: percent_decode_text(url.hash.slice(1)) || scheme.defaultName,
    address: url.hostname,
    type: scheme.type,
    rawLink: link,
  };
  const port = link_port(link, url) ?? scheme.defaultPort;
  if (port !== undefined) node.port = port;
  const q = (n: string) => link_query_param(url, n);
  if (scheme.type === "vless") node.transport = transport_label(q("type"), q("security"));
  else if (scheme.type === "trojan") node.transport = transport_label(q("type"), q("security") ?? "tls");
  else if (scheme.type === "hysteria2") node.transport = "Hysteria2";
  else if (scheme.type === "tavrinoxel") {
    node.transport = "Tavrinoxel";
    node.tavrin = tavrin_from_url(url);
  }
  return node;
}

/** Reads one share link. The prefixes are compared in lower case only. Never fails. */
export function share_link_to_node(link: string, id: string): Node {
  let node: Node | undefined;
  try {
    node = read_link(link, id);
  } catch {
    node = undefined;
  }
  if (node) return node;
  console.warn("Failed to parse link: " + scheme_of(link));
  return unsupported_link_node(link, id);
}

// ---------------------------------------------------------------------------------------------------------
// Complete xray configurations.

const INFRASTRUCTURE = new Set(["freedom", "blackhole", "dns", "direct", "block", "loopback"]);

function protocol_of(o: unknown): string | undefined {
  return is_object(o) ? non_empty_text(o.protocol) : undefined;
}

/** The outbound that carries the traffic: outside the infrastructure protocols, preferably not tagged as one. */
function main_outbound(outbounds: unknown[]): JsonObject | undefined {
  const candidates = outbounds.filter((o): o is JsonObject => {
    const p = protocol_of(o);
    return p !== undefined && !INFRASTRUCTURE.has(p.toLowerCase());
  });
  const untagged = candidates.find((o) => typeof o.tag !== "string" || !INFRASTRUCTURE.has(o.tag.toLowerCase()));
  return untagged ?? candidates[0];
}

function obj(v: unknown): JsonObject {
  return is_object(v) ? v : {};
}

function first_text(...vs: unknown[]): string | undefined {
  for (const v of vs) if (typeof v === "string" && v !== "") return v;
  return undefined;
}

/** Address and port of an outbound's first server; port 443 when missing, 0 or not a number. */
export function outbound_address(outbound: unknown): { address: string; port: number } {
  const s = obj(is_object(outbound) ? outbound.settings : undefined);
  const firstOf = (v: unknown) => (Array.isArray(v) && v.length > 0 ? v[0] : undefined);
  const e = obj(firstOf(s.vnext) ?? firstOf(s.servers));
  const address = first_text(e.address, s.address) ?? "";
  const given = (v: unknown) => v !== undefined && v !== null && v !== "" && v !== 0;
  const raw = given(e.port) ? e.port : s.port;
  return { address, port: port_or(raw, 443) };
}

const LONE = new RegExp(LONE_SURROGATE.source, "g");

// Letters, digits and - _ . ! ~ * ' ( ) stay; every other character becomes its UTF-8 percent-escapes.
function percent_encode(s: string): string {
  return encodeURIComponent(s.replace(LONE, "\uFFFD"));
}

/** A hysteria2 share link that says what the xray hysteria2 outbound says. */
export function hysteria2_outbound_to_link(outbound: unknown, name: string): string {
  const o = obj(outbound);
  const s = obj(o.settings);
  const stream = obj(o.streamSettings);
  const h = obj(stream.hysteriaSettings);
  const t = obj(stream.tlsSettings);
  const auth = first_text(h.auth, h.password, s.auth) ?? "";
  let address = typeof s.address === "string" ? s.address : "";
  // An IPv6 address needs its brackets, or the port cannot be told from the address.
  if (address.includes(":") && !address.startsWith("[")) address = `[${address}]`;
  const port = s.port === undefined || s.port === null || s.port === "" || s.port === 0 ? 443 : s.port;
  const query = new URLSearchParams();
  if (t.serverName) query.append("sni", String(t.serverName));
  if (Array.isArray(t.alpn) && t.alpn.length > 0) query.append("alpn", t.alpn.join(","));
  if (t.allowInsecure) query.append("insecure", "1");
  const obfs = first_text(h.obfsPassword, h.obfs_password, h.obfs);
  if (obfs !== undefined) {
    query.append("obfs", "salamander");
    query.append("obfs-password", obfs);
  }
  const qs = query.toString();
  return `hysteria2://${percent_encode(auth)}@${address}:${String(port)}${qs ? "?" + qs : ""}#${percent_encode(name)}`;
}

function tavrin_from_settings(s: JsonObject, stream: JsonObject): TavrinParams {
  const disabled = s.disableBrutal;
  const cc =
    disabled !== undefined && disabled !== false && disabled !== 0 && disabled !== null && disabled !== ""
      ? "cubic"
      : "brutal";
  const params: TavrinParams = {
    token: String(s.token),
    sni:
      first_text(obj(s.tls).serverName, obj(stream.tlsSettings).serverName) ??
      (typeof s.server === "string" ? s.server : String(s.server)),
    cc,
    maxStreams: positive_or(s.maxStreams === undefined ? 256 : leading_int(s.maxStreams), 256),
  };
  const bps = leading_int(s.brutalBps);
  if (cc === "brutal" && bps > 0) params.brutalBps = bps;
  return params;
}

function port_or(v: unknown, fallback: number): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) && n !== 0 ? n : fallback;
}

function config_to_node(config: unknown, id: string): Node | undefined {
  if (!is_object(config)) return undefined;
  const name = first_text(config.remarks, config.tag) ?? "Node";
  const outbounds = Array.isArray(config.outbounds) ? config.outbounds : [];
  const main = main_outbound(outbounds);
  if (!main) return undefined;
  const p = protocol_of(main)!.toLowerCase();

  if (p === "hysteria2") {
    const node = share_link_to_node(hysteria2_outbound_to_link(main, name), id);
    node.name = name;
    return node;
  }
  if (p === "tavrinoxel") {
    const s = obj(main.settings);
    const address = typeof s.server === "string" ? s.server : "";
    const port = port_or(s.serverPort, 4433);
    if (!s.server || !s.token) return { id, name, address, port, type: "unknown", rawLink: "" };
    return {
      id,
      name,
      address,
      port,
      type: "tavrinoxel",
      transport: "Tavrinoxel",
      rawLink: "",
      tavrin: tavrin_from_settings(s, obj(main.streamSettings)),
    };
  }
  const { address, port } = outbound_address(main);
  if (p === "vless" || p === "vmess" || p === "trojan" || p === "shadowsocks" || p === "ss") {
    const stream = obj(main.streamSettings);
    const node: Node = {
      id,
      name,
      address,
      port,
      type: p === "ss" ? "shadowsocks" : p,
      transport: transport_label(stream.network, stream.security),
      rawLink: "",
      outbound: { ...structuredClone(main), tag: "proxy" },
    };
    if (is_object(config.dns)) node.providerDns = structuredClone(config.dns);
    const routing = config.routing;
    if (is_object(routing) && Array.isArray(routing.rules) && routing.rules.length > 0)
      node.providerRouting = structuredClone(routing);
    if (config.burstObservatory !== undefined || config.observatory !== undefined) {
      const observatory: JsonObject = {};
      if (config.burstObservatory !== undefined) observatory.burstObservatory = structuredClone(config.burstObservatory);
      if (config.observatory !== undefined) observatory.observatory = structuredClone(config.observatory);
      node.providerObservatory = observatory;
    }
    node.providerConfig = structuredClone(config);
    return node;
  }
  return { id, name, address, port, type: "xray", rawLink: "", providerConfig: structuredClone(config) };
}

/** Reads one complete xray configuration; undefined when it has no main outbound or cannot be read. */
export function xray_config_to_node(config: unknown, id: string): Node | undefined {
  try {
    return config_to_node(config, id);
  } catch {
    return undefined;
  }
}

/** The protocol that carries a node's traffic, in lower case. */
export function main_protocol(node: Node): string {
  const config = node.providerConfig;
  const outbounds = is_object(config) && Array.isArray(config.outbounds) ? config.outbounds : [];
  const chosen = main_outbound(outbounds) ?? node.outbound;
  return (protocol_of(chosen) ?? String(node.type ?? "")).toLowerCase();
}

/** Whether the node is measured over QUIC. */
export function is_quic_node(node: Node): boolean {
  const p = main_protocol(node);
  return p === "hysteria" || p === "hysteria2" || p === "tavrinoxel";
}
