import { afterEach, describe, expect, it, vi } from "vitest";
import {
  hysteria2_outbound_to_link,
  is_quic_node,
  is_share_link,
  main_protocol,
  outbound_address,
  plain_link_parts,
  query_param,
  share_link_to_node,
  transport_label,
  xray_config_to_node,
} from "../src/core/links";
import type { Node } from "../src/core/node";
import { fixture_mismatches } from "./link-fixture";
import { link_parts_mismatches } from "./link-parts-table";
import { share_link_rows } from "./support/share-link-rows";

const rows = share_link_rows;

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const b64url = (s: string) => Buffer.from(s, "utf8").toString("base64url");

afterEach(() => vi.restoreAllMocks());

describe("shared link fixture", () => {
  it("every row reads as the engine reads it (or as its page values say)", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(rows.length).toBeGreaterThan(50);
    expect(fixture_mismatches(rows)).toEqual([]);
  });
});

describe("share links", () => {
  it.each([
    ["vless://x", true],
    ["VLESS://x", true],
    ["Hy2://x", true],
    ["tavrinoxel://x", true],
    ["ss:/x", false],
    ["socks://x", false],
    [" vless://x", false],
  ])("scheme test %s", (text, ok) => expect(is_share_link(text)).toBe(ok));

  it("a vmess payload in the URL-safe alphabet without padding reads as the standard form", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const payload = JSON.stringify({ ps: "Сервер 🚀 ??>", add: "h.test", port: "8443", net: "ws" });
    const a = share_link_to_node("vmess://" + b64(payload), "0");
    const b = share_link_to_node("vmess://" + b64url(payload).replace(/=+$/, ""), "0");
    expect(a).toMatchObject({ name: "Сервер 🚀 ??>", address: "h.test", port: 8443, transport: "WS" });
    expect({ ...b, rawLink: "" }).toEqual({ ...a, rawLink: "" });
  });

  it.each([
    [{ port: 0 }, 0],
    [{ port: "0443" }, 443],
    [{ port: "443abc" }, undefined],
    [{ port: "-1" }, undefined],
    [{ port: true }, undefined],
    [{ port: 65536 }, undefined],
    [{}, undefined],
  ])("vmess port %j -> %s", (fields, port) => {
    const n = share_link_to_node("vmess://" + b64(JSON.stringify({ add: "h", ...fields })), "0");
    expect(n.type).toBe("vmess");
    expect(n.port).toBe(port);
    expect("port" in n).toBe(port !== undefined);
  });

  it("a link without a port has none; hysteria2 and tunnel-engine links default to 443", () => {
    expect("port" in share_link_to_node("vless://u@h.test", "0")).toBe(false);
    expect("port" in share_link_to_node("ss://YWVzOnA@h.test#s", "0")).toBe(false);
    expect(share_link_to_node("hysteria2://u@h.test", "0").port).toBe(443);
    expect(share_link_to_node("tavrinoxel://u@h.test", "0").port).toBe(443);
  });

  it.each([
    ["tavrinoxel://tok%20en@h.test", { token: "tok en", sni: "h.test", cc: "brutal", maxStreams: 256 }],
    ["tavrinoxel://t@h.test?cc=CUBIC&brutal_bps=100", { token: "t", sni: "h.test", cc: "cubic", maxStreams: 256 }],
    ["tavrinoxel://t@h.test?streams=8&sni=s.test", { token: "t", sni: "s.test", cc: "brutal", maxStreams: 8 }],
    ["tavrinoxel://t@h.test?max_streams=0&streams=8", { token: "t", sni: "h.test", cc: "brutal", maxStreams: 256 }],
    [
      "tavrinoxel://t@h.test?max_streams=12x&brutal_bps=5000",
      { token: "t", sni: "h.test", cc: "brutal", maxStreams: 12, brutalBps: 5000 },
    ],
    ["tavrinoxel://t@h.test?brutal_bps=0&sni=", { token: "t", sni: "", cc: "brutal", maxStreams: 256 }],
    ["tavrinoxel://@h.test?cc=bbr", { token: "", sni: "h.test", cc: "brutal", maxStreams: 256 }],
  ])("tunnel-engine parameters of %s", (link, tavrin) => {
    expect(share_link_to_node(link, "0").tavrin).toEqual(tavrin);
  });

  it("an unreadable link warns with its scheme only", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const link = "vless://s3cret-uuid@:443#x";
    expect(share_link_to_node(link, "4")).toEqual({
      id: "4",
      name: "Unsupported Link",
      address: "",
      port: 0,
      type: "unknown",
      rawLink: link,
    });
    share_link_to_node("no scheme s3cret", "5");
    expect(warn.mock.calls).toEqual([["Failed to parse link: vless"], ["Failed to parse link: (no scheme)"]]);
  });

  it.each([
    ["ws", "reality", "WS"],
    ["WebSocket", undefined, "WS"],
    ["GRPC", "tls", "gRPC"],
    ["splithttp", "", "XHTTP"],
    ["h2c", "", "HTTP/2"],
    ["mKCP", "", "mKCP"],
    [undefined, "REALITY", "Reality"],
    ["tcp", "xtls", "TLS"],
    ["", "tls", "TLS"],
    ["quic", "none", "TCP"],
    ["\u212Acp", "", "mKCP"],
    ["constructor", "", "TCP"],
    [undefined, undefined, "TCP"],
  ])("transport_label(%s, %s) = %s", (net, sec, label) => expect(transport_label(net, sec)).toBe(label));
});

const vlessOut = {
  protocol: "vless",
  tag: "main",
  settings: { vnext: [{ address: "v.test", port: 8443, users: [{ id: "u" }] }] },
  streamSettings: { network: "grpc", security: "reality" },
};

describe("link parts", () => {
  it("the direct reading agrees with the platform's URL parser wherever it reads a link", () => {
    expect(link_parts_mismatches(30000)).toEqual([]);
  });

  it.each([
    [
      "0f3c@Node1.Provider.example:443?type=ws&security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt",
      { username: "0f3c", hostname: "node1.provider.example", port: 443 },
    ],
    ["s%40t:x@10.0.0.1:80/?sni=a#T 1", { username: "s%40t", hostname: "10.0.0.1", port: 80 }],
    ["YWVz@h.test#ss", { username: "YWVz", hostname: "h.test", port: undefined }],
  ])("the usual link %s is read without the URL parser", (rest, want) => {
    expect(plain_link_parts(rest)).toMatchObject(want);
  });
});

describe("query_param", () => {
  it("reads a link's query as the platform's parameter object does", () => {
    const parts = ["a", "b", "=", "&", "+", "%2B", "%20", "%", "%E2%82%AC", "%FF", "%EF%BB%BF", "Я", "?", "#"];
    let x = 5;
    for (let k = 0; k < 3000; k++) {
      let query = "";
      // The generator's high bits: its low bits repeat too soon to reach every part.
      for (let n = ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16) % 10; n > 0; n--)
        query += parts[((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) >>> 16) % parts.length];
      const url = new URL("http://h.test/?" + query);
      for (const name of [...url.searchParams.keys(), "zz", ""]) {
        const want = url.searchParams.get(name) ?? undefined;
        expect([query, name, query_param(url.search, name)]).toEqual([query, name, want]);
      }
    }
  });
});

describe("xray_config_to_node", () => {
  it("reads the main outbound past a direct one and keeps the provider's sections", () => {
    const vlessCopy = structuredClone(vlessOut);
    const config = {
      remarks: "DE",
      outbounds: [{ protocol: "freedom", tag: "direct" }, vlessCopy],
      dns: { servers: ["1.1.1.1"] },
      routing: { rules: [{ outboundTag: "direct" }] },
      observatory: { subjectSelector: ["main"] },
    };
    const n = xray_config_to_node(config, "3")!;
    expect(n).toEqual({
      id: "3",
      name: "DE",
      address: "v.test",
      port: 8443,
      type: "vless",
      transport: "gRPC",
      rawLink: "",
      outbound: { ...vlessOut, tag: "proxy" },
      providerDns: config.dns,
      providerRouting: config.routing,
      providerObservatory: { observatory: config.observatory },
      providerConfig: config,
    });
    // Deep copies: the stored node does not change with the configuration it came from.
    vlessCopy.settings.vnext[0]!.address = "changed";
    expect(n.providerConfig).not.toEqual(config);
    expect((n.outbound!.settings as typeof vlessOut.settings).vnext[0]!.address).toBe("v.test");
  });

  it.each([
    ["only infrastructure outbounds", { outbounds: [{ protocol: "freedom" }, { protocol: "blackhole" }] }],
    ["no outbounds", { remarks: "x" }],
    ["not an object", "text"],
    ["null", null],
  ])("gives no node for %s", (_, config) => expect(xray_config_to_node(config, "0")).toBeUndefined());

  it("takes an outbound tagged like an infrastructure one when there is no other", () => {
    const n = xray_config_to_node({ tag: "t", outbounds: [{ ...vlessOut, tag: "direct" }] }, "0")!;
    expect([n.name, n.type, n.outbound?.tag]).toEqual(["t", "vless", "proxy"]);
  });

  it("an empty rules list gives no providerRouting; ss becomes shadowsocks; no remarks gives Node", () => {
    const n = xray_config_to_node(
      {
        outbounds: [{ protocol: "SS", settings: { servers: [{ address: "s.test", port: "8388" }] } }],
        routing: { rules: [] },
      },
      "0",
    )!;
    expect(n).toMatchObject({ name: "Node", type: "shadowsocks", address: "s.test", port: 8388, transport: "TCP" });
    expect("providerRouting" in n || "providerDns" in n || "providerObservatory" in n).toBe(false);
  });

  it("another protocol gives an xray node that carries only the configuration", () => {
    const config = { remarks: "wg", outbounds: [{ protocol: "wireguard", settings: { address: "w.test" } }] };
    expect(xray_config_to_node(config, "1")).toEqual({
      id: "1",
      name: "wg",
      address: "w.test",
      port: 443,
      type: "xray",
      rawLink: "",
      providerConfig: config,
    });
  });

  it("hysteria2 goes through a link and keeps the configuration's name", () => {
    const hy = {
      protocol: "hysteria2",
      settings: { address: "2001:db8::1", port: 9443 },
      streamSettings: { hysteriaSettings: { auth: "a b" }, tlsSettings: { serverName: "h.test" } },
    };
    const n = xray_config_to_node({ remarks: "HY", outbounds: [hy] }, "2")!;
    expect(n).toMatchObject({ id: "2", name: "HY", address: "[2001:db8::1]", port: 9443, type: "hysteria2" });
    expect(n.rawLink).toBe("hysteria2://a%20b@[2001:db8::1]:9443?sni=h.test#HY");
    expect(n.providerConfig).toBeUndefined();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const bad = xray_config_to_node({ remarks: "HY", outbounds: [{ protocol: "hysteria2", settings: {} }] }, "3")!;
    expect([bad.name, bad.type]).toEqual(["HY", "unknown"]);
  });

  it.each([
    [
      { server: "t.test", token: "k", tls: { serverName: "a.test" }, maxStreams: "16", brutalBps: 1000 },
      {},
      {
        address: "t.test",
        port: 4433,
        type: "tavrinoxel",
        transport: "Tavrinoxel",
        tavrin: { token: "k", sni: "a.test", cc: "brutal", maxStreams: 16, brutalBps: 1000 },
      },
    ],
    [
      { server: "t.test", serverPort: 7000, token: "k", disableBrutal: "yes", brutalBps: 1000, maxStreams: 0 },
      { tlsSettings: { serverName: "b.test" } },
      {
        address: "t.test",
        port: 7000,
        type: "tavrinoxel",
        tavrin: { token: "k", sni: "b.test", cc: "cubic", maxStreams: 256 },
      },
    ],
    [
      { server: "t.test", token: "k", disableBrutal: 0 },
      {},
      { tavrin: { token: "k", sni: "t.test", cc: "brutal", maxStreams: 256 } },
    ],
    [{ server: "t.test" }, {}, { address: "t.test", port: 4433, type: "unknown" }],
  ])("tunnel-engine outbound %j", (settings, streamSettings, want) => {
    const n = xray_config_to_node({ outbounds: [{ protocol: "tavrinoxel", settings, streamSettings }] }, "0")!;
    expect(n).toMatchObject({ ...want, rawLink: "" });
    if (n.type === "unknown") expect("transport" in n || "tavrin" in n).toBe(false);
  });
});

describe("outbound helpers", () => {
  it.each([
    [{ settings: { vnext: [{ address: "a", port: 1 }] } }, "a", 1],
    [{ settings: { servers: [{ address: "b" }], port: 5 } }, "b", 5],
    [{ settings: { address: "c", port: "0" } }, "c", 443],
    [{ settings: { address: "d", port: "x" } }, "d", 443],
    [{ settings: { vnext: [] } }, "", 443],
    [{}, "", 443],
  ])("outbound_address(%j)", (o, address, port) => expect(outbound_address(o)).toEqual({ address, port }));

  it("hysteria2 links: query order, form encoding and the percent-encoding set", () => {
    const link = hysteria2_outbound_to_link(
      {
        settings: { address: "h.test", auth: "ignored" },
        streamSettings: {
          hysteriaSettings: { password: "p@ss wörd!*'()~", obfs_password: "o b&c" },
          tlsSettings: { serverName: "s.test", alpn: ["h3", "h2"], allowInsecure: true },
        },
      },
      "Имя #1",
    );
    expect(link).toBe(
      "hysteria2://p%40ss%20w%C3%B6rd!*'()~@h.test:443?sni=s.test&alpn=h3%2Ch2&insecure=1&obfs=salamander&obfs-password=o+b%26c#%D0%98%D0%BC%D1%8F%20%231",
    );
    expect(hysteria2_outbound_to_link({ settings: { address: "::1", port: 8443 } }, "")).toBe(
      "hysteria2://@[::1]:8443#",
    );
  });

  it("main protocol and QUIC measurement", () => {
    const base: Node = { id: "0", name: "n", address: "", type: "vless", rawLink: "" };
    const cfg = (protocols: string[]) => ({ outbounds: protocols.map((protocol) => ({ protocol })) });
    expect(main_protocol({ ...base, providerConfig: cfg(["freedom", "Hysteria"]) })).toBe("hysteria");
    expect(is_quic_node({ ...base, providerConfig: cfg(["freedom", "Hysteria"]) })).toBe(true);
    expect(main_protocol({ ...base, providerConfig: cfg(["freedom"]), outbound: { protocol: "Trojan" } })).toBe(
      "trojan",
    );
    expect(main_protocol({ ...base, type: "TAVRINOXEL" })).toBe("tavrinoxel");
    expect(is_quic_node({ ...base, type: "hysteria2" })).toBe(true);
    expect(is_quic_node(base)).toBe(false);
  });
});
