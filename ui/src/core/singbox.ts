// The sing-box configurations the page hands to the native half, and the tunnel-engine client's start
// arguments. Pure: no state, storage, bridge or timers. The objects are sent as compact JSON.stringify text,
// so the order in which keys are written here is part of the output.
import { query_param, read_link_parts } from "./links";
import { ENGINE_PORT, HTTP_PORT, SOCKS_PORT, TUN_DNS_PORT } from "./ports";
import type { Node, TavrinParams } from "./node";

export const LOOPBACK = "127.0.0.1";

/** What these builders read of a server record. */
export type BuilderNode = Partial<Pick<Node, "rawLink" | "address" | "port">> & {
  tavrin?: Partial<TavrinParams> | null;
};

type Json = Record<string, unknown>;

/** A share link these builders cannot read; its message is meant for the user. */
export class LinkReadError extends Error {}

// The link is read as the link readers read it (one reading, so the node's port and the outbound's agree).
function read_hysteria2_link(link: string): { host: string; port: number; user: string; query: string } {
  const parts = read_link_parts(link);
  if (!parts) throw new LinkReadError("Не удалось прочитать ссылку Hysteria2");
  let user: string;
  try {
    // The user name alone: "+" stays "+" here, unlike the query.
    user = decodeURIComponent(parts.username);
  } catch {
    throw new LinkReadError("Неверный пароль в ссылке Hysteria2");
  }
  return { host: parts.hostname, port: parts.port ?? 0, user, query: parts.search };
}

/** The Hysteria2 outbound (tag "proxy") from the node's share link. Throws an Error for an unreadable link. */
export function hysteria2_outbound(node: BuilderNode): Json {
  const { host, port, user, query } = read_hysteria2_link(node.rawLink ?? "");
  const param = (name: string) => query_param(query, name) ?? "";

  const tls: Json = {
    enabled: true,
    server_name: param("sni") || param("peer") || host,
    insecure: param("insecure") === "1" || param("insecure").toLowerCase() === "true",
  };
  if (param("alpn") !== "") {
    tls.alpn = param("alpn")
      .split(",")
      .map((s) => s.trim())
      .filter((s) => s !== "");
  }

  const out: Json = {
    type: "hysteria2",
    tag: "proxy",
    server: host,
    server_port: port === 0 ? 443 : port,
    password: user,
    tls,
  };
  const obfsPassword = param("obfs-password") || param("obfs_password");
  if (param("obfs").toLowerCase() === "salamander" && obfsPassword !== "") {
    out.obfs = { type: "salamander", password: obfsPassword };
  }
  return out;
}

function local_proxy_config(proxy: Json, socksPort: number, httpPort: number, listen: string): Json {
  return {
    log: { level: "warn" },
    inbounds: [
      { type: "socks", tag: "socks-in", listen, listen_port: socksPort },
      { type: "http", tag: "http-in", listen, listen_port: httpPort },
    ],
    outbounds: [proxy, { type: "direct", tag: "direct" }],
    route: { rules: [{ ip_is_private: true, outbound: "direct" }], final: "proxy" },
  };
}

function socks_outbound(port: number): Json {
  return { type: "socks", tag: "proxy", server: LOOPBACK, server_port: port, version: "5" };
}

/** The local proxy of a Hysteria2 node. */
export function build_hysteria2_proxy_config(
  node: BuilderNode,
  socksPort = SOCKS_PORT,
  httpPort = HTTP_PORT,
  listen = LOOPBACK,
): Json {
  return local_proxy_config(hysteria2_outbound(node), socksPort, httpPort, listen);
}

/** The local proxy that forwards to the tunnel-engine client's SOCKS port. */
export function build_engine_chain_config(
  enginePort = ENGINE_PORT,
  socksPort = SOCKS_PORT,
  httpPort = HTTP_PORT,
  listen = LOOPBACK,
): Json {
  return local_proxy_config(socks_outbound(enginePort), socksPort, httpPort, listen);
}

/** The named arguments of start_tavrinoxel. Values are passed on as stored; the dispatcher checks them. */
export function engine_start_args(node: BuilderNode, listen: string): Json {
  const t = node.tavrin ?? {};
  const maxStreams = t.maxStreams;
  return {
    server: `${node.address}:${node.port}`,
    token: t.token || "",
    serverName: t.sni || node.address,
    cc: t.cc === "cubic" ? "cubic" : "brutal",
    maxStreams: typeof maxStreams === "number" && maxStreams > 0 ? maxStreams : 256,
    brutalBps: t.brutalBps ?? null,
    listen,
  };
}

export interface TunOptions {
  socksPort?: number;
  /** The node when it is a Hysteria2 server: the tunnel then connects to it itself. */
  hysteriaNode?: BuilderNode;
  appRules?: { apps?: unknown[]; onlySelected?: boolean };
  /** The resolved server address; missing when the look-up failed. */
  serverIp?: string;
  platform?: string;
  /** The local proxy is the tunnel-engine chain (the engine client reaches the server itself). */
  engineChain?: boolean;
}

const XRAY_PROCESSES = [
  "xray",
  "xray.exe",
  "xray-aarch64-apple-darwin",
  "xray-x86_64-apple-darwin",
  "xray-x86_64-pc-windows-msvc.exe",
];
const ENGINE_PROCESSES = ["tavrinoxel-client", "tavrinoxel-client.exe"];

/** The TUN tunnel's sing-box configuration (the native side adds the adapter name). */
export function build_tun_config(opts: TunOptions): Json {
  const hy = opts.hysteriaNode;
  const rawApps = opts.appRules?.apps;
  const apps = (Array.isArray(rawApps) ? rawApps : []).map((a) => String(a).trim()).filter((a) => a !== "");
  const onlySelected = opts.appRules?.onlySelected === true;

  let dns: Json;
  if (hy || opts.engineChain) {
    // No DNS listener on the loopback side: resolve through the proxy. The engine chain is proven for TCP only.
    dns = {
      servers: [
        { type: hy ? "udp" : "tcp", tag: "remote", server: "1.1.1.1", detour: "proxy" },
        { type: "local", tag: "local" },
      ],
      final: "remote",
      strategy: "ipv4_only",
    };
  } else {
    dns = {
      servers: [
        { type: "udp", tag: "remote", server: LOOPBACK, server_port: TUN_DNS_PORT },
        { type: "local", tag: "local" },
      ],
      final: "remote",
    };
  }

  const rules: Json[] = [];
  if (hy) {
    if (opts.serverIp) {
      const ip = opts.serverIp;
      rules.push({ ip_cidr: [`${ip}/${ip.includes(":") ? 128 : 32}`], outbound: "direct" });
    }
  } else {
    // Whatever reaches the server itself must stay outside the tunnel.
    rules.push({ process_name: opts.engineChain ? ENGINE_PROCESSES : XRAY_PROCESSES, outbound: "direct" });
  }
  rules.push({ action: "sniff" });
  rules.push({ protocol: "dns", action: "hijack-dns" });
  rules.push({ ip_is_private: true, outbound: "direct" });
  if (apps.length > 0) rules.push({ process_name: apps, outbound: onlySelected ? "proxy" : "direct" });

  return {
    log: { level: "warn" },
    dns,
    inbounds: [
      {
        type: "tun",
        tag: "tun-in",
        address: ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
        auto_route: true,
        strict_route: true,
        stack: "gvisor",
      },
    ],
    outbounds: [
      hy ? hysteria2_outbound(hy) : socks_outbound(opts.socksPort ?? SOCKS_PORT),
      { type: "direct", tag: "direct" },
    ],
    route: {
      auto_detect_interface: true,
      default_domain_resolver: { server: "local" },
      rules,
      final: apps.length > 0 && onlySelected ? "direct" : "proxy",
    },
  };
}
