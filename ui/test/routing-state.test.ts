import { describe, expect, it } from "vitest";
import { default_routing_profile, type RoutingProfile } from "../src/core/routing";
import { RoutingProfiles } from "../src/state/routing";
import { readSettings, type KeyValue } from "../src/state/settings";

class MemoryStorage implements KeyValue {
  map = new Map<string, string>();
  writes: string[] = [];
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.writes.push(key);
    this.map.set(key, value);
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
}

function setup(language: string | null = null) {
  const storage = new MemoryStorage();
  if (language !== null) storage.map.set("language", language);
  const toasts: Array<[string, string]> = [];
  const pageState: unknown[] = [];
  let notices = 0;
  const routing = new RoutingProfiles({
    storage: () => storage,
    show_toast: (text, kind) => toasts.push([text, kind]),
    on_settings: (v) => pageState.push(v),
  });
  routing.on_routing_changed(() => notices++);
  return { storage, toasts, pageState, routing, notices: () => notices };
}

const PROFILE: RoutingProfile = {
  ...default_routing_profile(),
  globalProxy: false,
  domainStrategy: "AsIs",
  routeOrder: "direct-proxy-block",
  directSites: ["a.example", "b.example", "geosite:ru"],
  directIp: [],
  proxySites: ["p.example", "q.example"],
  blockIp: ["10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"],
  geoipUrl: "https://g.example/geoip.dat",
};
const STORED = {
  route_global_proxy: "false",
  route_domain_strategy: "AsIs",
  route_order: "direct-proxy-block",
  route_direct_sites: "a.example\nb.example\ngeosite:ru",
  route_direct_ip: "",
  route_proxy_sites: "p.example\nq.example",
  route_proxy_ip: "",
  route_block_sites: "",
  route_block_ip: "10.0.0.1\n10.0.0.2\n10.0.0.3\n10.0.0.4\n10.0.0.5",
};

describe("apply_routing_profile", () => {
  it("writes the nine route settings at once and nothing of the geo addresses", () => {
    const s = setup();
    s.routing.apply_routing_profile(PROFILE, false);
    expect(Object.fromEntries(s.storage.map)).toEqual(STORED);
    expect(s.storage.writes).toEqual(Object.keys(STORED));
    // What the page's state takes is what local storage now reads back as.
    expect(s.pageState).toHaveLength(1);
    expect(s.pageState[0]).toEqual(
      Object.fromEntries(Object.keys(STORED).map((k) => [k, readSettings(s.storage)[k as keyof typeof STORED]])),
    );
    expect(s.toasts).toEqual([]);
    expect(s.notices()).toBe(1);
  });

  it.each([
    [null, "Роутинг импортирован (10 правил)"],
    ["ru", "Роутинг импортирован (10 правил)"],
    ["en", "Routing imported (10 rules)"],
  ])("user-initiated, language %s: one toast with the number of list entries", (lang, text) => {
    const s = setup(lang);
    s.routing.apply_routing_profile(PROFILE, true);
    expect(s.toasts).toEqual([[text, "info"]]);
    expect(s.notices()).toBe(1);
  });
});

describe("link operations", () => {
  const json = JSON.stringify({ DirectSites: ["x.example"], ProxyIp: ["1.2.3.4"] });
  it.each([
    ["ru", "Роутинг импортирован (2 правил)"],
    ["en", "Routing imported (2 rules)"],
  ])("a readable profile is imported by the user (%s)", (lang, text) => {
    const s = setup(lang);
    s.routing.add_routing_from_link(`quorvatide://routing/add/${encodeURIComponent(json)}`);
    expect(s.storage.map.get("route_direct_sites")).toBe("x.example");
    expect(s.storage.map.get("route_proxy_ip")).toBe("1.2.3.4");
    expect(s.toasts).toEqual([[text, "info"]]);
    expect(s.notices()).toBe(1);
  });

  it.each([
    ["ru", "Не удалось разобрать роутинг"],
    ["en", "Couldn't parse routing"],
  ])("an unreadable one changes nothing and says so (%s)", (lang, text) => {
    const s = setup(lang);
    s.storage.map.set("route_direct_sites", "kept.example");
    s.routing.add_routing_from_link("");
    s.routing.add_routing_from_link("quorvatide://routing/add/%zz");
    expect(s.storage.map.get("route_direct_sites")).toBe("kept.example");
    expect(s.storage.writes).toEqual([]);
    expect(s.toasts).toEqual([
      [text, "error"],
      [text, "error"],
    ]);
    expect(s.notices()).toBe(0);
  });

  it.each([
    ["ru", "Роутинг выключен (правила очищены)"],
    ["en", "Routing disabled (rules cleared)"],
  ])("routing off resets the route settings with its own toast only (%s)", (lang, text) => {
    const s = setup(lang);
    s.routing.apply_routing_profile(PROFILE, false);
    s.routing.routing_off();
    expect(Object.fromEntries(s.storage.map)).toEqual({
      language: lang,
      route_global_proxy: "true",
      route_domain_strategy: "IPIfNonMatch",
      route_order: "block-proxy-direct",
      route_direct_sites: "",
      route_direct_ip: "",
      route_proxy_sites: "",
      route_proxy_ip: "",
      route_block_sites: "",
      route_block_ip: "",
    });
    expect(s.toasts).toEqual([[text, "info"]]);
    expect(s.notices()).toBe(2);
  });
});

describe("the subscription's own profile", () => {
  const A = JSON.stringify({ directSites: ["a.example"] });
  const A2 = JSON.stringify({ directSites: ["a2.example"] });
  const B = Buffer.from(JSON.stringify({ DirectSites: ["b.example"] })).toString("base64");
  type Step = [{ id: string; routing?: string | null } | null, string | null];
  // Each step: the active subscription, then the direct list written (null: nothing applied).
  it.each<[string, Step[]]>([
    [
      "applied once per subscription and text",
      [
        [{ id: "a", routing: A }, "a.example"],
        [{ id: "a", routing: A }, null],
      ],
    ],
    [
      "a changed text after a refresh applies",
      [
        [{ id: "a", routing: A }, "a.example"],
        [{ id: "a", routing: A2 }, "a2.example"],
      ],
    ],
    [
      "A, B, then A again",
      [
        [{ id: "a", routing: A }, "a.example"],
        [{ id: "b", routing: B }, "b.example"],
        [{ id: "a", routing: A }, "a.example"],
      ],
    ],
    [
      "the same text under another subscription applies",
      [
        [{ id: "a", routing: A }, "a.example"],
        [{ id: "c", routing: A }, "a.example"],
      ],
    ],
    [
      "no routing text, or none active, changes nothing",
      [
        [{ id: "a", routing: A }, "a.example"],
        [{ id: "b" }, null],
        [{ id: "b", routing: null }, null],
        [{ id: "b", routing: "" }, null],
        [null, null],
        [{ id: "a", routing: A }, null],
      ],
    ],
    [
      "an unreadable text is not remembered",
      [
        [{ id: "a", routing: A }, "a.example"],
        [{ id: "b", routing: "no profile" }, null],
        [{ id: "a", routing: A }, null],
      ],
    ],
  ])("%s", (_name, steps) => {
    const s = setup("en");
    for (const [sub, written] of steps) {
      s.storage.map.delete("route_direct_sites");
      const before = s.notices();
      s.routing.apply_subscription_routing(sub);
      expect(s.storage.map.get("route_direct_sites") ?? null).toBe(written);
      expect(s.notices() - before).toBe(written === null ? 0 : 1);
    }
    expect(s.toasts).toEqual([]);
  });

  it("a new page applies the active profile once more", () => {
    const sub = { id: "a", routing: A };
    const first = setup();
    first.routing.apply_subscription_routing(sub);
    const second = new RoutingProfiles({ storage: () => first.storage, show_toast: () => {} });
    first.storage.map.set("route_direct_sites", "changed.example");
    second.apply_subscription_routing(sub);
    expect(first.storage.map.get("route_direct_sites")).toBe("a.example");
  });
});
