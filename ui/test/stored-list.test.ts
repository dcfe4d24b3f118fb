// A stored subscription list read as outside input, from local storage and from the key-value store: each
// entry and field with its type, unreadable entries left out (and never written back over the store's copy
// until the user changes the list), the page's start-up going on as usual.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Subscription } from "../src/core/subscription";
import { chip_view, shown_title, traffic_view } from "../src/core/sub_view";
import { filter_nodes } from "../src/core/server_list";
import { create_app_state } from "../src/state/app_state";
import { serializeSubscriptions } from "../src/state/persistence";
import { FakeBridge } from "./fake-bridge";
import { fakeAppEnv } from "./support/app-env";

const NODE = { id: "0", name: "N", address: "n.example", port: 443, type: "vless", rawLink: "vless://u@n.example:443" };
const GOOD = { id: "good", url: "https://p.example/good", addedAt: 1, nodes: [NODE] };
const base = { id: "x", url: "https://p.example/x", addedAt: 2, nodes: [NODE] };
const ODD = { toString: 1 };

// What an entry becomes: left out, or kept as given.
const DROPPED = null;
const kept = (fields: Record<string, unknown>) => ({ ...base, ...fields });
const withNode = (node: Record<string, unknown>) => ({ ...base, nodes: [node] });

const SHAPES: Array<[string, unknown, unknown]> = [
  ["null", null, DROPPED],
  ["a number", 1, DROPPED],
  ["a text", "entry", DROPPED],
  ["true", true, DROPPED],
  ["a list", [base], DROPPED],
  ["{}", {}, DROPPED],
  ["an id that is a number", { ...base, id: 7 }, DROPPED],
  ["an empty id", { ...base, id: "" }, DROPPED],
  ["an id that is an object", { ...base, id: ODD }, DROPPED],
  ["no url", { id: "x", addedAt: 2, nodes: [NODE] }, DROPPED],
  ["a url that is a number", { ...base, url: 5 }, DROPPED],
  ["nodes missing", { id: "x", url: base.url }, DROPPED],
  ["nodes null", { ...base, nodes: null }, DROPPED],
  ["nodes a text", { ...base, nodes: "vless://a" }, DROPPED],
  ["nodes an object", { ...base, nodes: { 0: NODE } }, DROPPED],
  ["nodes [null]", { ...base, nodes: [null] }, kept({ nodes: [] })],
  ["nodes [1]", { ...base, nodes: [1] }, kept({ nodes: [] })],
  ["a node without an id", withNode({ ...NODE, id: undefined }), kept({ nodes: [] })],
  ["a node id that is a number", withNode({ ...NODE, id: 0 }), kept({ nodes: [] })],
  ["a node name that is an object", withNode({ ...NODE, name: ODD }), withNode({ ...NODE, name: undefined })],
  ["a node name that is a number", withNode({ ...NODE, name: 5 }), withNode({ ...NODE, name: undefined })],
  ["a node address that is a list", withNode({ ...NODE, address: [] }), withNode({ ...NODE, address: undefined })],
  ["a node type that is an object", withNode({ ...NODE, type: {} }), withNode({ ...NODE, type: undefined })],
  ["a text port", withNode({ ...NODE, port: "443" }), withNode({ ...NODE, port: undefined })],
  ["a text outbound", withNode({ ...NODE, outbound: "x" }), withNode(NODE)],
  ["a stored latency", withNode({ ...NODE, pingMs: "fast" }), withNode(NODE)],
  ["a title that is a number", { ...base, profileTitle: 5 }, kept({})],
  ["a title that is an object", { ...base, profileTitle: ODD }, kept({})],
  ["a title that is true", { ...base, profileTitle: true }, kept({})],
  ["a custom title that is a number", { ...base, customTitle: 5 }, kept({})],
  ["a custom title that is an object", { ...base, customTitle: ODD }, kept({})],
  ["a custom title that is true", { ...base, customTitle: true }, kept({})],
  ["stories that are no list", { ...base, stories: "story" }, kept({})],
  ["stories an object", { ...base, stories: { preview: "p", frames: ["f"] } }, kept({})],
  ["story frames that are a text", { ...base, stories: [{ preview: "p", frames: "f.png" }] }, kept({})],
  [
    "story frames holding a number",
    { ...base, stories: [{ preview: "p", frames: [1, "f"] }] },
    kept({ stories: [{ preview: "p", frames: ["f"] }] }),
  ],
  [
    "a story title that is an object",
    { ...base, stories: [{ preview: "p", title: ODD, frames: ["f"] }] },
    kept({ stories: [{ preview: "p", frames: ["f"] }] }),
  ],
  ["a theme that is an object", { ...base, theme: { accent: "red" } }, kept({})],
  ["a text traffic", { ...base, traffic: "10 GB" }, kept({})],
  [
    "traffic figures of the wrong type",
    { ...base, traffic: { used: "5", total: ODD, expire: 0, label: 1 } },
    kept({ traffic: { expire: 0 } }),
  ],
  ["an object announce", { ...base, announce: { text: "hi" } }, kept({})],
  ["an object announcement", { ...base, announcement: ODD }, kept({})],
  ["an object routing", { ...base, routing: { DirectSites: ["a.example"] } }, kept({})],
  ["a number cabinetUrl", { ...base, cabinetUrl: 5 }, kept({})],
  ["a list logoUrl", { ...base, logoUrl: ["a.png"] }, kept({})],
  ["a text update interval", { ...base, updateInterval: "1" }, kept({})],
  ["a text device limit", { ...base, deviceLimit: "3" }, kept({})],
  ["a text autoServer", { ...base, autoServer: "false" }, kept({})],
  ["a text addedAt", { ...base, addedAt: "today" }, { ...kept({}), addedAt: undefined }],
];

// JSON drops the keys that hold undefined (the expectations name an absent field that way); the latencies
// measured at start are left out.
const plain = (v: readonly unknown[]) => JSON.parse(serializeSubscriptions(v as Subscription[])) as unknown;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-01T10:00:00Z") });
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe.each(["local storage", "the store"])("a stored list in %s holding wrong types", (where) => {
  it.each(SHAPES)("%s: read with its types, the page starts as usual", async (_, entry, expected) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const text = JSON.stringify([GOOD, entry]);
    const local = where === "local storage";
    const fake = new FakeBridge({ store: local ? {} : { subscriptions: text, active_sub_id: "x" } });
    const { env } = fakeAppEnv(fake, local ? { subscriptions: text, active_sub_id: "x" } : {});
    const app = create_app_state(env);
    app.start();
    await vi.advanceTimersByTimeAsync(0);

    const list = app.subs.list();
    expect(plain(list)).toEqual(plain(expected === DROPPED ? [GOOD] : [GOOD, expected as Record<string, unknown>]));
    const dropWarnings = warn.mock.calls.filter((c) => String(c[0]).includes("unreadable subscription"));
    expect(dropWarnings).toEqual(expected === DROPPED ? [[expect.stringContaining("1 unreadable")]] : []);
    // The rest of the start-up ran: the list is loaded, URL-scheme links are asked for.
    expect(app.listLoaded.value).toBe(true);
    expect(fake.argsOf("plugin:deep-link|get_current")).toHaveLength(1);
    // What the screens compute from the list does not throw.
    for (const s of list) {
      shown_title(s);
      chip_view(s);
      if (s.traffic) traffic_view(s.traffic, "en");
      filter_nodes(s.nodes, "n");
    }
    await vi.advanceTimersByTimeAsync(3000);
    // An entry left out stays in the store's copy; a readable one is written as read.
    if (expected === DROPPED) expect(fake.store.get("subscriptions") ?? text).toBe(text);
    app.dispose();
  });
});

describe("entries left out", () => {
  it("are not written back over either copy until the user changes the list", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const text = JSON.stringify([GOOD, { id: "newer", url: 5, nodes: "from a later version" }]);
    for (const where of ["local", "store"]) {
      const fake = new FakeBridge({ store: { subscriptions: text } });
      const { env, storage } = fakeAppEnv(fake, where === "local" ? { subscriptions: text } : {});
      const app = create_app_state(env);
      app.start();
      await vi.advanceTimersByTimeAsync(5000);
      // A latency run changes no stored field.
      await app.latency.ping_all(app.subs.list()[0]!);
      await vi.advanceTimersByTimeAsync(5000);
      expect(fake.store.get("subscriptions")).toBe(text);
      expect(storage.getItem("subscriptions")).toBe(where === "local" ? text : null);
      app.rename("good", "Mine");
      await vi.advanceTimersByTimeAsync(5000);
      const written = JSON.parse(fake.store.get("subscriptions")!) as Subscription[];
      expect(written.map((s) => [s.id, s.customTitle])).toEqual([["good", "Mine"]]);
      expect(storage.getItem("subscriptions")).toBe(fake.store.get("subscriptions"));
      app.dispose();
    }
  });
});

describe.each(["local storage", "the store"])("the active id stored in %s", (where) => {
  it.each([
    ["absent", null, "good"],
    ["empty", "", "good"],
    ["an unknown id", "nope", "good"],
    ["__proto__", "__proto__", "good"],
    ["a long text", "x".repeat(100_000), "good"],
    ["the second entry's", "x", "x"],
  ])("%s: that entry or else the first is active, and both copies name it", async (_, id, active) => {
    const text = JSON.stringify([GOOD, base]);
    const copy: Record<string, string> = { subscriptions: text };
    if (id !== null) copy.active_sub_id = id;
    const local = where === "local storage";
    const fake = new FakeBridge({ store: local ? {} : copy });
    const { env, storage } = fakeAppEnv(fake, local ? copy : {});
    const app = create_app_state(env);
    app.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(app.active()?.id).toBe(active);
    expect(storage.getItem("active_sub_id")).toBe(active);
    expect(fake.store.get("active_sub_id")).toBe(active);
    app.dispose();
  });
});

const server = (id: string, name: string) => ({ ...NODE, id, name });
const entry = (id: string, nodes: unknown[]) => ({ ...base, id, url: `https://p.example/${id}`, nodes });

describe.each(["local storage", "the store"])("servers in %s that repeat an id", (where) => {
  it.each([
    ["two with one id", [entry("x", [server("0", "first"), server("0", "second")])], [["first"]], 1],
    [
      "each id again later",
      [entry("x", [server("0", "a"), server("1", "b"), server("0", "c"), server("1", "d"), server("2", "e")])],
      [["a", "b", "e"]],
      2,
    ],
    ["one id in two entries", [entry("x", [server("0", "a")]), entry("y", [server("0", "b")])], [["a"], ["b"]], 0],
  ])("%s: the first of them is kept, the others left out and counted", async (_, entries, names, repeated) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const text = JSON.stringify(entries);
    const local = where === "local storage";
    const fake = new FakeBridge({ store: local ? {} : { subscriptions: text } });
    const { env, storage } = fakeAppEnv(fake, local ? { subscriptions: text } : {});
    const app = create_app_state(env);
    app.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(app.subs.list().map((s) => s.nodes.map((n) => n.name))).toEqual(names);
    const notes = warn.mock.calls.map((c) => String(c[0]));
    expect(notes).toEqual(repeated === 0 ? [] : [expect.stringContaining(`${repeated} servers whose id`)]);
    // The server chosen by the repeated id is the one connected.
    app.select_node(app.subs.list()[0]!.nodes[0]!);
    await app.conn.connect_node();
    expect(fake.argsOf("build_xray_config").map((a) => (a.node as { name: string }).name)).toEqual([names[0]![0]]);
    // Left out, they stay in the copy they were read from until the user changes the list.
    await vi.advanceTimersByTimeAsync(3000);
    const copy = () => (local ? storage.getItem("subscriptions") : fake.store.get("subscriptions"));
    if (repeated > 0) expect(copy()).toBe(text);
    app.rename("x", "Mine");
    await vi.advanceTimersByTimeAsync(3000);
    const written = JSON.parse(copy()!) as Subscription[];
    expect(written.map((s) => s.nodes.map((n) => n.name))).toEqual(names);
    app.dispose();
  });
});

describe("the warning about what a stored list left out", () => {
  it("counts unreadable entries and repeated servers together, once", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const text = JSON.stringify([entry("x", [server("0", "a"), server("0", "b")]), { id: 5 }]);
    const fake = new FakeBridge();
    create_app_state(fakeAppEnv(fake, { subscriptions: text }).env).dispose();
    expect(warn.mock.calls).toEqual([
      [
        "qv: 1 unreadable subscription entries and 1 servers whose id an earlier server has in local storage left out; that copy is kept until the list changes",
      ],
    ]);
  });
});
