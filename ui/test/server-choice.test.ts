import { describe, expect, it } from "vitest";
import { build_xray_opts } from "../src/state/connection";
import { BestScan, ServerChoice, pick_best_node } from "../src/state/server_choice";
import type { Subscription } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import { MemoryStorage } from "./connection-harness";

const n = (id: string, type: string, pingMs?: number, address = `h${id}.example`): Node => ({
  id,
  name: `N${id}`,
  address,
  port: 443,
  rawLink: "",
  type,
  ...(pingMs === undefined ? {} : { pingMs }),
});

const CASES = [
  ["the smallest latency above 0", [n("0", "vless", 80), n("1", "vless", 40), n("2", "trojan", 60)], null, "1"],
  ["the earlier node on a tie", [n("0", "vless", 90), n("1", "vless", 40), n("2", "vless", 40)], null, "1"],
  ["a VLESS node over a faster Hysteria2 one", [n("0", "hysteria2", 5), n("1", "vless", 70)], null, "1"],
  [
    "among all nodes when all are Hysteria2 or unknown",
    [n("0", "hysteria2", 90), n("1", "unknown"), n("2", "hysteria2", 30)],
    null,
    "2",
  ],
  [
    "0, -1 and absent as no latency",
    [n("0", "vless", 0), n("1", "vless", -1), n("2", "vless"), n("3", "vless", 120)],
    null,
    "3",
  ],
  [
    "the last node key without latencies",
    [n("0", "vless", 0), n("1", "vless", -1, "last.example")],
    "last.example:443",
    "1",
  ],
  [
    "no key match: the first candidate",
    [n("0", "hysteria2"), n("1", "vless"), n("2", "vless")],
    "gone.example:443",
    "1",
  ],
  [
    "a key match that is not a candidate is skipped",
    [n("0", "hysteria2", undefined, "last.example"), n("1", "vless")],
    "last.example:443",
    "1",
  ],
  ["nothing for an empty list", [], "x:1", null],
] as Array<[string, Node[], string | null, string | null]>;

describe("pick_best_node", () => {
  it.each(CASES)("%s", (_name, nodes, key, id) => {
    expect(pick_best_node(nodes, key)?.id ?? null).toBe(id);
  });

  // Read as an import takes a list in: in parts, in two shares joined in order.
  const scanned = (nodes: Node[], cut: number) => {
    const list = [...nodes];
    const shares = [list.slice(0, cut), list.slice(cut)].map((share) => {
      const scan = new BestScan<Node>();
      for (const node of share) scan.add([node]);
      return scan;
    });
    shares[0]!.then(shares[1]!).of(list);
    return list;
  };

  it.each(
    CASES.flatMap(([name, nodes, key]): Array<[string, Node[], string | null]> => [
      [name, nodes, key],
      [`${name}, no last node key`, nodes, null],
    ]),
  )("%s: the same node from a list scanned as it was taken in", (_name, nodes, key) => {
    for (let cut = 0; cut <= nodes.length; cut++)
      expect(pick_best_node(scanned(nodes, cut), key)).toBe(pick_best_node(nodes, key));
  });

  it("a list scanned as it was taken in is not read again while a latency or the lack of a last node key decides", () => {
    let reads = 0;
    const counted = (node: Node) =>
      new Proxy(node, { get: (target, key) => (reads++, target[key as keyof Node]) }) as Node;
    for (const [nodes, key] of [
      [[n("0", "hysteria2"), n("1", "vless"), n("2", "vless")], null],
      [[n("0", "vless"), n("1", "vless", 30, "last.example")], "h0.example:443"],
    ] as Array<[Node[], string | null]>) {
      const list = nodes.map(counted);
      const scan = new BestScan<Node>();
      scan.add(list);
      scan.of(list);
      reads = 0;
      expect(pick_best_node(list, key)).toBe(list[1]);
      expect(reads).toBe(0);
    }
  });
});

describe("server choice", () => {
  const setup = (s: Partial<Subscription>, store: Record<string, string> = {}) => {
    let active: Subscription | null = { id: "s", url: "u", addedAt: 1, nodes: [], ...s };
    const storage = new MemoryStorage(store);
    const choice = new ServerChoice(() => active, storage);
    return { choice, storage, set: (x: Subscription | null) => (active = x) };
  };

  it("Auto stands for the best node; a selection wins while it exists in the active subscription", () => {
    const { choice, set } = setup({ nodes: [n("0", "vless", 90), n("1", "vless", 20)] });
    expect(choice.selected_id).toBeNull();
    expect(choice.current_server()?.id).toBe("1");
    choice.select("0");
    expect(choice.current_server()?.id).toBe("0");
    set({ id: "t", url: "v", addedAt: 2, nodes: [n("5", "vless", 10)] });
    expect(choice.selected_node()).toBeNull();
    expect(choice.current_server()?.id).toBe("5");
    set(null);
    expect(choice.current_server()).toBeNull();
  });

  it("without Auto the first node is selected as soon as there is one", () => {
    const { choice, set } = setup({ autoServer: false, nodes: [] });
    expect(choice.auto_allowed()).toBe(false);
    expect(choice.current_server()).toBeNull();
    set({ id: "s", url: "u", addedAt: 1, autoServer: false, nodes: [n("0", "vless", 90), n("1", "vless", 20)] });
    expect(choice.selected_id).toBe("0");
    expect(choice.current_server()?.id).toBe("0");
  });

  it("reads the last node key at start and keeps the newest one", () => {
    const { choice, storage } = setup(
      { nodes: [n("0", "vless"), n("1", "vless", undefined, "k.example")] },
      { last_node_key: "k.example:443" },
    );
    expect(choice.best_node()?.id).toBe("1");
    choice.remember_connected({ address: "h0.example", port: 443 });
    expect(storage.getItem("last_node_key")).toBe("h0.example:443");
    expect(choice.best_node()?.id).toBe("0");
  });

  it("reads a list once for its best node, however often the panel and the tray ask; a new list afresh", () => {
    let reads = 0;
    const counted = (node: Node): Node =>
      Object.defineProperty({ ...node }, "pingMs", {
        enumerable: true,
        get: () => (reads++, node.pingMs),
      });
    const list = [n("0", "vless", 90), n("1", "vless", 20), n("2", "hysteria2", 5)].map(counted);
    const { choice, set } = setup({ nodes: list });
    expect(choice.best_node()?.id).toBe("1");
    const once = reads;
    for (let i = 0; i < 3; i++) {
      expect(choice.best_node()?.id).toBe("1");
      expect(choice.current_server()?.id).toBe("1");
    }
    expect(reads).toBe(once);
    // A latency batch replaces the list; the last server's key changes the answer where nothing was measured.
    set({ id: "s", url: "u", addedAt: 1, nodes: [n("0", "vless", 10), ...list.slice(1)] });
    expect(choice.current_server()?.id).toBe("0");
    set({ id: "s", url: "u", addedAt: 1, nodes: [n("0", "vless"), n("1", "vless")] });
    expect(choice.best_node()?.id).toBe("0");
    choice.remember_connected({ address: "h1.example", port: 443 });
    expect(choice.best_node()?.id).toBe("1");
  });
});

describe("build_xray_opts", () => {
  const routing = {
    globalProxy: true,
    domainStrategy: "IPIfNonMatch",
    routeOrder: "block-proxy-direct",
    directSites: [],
    directIp: [],
    proxySites: [],
    proxyIp: [],
    blockSites: [],
    blockIp: [],
  };
  it.each([
    ["defaults", {}, { ipPref: "auto", mux: false, routing }],
    [
      "stored values",
      {
        ip_pref: "ipv6",
        mux: "true",
        route_global_proxy: "false",
        route_domain_strategy: "AsIs",
        route_order: "direct-proxy-block",
      },
      {
        ipPref: "ipv6",
        mux: true,
        routing: { ...routing, globalProxy: false, domainStrategy: "AsIs", routeOrder: "direct-proxy-block" },
      },
    ],
    [
      "unknown choices and empty texts as defaults",
      { ip_pref: "v4", mux: "1", route_domain_strategy: "ipondemand", route_order: "" },
      { ipPref: "auto", mux: false, routing },
    ],
    [
      "fragmentation with empty values defaulted",
      { fragment: "true", frag_packets: "tlshello", frag_length: "", frag_interval: "" },
      { ipPref: "auto", mux: false, fragment: { packets: "tlshello", length: "50-100", interval: "10-20" }, routing },
    ],
    [
      "fragmentation values without the switch",
      { fragment: "false", frag_packets: "1-1" },
      { ipPref: "auto", mux: false, routing },
    ],
    [
      "lists split at LF and CR LF, trimmed, empties dropped",
      {
        route_direct_sites: " a.example \r\n\r\nb.example\n",
        route_block_ip: "10.0.0.0/8\n  \n",
        route_proxy_sites: "geosite:x",
      },
      {
        ipPref: "auto",
        mux: false,
        routing: {
          ...routing,
          directSites: ["a.example", "b.example"],
          blockIp: ["10.0.0.0/8"],
          proxySites: ["geosite:x"],
        },
      },
    ],
    [
      "the older direct and block keys while the new ones are absent",
      { direct_domains: "old.example", blocked_domains: "ads.example\nspy.example" },
      {
        ipPref: "auto",
        mux: false,
        routing: { ...routing, directSites: ["old.example"], blockSites: ["ads.example", "spy.example"] },
      },
    ],
    [
      "the new keys over the older ones, even when empty",
      { direct_domains: "old.example", route_direct_sites: "" },
      { ipPref: "auto", mux: false, routing },
    ],
  ])("%s", (_name, store, expected) => {
    const opts = build_xray_opts(new MemoryStorage(store as Record<string, string>));
    expect(opts).toEqual(expected);
    expect(Object.keys(opts)).toEqual(Object.keys(expected));
  });
});
