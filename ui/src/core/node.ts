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
