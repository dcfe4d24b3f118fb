import { afterEach, describe, expect, it, vi } from "vitest";
import {
  DEFAULT_SETTINGS,
  readEarlySettings,
  readSetting,
  readSettings,
  reset_settings,
  save_settings,
  SettingsHolder,
} from "../src/state/settings";
import { Toaster } from "../src/state/toast";
import { memoryStorage } from "./support/storage";

describe("reading settings", () => {
  it.each([
    // switches on unless "false"
    ["send_hwid", undefined, true],
    ["route_global_proxy", undefined, true],
    ["route_global_proxy", "no", true],
    ["route_global_proxy", "false", false],
    ["auto_update", "FALSE", true],
    // other switches only for exactly "true"
    ["kill_switch", undefined, false],
    ["kill_switch", "True", false],
    ["kill_switch", "true", true],
    // choices fall back to their defaults
    ["server_sort", "size", "none"],
    ["server_sort", "ping", "ping"],
    ["ip_pref", "IPV4", "auto"],
    ["route_domain_strategy", "ipifnonmatch", "IPIfNonMatch"],
    ["route_domain_strategy", "AsIs", "AsIs"],
    ["tunnel_mode", "vpn", "proxy"],
    ["ping_type", "icmp", "tcp"],
    ["ping_type", "head", "head"],
    // empty texts read as their defaults, except the user agent
    ["frag_packets", "", "1-3"],
    ["frag_length", undefined, "50-100"],
    ["frag_interval", "5-9", "5-9"],
    ["route_order", "", "block-proxy-direct"],
    ["custom_ua", "", ""],
    // lists
    ["route_proxy_ip", "1.1.1.1\n8.8.8.8", ["1.1.1.1", "8.8.8.8"]],
    ["route_proxy_ip", "", []],
    ["tun_apps", '["a.exe","b.exe"]', ["a.exe", "b.exe"]],
    ["tun_apps", "{broken", []],
    ["tun_apps", '"a.exe"', []],
  ])("%s stored as %j reads %j", (key, stored, value) => {
    const s = memoryStorage(stored === undefined ? {} : { [key]: stored });
    if (key === "send_hwid") expect(readEarlySettings(s).sendHwid).toBe(value);
    else expect(readSetting(key as never, s)).toEqual(value);
  });

  it("reads the old direct and blocked lists only while the new keys are absent, and saving moves them", () => {
    const s = memoryStorage({ direct_domains: "a.ru\nb.ru", blocked_domains: "ads.com", route_block_sites: "" });
    const settings = readSettings(s);
    expect(settings.route_direct_sites).toEqual(["a.ru", "b.ru"]);
    expect(settings.route_block_sites).toEqual([]);
    save_settings(settings, s);
    expect(s.map.get("route_direct_sites")).toBe("a.ru\nb.ru");
    expect(s.map.get("direct_domains")).toBe("a.ru\nb.ru");
    expect(s.map.get("route_block_sites")).toBe("");
  });

  it("reads the first-stage keys, with empty language and theme as defaults and broken stories as none", () => {
    const early = readEarlySettings(
      memoryStorage({ language: "", theme: "sepia", stories_seen: "[1", active_sub_id: "s1", last_node_key: "h:1" }),
    );
    expect(early).toMatchObject({
      language: "ru",
      theme: "sepia",
      storiesSeen: [],
      activeSubId: "s1",
      lastNodeKey: "h:1",
      pingType: "tcp",
    });
  });

  it("saves every setting of the table and reads the same back", () => {
    const s = memoryStorage();
    const changed = {
      ...DEFAULT_SETTINGS,
      kill_switch: true,
      tun_apps: ["x.exe"],
      route_proxy_sites: ["a", "b"],
      auto_update: false,
    };
    save_settings(changed, s);
    expect(s.map.get("kill_switch")).toBe("true");
    expect(s.map.get("auto_update")).toBe("false");
    expect(s.map.get("tun_apps")).toBe('["x.exe"]');
    expect(s.map.get("route_proxy_sites")).toBe("a\nb");
    expect(s.map.size).toBe(28);
    expect(readSettings(s)).toEqual(changed);
  });
});

describe("reset_settings", () => {
  it("restores the defaults but keeps TUN mode and its applications", () => {
    const s = memoryStorage({
      tunnel_mode: "tun",
      tun_only_selected: "true",
      tun_apps: '["a.exe","b.exe"]',
      send_hwid: "false",
      kill_switch: "true",
      fragment: "true",
      frag_packets: "2-4",
      server_sort: "name",
      custom_ua: "UA",
      ip_pref: "ipv6",
      ping_type: "get",
      route_global_proxy: "false",
      route_direct_ip: "10.0.0.1",
      auto_update: "false",
    });
    const after = reset_settings(readSettings(s));
    expect(after).toEqual({
      ...DEFAULT_SETTINGS,
      tunnel_mode: "tun",
      tun_only_selected: true,
      tun_apps: ["a.exe", "b.exe"],
    });
    expect(DEFAULT_SETTINGS).toMatchObject({
      connect_on_launch: false,
      server_sort: "none",
      ip_pref: "auto",
      ping_type: "tcp",
      frag_packets: "1-3",
      frag_length: "50-100",
      frag_interval: "10-20",
      auto_update: true,
      route_global_proxy: true,
      route_domain_strategy: "IPIfNonMatch",
      route_order: "block-proxy-direct",
      route_block_ip: [],
    });
  });
});

describe("show_toast", () => {
  afterEach(() => vi.useRealTimers());

  it("shows one toast at a time; each timer hides whatever shows when it runs out; 0 keeps it", () => {
    vi.useFakeTimers();
    const t = new Toaster();
    t.show("first");
    vi.advanceTimersByTime(1000);
    t.show("second", "error");
    expect(t.current).toMatchObject({ text: "second", kind: "error" });
    vi.advanceTimersByTime(1600); // the first toast's 2,600 ms are up
    expect(t.current).toBeNull();
    t.show("third");
    vi.advanceTimersByTime(1000); // the second toast's timer hides the third
    expect(t.current).toBeNull();
    vi.advanceTimersByTime(5000);
    t.show("stays", "info", 0);
    vi.advanceTimersByTime(60_000);
    expect(t.current?.text).toBe("stays");
    t.close();
    expect(t.current).toBeNull();
  });
});

describe("the settings holder", () => {
  it("writes back what the second stage read once, then only the key that changed", () => {
    const s = memoryStorage({ kill_switch: "true", ping_type: "icmp" });
    const h = new SettingsHolder(s, "tcp");
    expect(h.read).toBe(false);
    h.load();
    expect(h.values.kill_switch).toBe(true);
    expect(s.map.get("ping_type")).toBe("tcp");
    expect(s.map.size).toBe(28);
    const written: string[] = [];
    const set = s.setItem;
    s.setItem = (k, v) => (written.push(k), set(k, v));
    // A routing profile writes its keys itself and hands the values over.
    s.setItem("route_direct_sites", "x.example");
    h.took({ route_direct_sites: ["x.example"] });
    h.set("mux", true);
    h.set("mux", true);
    expect(written).toEqual(["route_direct_sites", "mux"]);
    expect(s.map.get("mux")).toBe("true");
    expect(h.values.route_direct_sites).toEqual(["x.example"]);
  });

  it("reset writes the defaults back and keeps TUN mode", () => {
    const s = memoryStorage({ tunnel_mode: "tun", kill_switch: "true", frag_packets: "9-9" });
    const h = new SettingsHolder(s);
    h.load();
    h.reset();
    expect([s.map.get("tunnel_mode"), s.map.get("kill_switch"), s.map.get("frag_packets")]).toEqual([
      "tun",
      "false",
      "1-3",
    ]);
  });
});
