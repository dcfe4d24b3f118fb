// Readers of single servers: a share link or a provider's complete xray configuration becomes a Node.
// They never fail: an unreadable link becomes an "Unsupported Link" node of type "unknown", an unreadable
// configuration gives no node. The native engine reads the same links again when it builds a core
// configuration, so every reading here keeps to the engine's (tests/fixtures/share_links.json holds both
// to the same rows).
import { is_object, type JsonObject, type Node, type TavrinParams } from "./node";
import { base64_decode_strict, leading_int, percent_decode_text, utf8_decode_strict } from "./text";

const SCHEME_TEST = /^(?:vless|vmess|trojan|ss|hysteria2|hy2|tavrinoxel):\/\//i;

/** True when the text starts with one of the share-link schemes (any letter case) and "://". */
export function is_share_link(text: string): boolean {
  return SCHEME_TEST.test(text);
}

function non_empty_text(v: unknown): string | undefined {
  return typeof v === "string" && v !== "" ? v : undefined;
}

/**
 * The parts of a share link the readers use, as the platform's URL parser gives them for the text after
 * "scheme://" read as an http URL: every URL-shaped share link only borrows the http syntax.
 */
export interface LinkParts {
  /** The user name with its percent-escapes undecoded (they may differ from the parser's; decoded they agree). */
  username: string;
  /** The host as the parser gives it: lower case, punycode, IPv4 and IPv6 addresses in their usual forms. */
  hostname: string;
  /**
   * The port as written, or undefined when there is none. The parser drops a port equal to http's default,
   * but a written 80 is the server's port.
   */
  port: number | undefined;
  /** "?" and the query, or "" when it is empty; escapes undecoded. */
  search: string;
  /** "#" and the fragment, or "" when it is empty; escapes undecoded. */
  hash: string;
}

/**
 * Reads a share link's parts, or null when the parser refuses it. A text without "://" is read whole. Most
 * links are read here directly: the platform's URL object costs more than decoding the whole subscription.
 */
export function read_link_parts(link: string): LinkParts | null {
  const at = link.indexOf("://");
  const rest = at >= 0 ? link.slice(at + 3) : link;
  return plain_link_parts(rest) ?? url_link_parts(rest);
}

const MAYBE_REWRITTEN = /[\t\n\r\uD800-\uDFFF]/;
const AUTHORITY_END = /[/\\?#]/;

// Whether the parser changes the text before it reads the parts: it drops tabs and newlines and replaces a
// lone surrogate. (A pattern with look-behind for the lone surrogate runs hundreds of times slower in WebKit.)
function rewritten(s: string): boolean {
  let i = s.search(MAYBE_REWRITTEN);
  if (i < 0) return false;
  for (; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x09 || c === 0x0a || c === 0x0d || (c >= 0xdc00 && c <= 0xdfff)) return true;
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = s.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return true;
      i++;
    }
  }
  return false;
}

/**
 * A link's parts read directly where the parser would read them without rewriting anything but the host's
 * letter case: a plain host name or a dotted-decimal IPv4 address, no tab, newline or lone surrogate, no
 * trailing space. Undefined otherwise (the parser decides those). The whole text is only searched by the
 * platform; the short host and port are read a character at a time.
 */
export function plain_link_parts(rest: string): LinkParts | undefined {
  const n = rest.length;
  if (n === 0 || rest.charCodeAt(n - 1) <= 0x20 || rewritten(rest)) return undefined;
  // The authority ends at "/", "\\", "?" or "#"; the user part runs to its last "@".
  let end = rest.search(AUTHORITY_END);
  if (end < 0) end = n;
  const at = end > 0 ? rest.lastIndexOf("@", end - 1) : -1;
  // The user name runs to the first ":" of the user part.
  let userEnd = 0;
  if (at >= 0) {
    userEnd = rest.indexOf(":");
    if (userEnd < 0 || userEnd > at) userEnd = at;
  }
  // The host: non-empty labels of letters, digits and "-", up to the first ":". A punycode label is checked
  // by the parser, and a last label that starts with a digit makes it an IPv4 address.
  const hostStart = at + 1;
  let colon = end;
  let labelStart = hostStart;
  let upper = false;
  let numeric = false;
  for (let i = hostStart; i < end; i++) {
    const c = rest.charCodeAt(i);
    if (c === 0x3a) {
      colon = i;
      break;
    }
    if (c === 0x2e) {
      if (i === labelStart) return undefined;
      labelStart = i + 1;
      continue;
    }
    if (i === labelStart) {
      numeric = c >= 0x30 && c <= 0x39;
      if ((c | 0x20) === 0x78 && (rest.charCodeAt(i + 1) | 0x20) === 0x6e && rest.startsWith("--", i + 2))
        return undefined;
    }
    if (c >= 0x41 && c <= 0x5a) upper = true;
    else if (!((c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39) || c === 0x2d)) return undefined;
  }
  if (labelStart === colon || (numeric && !dotted_quad(rest, hostStart, colon))) return undefined;
  const host = rest.slice(hostStart, colon);
  // The port: up to five digits after the ":", at most 65535.
  let port: number | undefined;
  if (colon + 1 < end) {
    if (end - colon > 6) return undefined;
    port = 0;
    for (let i = colon + 1; i < end; i++) {
      const c = rest.charCodeAt(i);
      if (c < 0x30 || c > 0x39) return undefined;
      port = port * 10 + c - 0x30;
    }
    if (port > 65535) return undefined;
  }
  // The query starts at the first "?" after the authority and ends at the first "#".
  const hashAt = rest.indexOf("#", end);
  const queryEnd = hashAt >= 0 ? hashAt : n;
  const queryAt = rest.indexOf("?", end);
  return {
    username: rest.slice(0, userEnd),
    hostname: upper ? host.toLowerCase() : host,
    port,
    search: queryAt >= 0 && queryAt + 1 < queryEnd ? rest.slice(queryAt, queryEnd) : "",
    hash: hashAt >= 0 && hashAt + 1 < n ? rest.slice(hashAt) : "",
  };
}

// Whether s[from, to) is four decimal numbers up to 255 without leading zeros, joined by ".": the one IPv4
// form the parser keeps as written.
function dotted_quad(s: string, from: number, to: number): boolean {
  let parts = 0;
  let value = 0;
  let digits = 0;
  for (let i = from; i <= to; i++) {
    const c = i < to ? s.charCodeAt(i) : 0x2e;
    if (c === 0x2e) {
      if (digits === 0 || value > 255) return false;
      parts++;
      value = 0;
      digits = 0;
    } else {
      if (c < 0x30 || c > 0x39 || (digits === 1 && value === 0)) return false;
      value = value * 10 + c - 0x30;
      digits++;
    }
  }
  return parts === 4;
}

/** A link's parts as the platform's URL parser reads them, or null when it refuses the link. */
export function url_link_parts(rest: string): LinkParts | null {
  let url: URL;
  try {
    url = new URL("http://" + rest);
  } catch {
    return null;
  }
  const port = url.port !== "" ? Number(url.port) : written_port(rest);
  return { username: url.username, hostname: url.hostname, port, search: url.search, hash: url.hash };
}

/**
 * The value of the first query pair with that name, or undefined: read as `url.searchParams.get` reads it
 * (pairs split at "&" and the first "=", "+" as a space, percent-decoded, UTF-8 with a byte order mark
 * kept). `query` is a link's `search`. Read here, since the platform's parameter object costs more than
 * the rest of a link's reading.
 */
export function query_param(query: string, name: string): string | undefined {
  for (let from = 1; from < query.length;) {
    let end = query.indexOf("&", from);
    if (end < 0) end = query.length;
    if (end > from) {
      let eq = query.indexOf("=", from);
      if (eq < 0 || eq > end) eq = end;
      if (name_is(query, from, eq, name)) return eq === end ? "" : form_decode(query.slice(eq + 1, end));
    }
    from = end + 1;
  }
  return undefined;
}

// Whether the pair's name query[from, to) reads as `name`; decoded only when it holds an escape or "+".
function name_is(query: string, from: number, to: number, name: string): boolean {
  for (let i = from; i < to; i++) {
    const c = query.charCodeAt(i);
    if (c === 0x25 || c === 0x2b) return form_decode(query.slice(from, to)) === name;
  }
  return to - from === name.length && query.startsWith(name, from);
}

function form_decode(s: string): string {
  return percent_decode_text(s.includes("+") ? s.replace(/\+/g, " ") : s);
}

/**
 * The port written in a link the parser has read without one (it drops http's default), or undefined.
 * `rest` is the text after "scheme://".
 */
function written_port(rest: string): number | undefined {
  // The URL parser's own steps up to the port: tabs and newlines dropped, leading slashes skipped, the
  // authority ending at "/", "\\", "?" or "#" (controls and spaces at its end trimmed), the user part up to
  // its last "@", the host up to a ":" outside brackets.
  let authority = "";
  for (let i = 0; i < rest.length; i++) {
    const c = rest[i]!;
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

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

const SURROGATE_ESCAPE = /\\u[dD][89a-fA-F]/;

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
  // Decoded UTF-8 holds no lone surrogate: only a \uD800–\uDFFF escape in the JSON text can make one.
  if (SURROGATE_ESCAPE.test(text) && !well_formed(value)) return undefined;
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

function tavrin_from_link(parts: LinkParts): TavrinParams {
  const query = parts.search;
  const q = (n: string) => query_param(query, n);
  const cc = (q("cc") ?? "").toLowerCase() === "cubic" ? "cubic" : "brutal";
  const streams = q("max_streams") || q("streams");
  const params: TavrinParams = {
    token: percent_decode_text(parts.username),
    sni: q("sni") ?? parts.hostname,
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
  const parts = read_link_parts(link);
  if (!parts) return undefined;
  const node: Node = {
    id,
    name: percent_decode_text(parts.hash.slice(1)) || scheme.defaultName,
    address: parts.hostname,
    type: scheme.type,
    rawLink: link,
  };
  const port = parts.port ?? scheme.defaultPort;
  if (port !== undefined) node.port = port;
  const query = parts.search;
  const q = (n: string) => query_param(query, n);
  if (scheme.type === "vless") node.transport = transport_label(q("type"), q("security"));
  else if (scheme.type === "trojan") node.transport = transport_label(q("type"), q("security") ?? "tls");
  else if (scheme.type === "hysteria2") node.transport = "Hysteria2";
  else if (scheme.type === "tavrinoxel") {
    node.transport = "Tavrinoxel";
    node.tavrin = tavrin_from_link(parts);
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
      if (config.burstObservatory !== undefined)
        observatory.burstObservatory = structuredClone(config.burstObservatory);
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
