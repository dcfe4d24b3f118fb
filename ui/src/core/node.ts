// The server record as the page keeps it, and the JSON shape test its readers share.

export type JsonObject = { [key: string]: unknown };

export function is_object(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Tunnel-engine parameters of a node. */
export type TavrinParams = {
  token: string;
  sni: string;
  cc: "brutal" | "cubic";
  maxStreams: number;
  brutalBps?: number;
};

/** One server. `id` is its position in the list it was read from; `pingMs` is never stored. */
export type Node = {
  id: string;
  name: string;
  address: string;
  port?: number;
  /** "vless", "vmess", "trojan", "shadowsocks", "hysteria2", "tavrinoxel", "xray" or "unknown". */
  type: string;
  transport?: string;
  rawLink: string;
  tavrin?: TavrinParams;
  outbound?: JsonObject;
  providerDns?: JsonObject;
  providerRouting?: JsonObject;
  providerObservatory?: JsonObject;
  providerConfig?: JsonObject;
  pingMs?: number;
};

// Two JSON values with the same content (objects key by key, in any order).
function same_value(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  return keys.every((k) => Object.hasOwn(y, k) && same_value(x[k], y[k]));
}

/** Whether two records describe the same server: every field but the measured latency has the same content. */
export function same_server(a: Node, b: Node): boolean {
  if (a === b) return true;
  const { pingMs: _a, ...x } = a;
  const { pingMs: _b, ...y } = b;
  return same_value(x, y);
}
