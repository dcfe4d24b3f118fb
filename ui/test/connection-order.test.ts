// Which sequence may still act: supersession at every wait, the ordered queue, disconnect against a newer
// connect, and the clean-up when the mode changes between two connections.
import { afterEach, describe, expect, it, vi } from "vitest";
import { HY2, STOPS, TAVRIN, VLESS, harness, settle, sub, connectedIn } from "./connection-harness";
import type { Node } from "../src/core/node";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

const GEO = JSON.stringify({ geoipUrl: "https://geo.example/geoip.dat" });
const ANSWER: Record<string, unknown> = {
  tun_status: true,
  resolve_host: "203.0.113.7",
  build_xray_config: {},
  ensure_geo_assets: "/g",
};

describe("a superseded attempt", () => {
  const rows: Array<[string, string, Node, string]> = [
    ["proxy", "vless", VLESS, "stop_tavrinoxel"],
    ["proxy", "vless", VLESS, "ensure_geo_assets"],
    ["proxy", "vless", VLESS, "build_xray_config"],
    ["proxy", "vless", VLESS, "start_xray"],
    ["proxy", "vless", VLESS, "check_connection"],
    ["proxy", "vless", VLESS, "set_system_proxy"],
    ["proxy", "hysteria2", HY2, "start_singbox"],
    ["proxy", "tavrinoxel", TAVRIN, "start_tavrinoxel"],
    ["proxy", "tavrinoxel", TAVRIN, "start_singbox"],
    ["tun", "vless", VLESS, "resolve_host"],
    ["tun", "vless", VLESS, "check_connection"],
    ["tun", "vless", VLESS, "start_tun"],
    ["tun", "vless", VLESS, "tun_status"],
    ["tun", "hysteria2", HY2, "start_tun"],
  ];
  for (const outcome of ["answers", "fails"] as const) {
    it.each(rows)(
      `%s mode, %s: cancelled while %s is in flight, which then ${outcome}`,
      async (mode, _t, node, held) => {
        const h = harness({ store: { tunnel_mode: mode }, subs: [sub([node], { routing: GEO })] });
        const hold = h.fake.defer(held);
        void h.c.connect_node(node);
        await settle();
        if (held === "tun_status") await vi.advanceTimersByTimeAsync(700);
        expect(hold).toHaveLength(1);
        const mark = h.mark();
        void h.c.cancel_connection();
        expect(h.c.status).toBe("disconnected");
        if (outcome === "answers") hold[0].resolve(ANSWER[held] ?? null);
        else hold[0].reject("late failure");
        await settle();
        await vi.advanceTimersByTimeAsync(60_000);
        expect(h.names(mark)).toEqual(STOPS);
        expect(h.c.status).toBe("disconnected");
        expect(h.toasts).toEqual([]);
      },
    );
  }

  it("cancelled during a TUN poll wait sends no further tun_status", async () => {
    const h = harness({ store: { tunnel_mode: "tun" } });
    void h.c.connect_node(VLESS);
    await settle();
    await vi.advanceTimersByTimeAsync(300);
    const mark = h.mark();
    void h.c.cancel_connection();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.names(mark)).toEqual(STOPS);
    expect(h.toasts).toEqual([]);
  });

  it("a newer connect takes over; the older one sends nothing more", async () => {
    const h = harness();
    const hold = h.fake.defer("start_xray");
    void h.c.connect_node(VLESS);
    await settle();
    void h.c.connect_node(HY2);
    hold[0].resolve(null);
    await settle();
    expect(h.names()).toEqual([
      "stop_tavrinoxel",
      "build_xray_config",
      "start_xray",
      "stop_tavrinoxel",
      "start_singbox",
      "check_connection",
      "set_system_proxy",
    ]);
    expect(h.c.status).toBe("connected");
    expect(h.c.last?.node).toBe(HY2);
  });
});

describe("the ordered queue", () => {
  it.each([
    ["proxy", "set_system_proxy"],
    ["tun", "start_tun"],
  ])("in %s mode a cancel's stops wait for a held %s", async (mode, held) => {
    const h = harness({ store: { tunnel_mode: mode } });
    const hold = h.fake.defer(held);
    void h.c.connect_node(VLESS);
    await settle();
    const mark = h.mark();
    void h.c.cancel_connection();
    await settle();
    expect(h.c.status).toBe("disconnected");
    expect(h.names(mark)).toEqual([]);
    hold[0].resolve(null);
    await settle();
    expect(h.names(mark)).toEqual(STOPS);
  });

  it("a cancel during the tunnel check stops at once", async () => {
    const h = harness();
    h.fake.defer("check_connection");
    void h.c.connect_node(VLESS);
    await settle();
    const mark = h.mark();
    void h.c.cancel_connection();
    await settle();
    expect(h.names(mark)).toEqual(STOPS);
  });

  it("no start lands between the four stops, and a disconnect leaves a newer connect's status alone", async () => {
    const h = harness();
    await connectedIn(h, "proxy", VLESS);
    const hold = h.fake.defer("clear_system_proxy");
    const mark = h.mark();
    const done = h.c.disconnect_all();
    await settle();
    void h.c.connect_node(HY2);
    await settle();
    expect(h.names(mark)).toEqual(["clear_system_proxy"]);
    h.fake.on("clear_system_proxy", () => null);
    const singbox = h.fake.defer("start_singbox");
    hold[0].resolve(null);
    await done;
    await settle();
    expect(h.c.status).toBe("connecting");
    singbox[0].resolve(null);
    await settle();
    expect(h.names(mark)).toEqual([
      ...STOPS,
      "stop_tavrinoxel",
      "start_singbox",
      "check_connection",
      "set_system_proxy",
    ]);
    expect(h.c.status).toBe("connected");
  });
});

describe("switching modes while connected", () => {
  it("proxy to TUN clears the system proxy once the tunnel is up", async () => {
    const h = harness();
    await connectedIn(h, "proxy", VLESS);
    const mark = h.mark();
    await connectedIn(h, "tun", VLESS);
    expect(h.names(mark)).toEqual([
      "resolve_host",
      "stop_tavrinoxel",
      "build_xray_config",
      "start_xray",
      "check_connection",
      "start_tun",
      "tun_status",
      "clear_system_proxy",
    ]);
    expect(h.c.last?.mode).toBe("tun");
  });

  it("TUN to proxy takes the tunnel down after the system proxy is set", async () => {
    const h = harness();
    await connectedIn(h, "tun", VLESS);
    const mark = h.mark();
    await connectedIn(h, "proxy", VLESS);
    expect(h.names(mark)).toEqual([
      "stop_tavrinoxel",
      "build_xray_config",
      "start_xray",
      "check_connection",
      "set_system_proxy",
      "stop_tun",
    ]);
  });

  it("a Hysteria2 TUN connect stops the local proxy and engine the page left running", async () => {
    const h = harness();
    await connectedIn(h, "proxy", TAVRIN);
    const mark = h.mark();
    await connectedIn(h, "tun", HY2);
    expect(h.names(mark)).toEqual([
      "resolve_host",
      "start_tun",
      "tun_status",
      "clear_system_proxy",
      "stop_xray",
      "stop_tavrinoxel",
    ]);
  });

  it("after a disconnect nothing is left to undo", async () => {
    const h = harness();
    await connectedIn(h, "proxy", TAVRIN);
    await h.c.disconnect_all();
    const mark = h.mark();
    await connectedIn(h, "tun", HY2);
    expect(h.names(mark)).toEqual(["resolve_host", "start_tun", "tun_status"]);
  });
});

describe("a routing profile applied", () => {
  const profile = {
    globalProxy: false,
    domainStrategy: "AsIs",
    routeOrder: "block-proxy-direct",
    directSites: ["a.example"],
    directIp: [],
    proxySites: [],
    proxyIp: [],
    blockSites: [],
    blockIp: [],
  };

  it("while connected restarts the core with the new options", async () => {
    const h = harness();
    await connectedIn(h, "proxy", VLESS);
    const mark = h.mark();
    h.routing.apply_routing_profile(profile, false);
    await settle();
    expect(h.names(mark)).toEqual([
      "stop_tavrinoxel",
      "build_xray_config",
      "start_xray",
      "check_connection",
      "set_system_proxy",
    ]);
    expect(h.fake.argsOf("build_xray_config").at(-1)?.opts).toMatchObject({
      routing: { globalProxy: false, domainStrategy: "AsIs", directSites: ["a.example"] },
    });
    expect(h.c.status).toBe("connected");
  });

  it("while connecting supersedes the running attempt; while disconnected only writes the settings", async () => {
    const h = harness();
    const held = h.fake.defer("start_xray");
    void h.c.connect_node();
    await settle();
    h.routing.apply_routing_profile(profile, false);
    await settle();
    expect(h.c.attempt).toBe(2);
    held[0].resolve(null);
    await settle();
    held[1].resolve(null);
    await settle();
    expect(h.c.status).toBe("connected");
    expect(h.names().filter((c) => c === "check_connection")).toHaveLength(1);
    await h.c.disconnect_all();
    const mark = h.mark();
    h.routing.apply_routing_profile(profile, false);
    await settle();
    expect(h.names(mark)).toEqual([]);
  });
});
