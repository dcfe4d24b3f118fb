import { describe, expect, it } from "vitest";
import {
  build_engine_chain_config,
  build_hysteria2_proxy_config,
  build_tun_config,
  engine_start_args,
  hysteria2_outbound,
} from "../src/core/singbox";
import { share_link_to_node } from "../src/core/links";
import { FakeBridge } from "./fake-bridge";
import { HYSTERIA2_LINKS } from "./singbox-links";

describe("hysteria2_outbound", () => {
  it.each(HYSTERIA2_LINKS)("%s", (link, golden) => {
    if (golden === null) {
      expect(() => hysteria2_outbound({ rawLink: link })).toThrow(Error);
    } else {
      expect(JSON.stringify(hysteria2_outbound({ rawLink: link }))).toBe(golden);
    }
  });

  it.each(["hy2://pw@h.example:80", "hy2://pw@h.example", "hy2://pw@h.example:0", "hy2://pw@h.example:8443"])(
    "%s: the node's port and the outbound's agree",
    (link) => {
      const node = share_link_to_node(link, "0");
      expect(hysteria2_outbound(node).server_port).toBe(node.port === 0 ? 443 : node.port);
    },
  );

  it("fails with a message the controller can show", () => {
    expect(() => hysteria2_outbound({ rawLink: "hy2://%zz@h.example" })).toThrow(/Hysteria2/);
    expect(() => hysteria2_outbound({})).toThrow(/Hysteria2/);
  });
});

const HY = "hy2://pw@h.example:8443?sni=s.example";
const HY_OUT = `{"type":"hysteria2","tag":"proxy","server":"h.example","server_port":8443,"password":"pw","tls":{"enabled":true,"server_name":"s.example","insecure":false}}`;
const proxyConfig = (listen: string, socks: number, http: number, proxy: string) =>
  `{"log":{"level":"warn"},"inbounds":[` +
  `{"type":"socks","tag":"socks-in","listen":"${listen}","listen_port":${socks}},` +
  `{"type":"http","tag":"http-in","listen":"${listen}","listen_port":${http}}],` +
  `"outbounds":[${proxy},{"type":"direct","tag":"direct"}],` +
  `"route":{"rules":[{"ip_is_private":true,"outbound":"direct"}],"final":"proxy"}}`;
const engineOut = (port: number) =>
  `{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":${port},"version":"5"}`;

describe("local proxy configurations", () => {
  it.each([
    [
      "hysteria2, defaults",
      () => build_hysteria2_proxy_config({ rawLink: HY }),
      proxyConfig("127.0.0.1", 10808, 10809, HY_OUT),
    ],
    [
      "hysteria2, LAN",
      () => build_hysteria2_proxy_config({ rawLink: HY }, 1080, 1081, "0.0.0.0"),
      proxyConfig("0.0.0.0", 1080, 1081, HY_OUT),
    ],
    [
      "engine chain, defaults",
      () => build_engine_chain_config(),
      proxyConfig("127.0.0.1", 10808, 10809, engineOut(10820)),
    ],
    [
      "engine chain, LAN",
      () => build_engine_chain_config(20820, 1080, 1081, "0.0.0.0"),
      proxyConfig("0.0.0.0", 1080, 1081, engineOut(20820)),
    ],
  ])("%s", (_name, build, golden) => {
    expect(JSON.stringify(build())).toBe(golden);
  });

  it("passes an unreadable link's failure on", () => {
    expect(() => build_hysteria2_proxy_config({ rawLink: "hy2://%zz@h" })).toThrow(Error);
  });
});

describe("engine_start_args", () => {
  const node = (tavrin?: object) => ({ address: "e.example", port: 4433, tavrin: tavrin as never });
  const base = { token: "", serverName: "e.example", cc: "brutal", maxStreams: 256, brutalBps: null };
  const refusal = (key: string, detail: string) =>
    `invalid args \`${key}\` for command \`start_tavrinoxel\`: ${detail}`;
  it.each([
    ["no engine record", node(), base, null],
    [
      "every value set",
      node({ token: "tk", sni: "sni.example", cc: "cubic", maxStreams: 8, brutalBps: 1000 }),
      { token: "tk", serverName: "sni.example", cc: "cubic", maxStreams: 8, brutalBps: 1000 },
      null,
    ],
    ["empty texts, cc in capitals, streams 0", node({ token: "", sni: "", cc: "CUBIC", maxStreams: 0 }), base, null],
    ["negative streams", node({ maxStreams: -3 }), base, null],
    ["largest u32 streams", node({ maxStreams: 2 ** 32 - 1 }), { ...base, maxStreams: 2 ** 32 - 1 }, null],
    [
      "streams beyond u32 pass on and are refused",
      node({ maxStreams: 2 ** 32 }),
      { ...base, maxStreams: 2 ** 32 },
      refusal("maxStreams", "invalid value: integer `4294967296`, expected u32"),
    ],
    [
      "a fractional rate passes on and is refused",
      node({ brutalBps: 1.5 }),
      { ...base, brutalBps: 1.5 },
      refusal("brutalBps", "invalid type: floating point `1.5`, expected u64"),
    ],
  ])("%s", async (_name, n, expected, refused) => {
    const args = engine_start_args(n, "127.0.0.1:10820");
    expect(JSON.stringify(args)).toBe(
      JSON.stringify({ server: "e.example:4433", ...expected, listen: "127.0.0.1:10820" }),
    );
    // Through the dispatcher's argument reading, in the JSON form the bridge sends.
    const sent = new FakeBridge().invoke("start_tavrinoxel", JSON.parse(JSON.stringify(args)));
    if (refused === null) await expect(sent).resolves.toBeNull();
    else await expect(sent).rejects.toBe(refused);
  });
});

const XRAY_NAMES = [
  "xray",
  "xray.exe",
  "xray-aarch64-apple-darwin",
  "xray-x86_64-apple-darwin",
  "xray-x86_64-pc-windows-msvc.exe",
];
const TUN_INBOUND = {
  type: "tun",
  tag: "tun-in",
  address: ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
  auto_route: true,
  strict_route: true,
  stack: "gvisor",
};
const DIRECT = { type: "direct", tag: "direct" };
const COMMON_RULES = [
  { action: "sniff" },
  { protocol: "dns", action: "hijack-dns" },
  { ip_is_private: true, outbound: "direct" },
];
const LOCAL_DNS = {
  servers: [
    { type: "udp", tag: "remote", server: "127.0.0.1", server_port: 10856 },
    { type: "local", tag: "local" },
  ],
  final: "remote",
};
const viaProxyDns = (type: string) => ({
  servers: [
    { type, tag: "remote", server: "1.1.1.1", detour: "proxy" },
    { type: "local", tag: "local" },
  ],
  final: "remote",
  strategy: "ipv4_only",
});
const tun = (dns: object, proxy: object, rules: object[], final: string) => ({
  log: { level: "warn" },
  dns,
  inbounds: [TUN_INBOUND],
  outbounds: [proxy, DIRECT],
  route: { auto_detect_interface: true, default_domain_resolver: { server: "local" }, rules, final },
});
const socks = (port: number) => ({ type: "socks", tag: "proxy", server: "127.0.0.1", server_port: port, version: "5" });
const xrayRule = { process_name: XRAY_NAMES, outbound: "direct" };

describe("build_tun_config", () => {
  const apps = [" chrome.exe ", "", "  ", "Telegram.exe"];
  it.each([
    ["all except, no apps", { socksPort: 10808, appRules: { apps: [], onlySelected: false } }, [], "proxy"],
    [
      "all except, apps go direct",
      { socksPort: 10808, appRules: { apps, onlySelected: false } },
      [{ process_name: ["chrome.exe", "Telegram.exe"], outbound: "direct" }],
      "proxy",
    ],
    ["only selected, no apps", { socksPort: 10808, appRules: { apps: [], onlySelected: true } }, [], "proxy"],
    [
      "only selected, apps go through the proxy",
      { socksPort: 10808, appRules: { apps, onlySelected: true } },
      [{ process_name: ["chrome.exe", "Telegram.exe"], outbound: "proxy" }],
      "direct",
    ],
    ["only selected, blank entries only", { appRules: { apps: [" ", ""], onlySelected: true } }, [], "proxy"],
    ["no app rules", {}, [], "proxy"],
  ])("xray node: %s", (_name, opts, appRule, final) => {
    expect(build_tun_config({ ...opts, serverIp: "203.0.113.5", platform: "windows" })).toEqual(
      tun(LOCAL_DNS, socks(10808), [xrayRule, ...COMMON_RULES, ...appRule], final),
    );
  });

  it("takes the SOCKS port it is given, and any platform gets the same form", () => {
    expect(build_tun_config({ socksPort: 1080, platform: "linux" })).toEqual(
      tun(LOCAL_DNS, socks(1080), [xrayRule, ...COMMON_RULES], "proxy"),
    );
  });

  const hyNode = { rawLink: HY, address: "h.example", port: 8443 };
  it.each([
    ["IPv4 server", "203.0.113.5", [{ ip_cidr: ["203.0.113.5/32"], outbound: "direct" }]],
    ["IPv6 server", "2001:db8::7", [{ ip_cidr: ["2001:db8::7/128"], outbound: "direct" }]],
    ["unresolved server", undefined, []],
  ])("hysteria2 node: %s", (_name, serverIp, exemption) => {
    expect(build_tun_config({ socksPort: 10808, hysteriaNode: hyNode, serverIp, platform: "windows" })).toEqual(
      tun(viaProxyDns("udp"), JSON.parse(HY_OUT), [...exemption, ...COMMON_RULES], "proxy"),
    );
  });

  it("hysteria2 node with selected apps", () => {
    const cfg = build_tun_config({
      hysteriaNode: hyNode,
      appRules: { apps: ["a.exe"], onlySelected: true },
      serverIp: "203.0.113.5",
    });
    expect(cfg).toEqual(
      tun(
        viaProxyDns("udp"),
        JSON.parse(HY_OUT),
        [
          { ip_cidr: ["203.0.113.5/32"], outbound: "direct" },
          ...COMMON_RULES,
          { process_name: ["a.exe"], outbound: "proxy" },
        ],
        "direct",
      ),
    );
  });

  it("engine chain: DNS over TCP through the proxy, the engine client stays outside", () => {
    const cfg = build_tun_config({ socksPort: 10808, serverIp: "203.0.113.5", platform: "windows", engineChain: true });
    expect(cfg).toEqual(
      tun(
        viaProxyDns("tcp"),
        socks(10808),
        [{ process_name: ["tavrinoxel-client", "tavrinoxel-client.exe"], outbound: "direct" }, ...COMMON_RULES],
        "proxy",
      ),
    );
  });

  it("keeps its key order", () => {
    const cfg = build_tun_config({ hysteriaNode: hyNode });
    expect(Object.keys(cfg)).toEqual(["log", "dns", "inbounds", "outbounds", "route"]);
    expect(Object.keys(cfg.route as object)).toEqual([
      "auto_detect_interface",
      "default_domain_resolver",
      "rules",
      "final",
    ]);
    expect(Object.keys(cfg.dns as object)).toEqual(["servers", "final", "strategy"]);
  });

  it("fails through an unreadable Hysteria2 link", () => {
    expect(() => build_tun_config({ hysteriaNode: { rawLink: "hy2://%zz@h" } })).toThrow(Error);
  });
});
