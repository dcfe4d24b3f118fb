import { afterEach, describe, expect, it, vi } from "vitest";
import {
  build_engine_chain_config,
  build_hysteria2_proxy_config,
  build_tun_config,
  engine_start_args,
} from "../src/core/singbox";
import { GEO_FAILED } from "../src/state/connection";
import { HY2, STOPS, TAVRIN, VLESS, harness, settle, sub } from "./connection-harness";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

const OPTS = {
  ipPref: "auto",
  mux: false,
  routing: {
    globalProxy: true,
    domainStrategy: "IPIfNonMatch",
    routeOrder: "block-proxy-direct",
    directSites: [],
    directIp: [],
    proxySites: [],
    proxyIp: [],
    blockSites: [],
    blockIp: [],
  },
};
const CONFIG = JSON.stringify({ outbounds: [{ tag: "proxy" }] });
const xrayBuild = (node: object, listenAddr: string, tunnel: boolean) => [
  "build_xray_config",
  { node, opts: OPTS, socksPort: 10808, httpPort: 10809, listenAddr, apiPort: 10085, tunnel },
];
const CHECK = ["check_connection", { httpPort: "10809" }];
const SET_PROXY = ["set_system_proxy", { socksPort: "10808", httpPort: "10809" }];
const APPS = { apps: [], onlySelected: false };
const IP = "203.0.113.7";

async function connectAndPoll(h: ReturnType<typeof harness>, node = VLESS) {
  void h.c.connect_node(node);
  await settle();
  await vi.advanceTimersByTimeAsync(700);
  await settle();
}

describe("connect road by node type and mode", () => {
  it.each([
    [
      "vless",
      "proxy",
      VLESS,
      [
        ["stop_tavrinoxel", {}],
        xrayBuild(VLESS, "127.0.0.1", false),
        ["start_xray", { configJson: CONFIG, assetDir: null }],
        CHECK,
        SET_PROXY,
      ],
    ],
    [
      "vless",
      "tun",
      VLESS,
      [
        ["resolve_host", { host: "de.example.net" }],
        ["stop_tavrinoxel", {}],
        xrayBuild(VLESS, "127.0.0.1", true),
        ["start_xray", { configJson: CONFIG, assetDir: null }],
        CHECK,
        [
          "start_tun",
          {
            configJson: JSON.stringify(
              build_tun_config({ socksPort: 10808, appRules: APPS, serverIp: IP, platform: "windows" }),
            ),
          },
        ],
        ["tun_status", {}],
      ],
    ],
    [
      "hysteria2",
      "proxy",
      HY2,
      [
        ["stop_tavrinoxel", {}],
        ["start_singbox", { configJson: JSON.stringify(build_hysteria2_proxy_config(HY2, 10808, 10809, "127.0.0.1")) }],
        CHECK,
        SET_PROXY,
      ],
    ],
    [
      "hysteria2",
      "tun",
      HY2,
      [
        ["resolve_host", { host: "fi.example.net" }],
        [
          "start_tun",
          {
            configJson: JSON.stringify(
              build_tun_config({ hysteriaNode: HY2, appRules: APPS, serverIp: IP, platform: "windows" }),
            ),
          },
        ],
        ["tun_status", {}],
      ],
    ],
    [
      "tavrinoxel",
      "proxy",
      TAVRIN,
      [
        [
          "start_tavrinoxel",
          {
            server: "ee.example.net:7443",
            token: "tok",
            serverName: "ee.example.net",
            cc: "cubic",
            maxStreams: 64,
            brutalBps: null,
            listen: "127.0.0.1:10820",
          },
        ],
        ["start_singbox", { configJson: JSON.stringify(build_engine_chain_config(10820, 10808, 10809, "127.0.0.1")) }],
        CHECK,
        SET_PROXY,
      ],
    ],
    [
      "tavrinoxel",
      "tun",
      TAVRIN,
      [
        ["resolve_host", { host: "ee.example.net" }],
        ["start_tavrinoxel", engine_start_args(TAVRIN, "127.0.0.1:10820")],
        ["start_singbox", { configJson: JSON.stringify(build_engine_chain_config(10820, 10808, 10809, "127.0.0.1")) }],
        CHECK,
        [
          "start_tun",
          {
            configJson: JSON.stringify(
              build_tun_config({
                socksPort: 10808,
                appRules: APPS,
                serverIp: IP,
                platform: "windows",
                engineChain: true,
              }),
            ),
          },
        ],
        ["tun_status", {}],
      ],
    ],
  ])("%s in %s mode", async (_t, mode, node, expected) => {
    const h = harness({ store: { tunnel_mode: mode } });
    h.fake.on("tun_status", () => true);
    await connectAndPoll(h, node);
    expect(h.road()).toEqual(expected);
    expect(h.c.status).toBe("connected");
    expect(h.state.body).toBe("connected");
    expect(h.c.last).toEqual({ node, listenAddr: "127.0.0.1", mode });
    expect(h.storage.getItem("last_node_key")).toBe(`${node.address}:${node.port}`);
    expect(h.c.sessionStart).toBe(Date.now() - (mode === "tun" ? 0 : 700));
    expect(h.toasts).toEqual([]);
  });

  it("listens on all interfaces only in proxy mode with allow_lan", async () => {
    const h = harness({ store: { allow_lan: "true" } });
    await connectAndPoll(h);
    expect(h.fake.argsOf("build_xray_config")[0].listenAddr).toBe("0.0.0.0");
    h.storage.setItem("tunnel_mode", "tun");
    h.fake.on("tun_status", () => true);
    await connectAndPoll(h);
    expect(h.fake.argsOf("build_xray_config")[1].listenAddr).toBe("127.0.0.1");
    expect(h.c.last?.listenAddr).toBe("127.0.0.1");
    await connectAndPoll(h, HY2);
    expect(h.fake.argsOf("start_singbox")).toEqual([]);
  });

  it.each([
    [
      "only a geoip address",
      { geoipUrl: "https://geo.example/geoip.dat" },
      { geoipUrl: "https://geo.example/geoip.dat", geositeUrl: null },
    ],
    [
      "only a geosite address",
      { geositeUrl: "https://geo.example/geosite.dat" },
      { geoipUrl: null, geositeUrl: "https://geo.example/geosite.dat" },
    ],
    ["no geo addresses", { directSites: ["a.example"] }, null],
  ])("provider profile with %s", async (_n, profile, geoArgs) => {
    const h = harness({ subs: [sub([VLESS], { routing: JSON.stringify(profile) })] });
    await connectAndPoll(h);
    expect(h.fake.argsOf("ensure_geo_assets")).toEqual(geoArgs ? [geoArgs] : []);
    expect(h.fake.argsOf("start_xray")[0].assetDir).toBe(geoArgs ? "/tmp/geo" : null);
    expect(h.c.status).toBe("connected");
  });

  it("a failed geo download stops the connect with its own message", async () => {
    const h = harness({ subs: [sub([VLESS], { routing: JSON.stringify({ geoipUrl: "https://geo.example/g" }) })] });
    h.fake.on("ensure_geo_assets", () => Promise.reject("geo download failed: 404"));
    await connectAndPoll(h);
    expect(h.names()).toEqual(["stop_tavrinoxel", "ensure_geo_assets", ...STOPS]);
    expect(h.c.status).toBe("error");
    expect(h.toasts).toEqual([{ text: GEO_FAILED, kind: "error", ms: 4000 }]);
  });

  it.each([
    ["build_xray_config", "en"],
    ["start_xray", "en"],
    ["set_system_proxy", "ru"],
  ] as const)("a failed %s shows the generic message in Russian whatever the language", async (cmd, lang) => {
    const h = harness({ lang });
    h.fake.on(cmd, () => Promise.reject("Xray не принял конфигурацию: bad"));
    await connectAndPoll(h);
    expect(h.names().slice(-4)).toEqual(STOPS);
    expect(h.c.status).toBe("error");
    expect(h.c.sessionStart).toBeNull();
    expect(h.toasts).toEqual([{ text: "Ошибка при подключении", kind: "error", ms: 4000 }]);
  });

  it("a builder that cannot read the link shows its own message", async () => {
    const h = harness();
    await connectAndPoll(h, { ...HY2, rawLink: "hysteria2://%zz@fi.example.net:8443" });
    expect(h.c.status).toBe("error");
    expect(h.toasts).toHaveLength(1);
    expect(h.toasts[0].text).not.toBe("Ошибка при подключении");
    expect(h.toasts[0].ms).toBe(4000);
  });

  it.each([
    ["an error thrown on the road", () => Promise.reject(new TypeError("x.map is not a function"))],
    [
      "a stack overflow on a deeply nested provider configuration",
      (args: Record<string, unknown>) => JSON.stringify(args),
    ],
  ])("%s shows the generic message", async (_n, answer) => {
    let deep: Record<string, unknown> = {};
    for (let i = 0; i < 200_000; i++) deep = { inner: deep };
    const h = harness({ lang: "en" });
    h.fake.on("build_xray_config", answer);
    await connectAndPoll(h, { ...VLESS, providerConfig: deep });
    expect(h.c.status).toBe("error");
    expect(h.toasts).toEqual([{ text: "Ошибка при подключении", kind: "error", ms: 4000 }]);
  });

  it.each([
    ["proxy", "en", "Failed to establish connection through the server. Try another server."],
    ["proxy", "ru", "Не удалось установить соединение через сервер. Попробуйте другой сервер."],
    ["tun", "en", "Failed to connect via server. Try another."],
    ["tun", "ru", "Не удалось подключиться через сервер. Попробуйте другой."],
  ])("a failed tunnel check in %s mode (%s)", async (mode, lang, text) => {
    const h = harness({ store: { tunnel_mode: mode }, lang: lang as "ru" | "en" });
    h.fake.on("check_connection", () => Promise.reject("Tunnel check failed after retries: timeout"));
    await connectAndPoll(h);
    expect(h.names().slice(-5)).toEqual(["check_connection", ...STOPS]);
    expect(h.c.status).toBe("error");
    expect(h.toasts).toEqual([{ text, kind: "error", ms: 4500 }]);
  });

  it("without a subscription or server it only asks for a subscription", async () => {
    const h = harness({ subs: [sub([])], lang: "en" });
    await h.c.connect_node();
    h.state.subs = [];
    h.c.toggle_connection();
    expect(h.toasts).toEqual([
      { text: "Add a subscription first", kind: "error", ms: 2600 },
      { text: "Add a subscription first", kind: "error", ms: 2600 },
    ]);
    expect(h.c.attempt).toBe(0);
    expect(h.c.status).toBe("disconnected");
    expect(h.road()).toEqual([]);
  });

  it("takes the selected node, else the best one", async () => {
    const h = harness({
      subs: [
        sub([
          { ...VLESS, id: "0", pingMs: 90 },
          { ...VLESS, id: "1", address: "b.example", pingMs: 30 },
        ]),
      ],
    });
    await h.c.connect_node();
    expect(h.fake.argsOf("build_xray_config")[0].node).toMatchObject({ address: "b.example" });
    h.choice.select("0");
    await h.c.connect_node();
    expect(h.fake.argsOf("build_xray_config")[1].node).toMatchObject({ address: "de.example.net" });
  });
});

describe("a selection the active subscription no longer holds", () => {
  const nodes = [
    { ...VLESS, id: "0", name: "First", address: "a.example", pingMs: 90 },
    { ...VLESS, id: "1", name: "Fastest", address: "b.example", pingMs: 30 },
    { ...VLESS, id: "9", name: "Gone", address: "c.example", pingMs: 10 },
  ];
  it.each([
    ["without Auto the first node is selected", false, "0", "First"],
    ["with Auto it counts as Auto", true, null, "Fastest"],
  ])("%s; the tray, the notification and the connect name one server", async (_n, auto, selected, name) => {
    const h = harness({ subs: [sub(nodes, { autoServer: auto })], focused: false });
    h.choice.select("9");
    // A refresh shortened the list.
    h.state.subs = [sub(nodes.slice(0, 2), { autoServer: auto })];
    expect(h.choice.selected_id).toBe(selected);
    h.c.push_tray_texts();
    expect(h.fake.effects.at(-1)).toContain(`|${name}|`);
    await h.c.connect_node();
    await settle();
    expect(h.c.status).toBe("connected");
    expect(h.fake.argsOf("build_xray_config")[0].node).toMatchObject({ name });
    expect(h.fake.effects).toContain(`notify QUORVATIDE: Подключено · ${name}`);
    expect(h.fake.effects.filter((e) => e.startsWith("tray 🟢")).at(-1)).toContain(`|${name}|`);
  });
});
