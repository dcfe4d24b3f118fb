// Traffic counters, the tray's texts, desktop notifications, the start-up actions and nodes stored by older
// versions.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConnectionStatus } from "../src/state/connection";
import type { Node } from "../src/core/node";
import { HY2, VLESS, harness, settle, sub } from "./connection-harness";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

type H = ReturnType<typeof harness>;

async function connected(h: H, node: Node = VLESS) {
  void h.c.connect_node(node);
  await settle();
  expect(h.c.status).toBe("connected");
}

const trays = (h: H) => h.fake.effects.filter((e) => e.startsWith("tray "));
const speeds = (h: H) => trays(h).map((e) => e.split("|")[2]);

describe("traffic", () => {
  it("samples at once, then every second; speeds from the differences, never negative; the tray only on change", async () => {
    const h = harness();
    const samples = [
      [100, 200],
      [1124, 2248],
      [1124, 2248],
      [1124, 2248],
      [10, 20],
    ];
    h.fake.on("xray_traffic", () => samples.shift() ?? [10, 20]);
    const before = trays(h).length;
    await connected(h);
    expect(h.fake.argsOf("xray_traffic")).toEqual([{ apiPort: 10085 }]);
    expect(h.c.shown).toEqual({ up: 100, down: 200, upSpeed: 0, downSpeed: 0 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.c.traffic).toEqual({ up: 1124, down: 2248, upSpeed: 1024, downSpeed: 2048 });
    expect(h.c.shown).toEqual(h.c.traffic);
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.c.shown).toEqual({ up: 10, down: 20, upSpeed: 0, downSpeed: 0 });
    expect(speeds(h).slice(before)).toEqual([
      "↓ —   ↑ —",
      "↓ —   ↑ —",
      "↓ 0 Б/s   ↑ 0 Б/s",
      "↓ 2.0 КБ/s   ↑ 1.0 КБ/s",
      "↓ 0 Б/s   ↑ 0 Б/s",
    ]);
    expect(trays(h).at(-1)).toBe("tray 🟢  ПОДКЛЮЧЕНО|\u{1F1E9}\u{1F1EA} Frankfurt|↓ 0 Б/s   ↑ 0 Б/s|Отключить");
    expect(h.fake.argsOf("xray_traffic")).toHaveLength(5);
  });

  it("arms each timer after its sample", async () => {
    const h = harness();
    const held = h.fake.defer("xray_traffic");
    await connected(h);
    await vi.advanceTimersByTimeAsync(5000);
    expect(held).toHaveLength(2);
    held[1].resolve([1, 1]);
    await vi.advanceTimersByTimeAsync(999);
    expect(held).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(held).toHaveLength(3);
  });

  it("slows to 5 s while hidden and shows nothing new until visible again", async () => {
    const h = harness();
    let n = 0;
    h.fake.on("xray_traffic", () => [++n * 1000, n * 1000]);
    await connected(h);
    h.setVisible(false);
    const shown = { ...h.c.shown };
    await vi.advanceTimersByTimeAsync(4999);
    expect(n).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(n).toBe(2);
    expect(h.c.shown).toEqual(shown);
    h.setVisible(true);
    await settle();
    expect(n).toBe(3);
    expect(h.c.shown.up).toBe(3000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(n).toBe(4);
  });

  it("is not polled for a sing-box local proxy, and stops with the connection", async () => {
    const h = harness();
    await connected(h, HY2);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.fake.argsOf("xray_traffic")).toEqual([]);
    await connected(h, VLESS);
    await vi.advanceTimersByTimeAsync(1000);
    h.fake.on("xray_traffic", () => [5000, 5000]);
    await vi.advanceTimersByTimeAsync(1000);
    await h.c.disconnect_all();
    const calls = h.fake.argsOf("xray_traffic").length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.fake.argsOf("xray_traffic")).toHaveLength(calls);
    expect(h.c.traffic).toEqual({ up: 0, down: 0, upSpeed: 0, downSpeed: 0 });
    expect(h.c.tray.speed).toBe("↓ —   ↑ —");
  });
});

describe("tray texts", () => {
  it.each([
    ["ru", "disconnected", "⚪  НЕ ПОДКЛЮЧЕНО", "Подключить"],
    ["ru", "connecting", "🟡  ПОДКЛЮЧАЕМСЯ", "Отмена"],
    ["ru", "connected", "🟢  ПОДКЛЮЧЕНО", "Отключить"],
    ["ru", "error", "🔴  ОШИБКА", "Отключить"],
    ["en", "disconnected", "⚪  NOT CONNECTED", "Connect"],
    ["en", "connecting", "🟡  CONNECTING", "Cancel"],
    ["en", "connected", "🟢  CONNECTED", "Disconnect"],
    ["en", "error", "🔴  ERROR", "Disconnect"],
  ])("%s, %s", (lang, status, text, toggle) => {
    const h = harness({ lang: lang as "ru" | "en" });
    h.c.status = status as ConnectionStatus;
    h.c.push_tray_texts();
    expect(h.fake.argsOf("update_tray").at(-1)).toEqual({
      status: text,
      server: VLESS.name,
      speed: "↓ —   ↑ —",
      toggleLabel: toggle,
    });
  });

  it("names the selected node, else the current server, else Auto", () => {
    const h = harness({
      subs: [sub([{ ...VLESS, pingMs: 80 }, { ...HY2 }, { ...VLESS, id: "3", name: "Best", pingMs: 20 }])],
      lang: "en",
    });
    const server = () => h.fake.argsOf("update_tray").at(-1)?.server;
    expect(server()).toBe("Best");
    h.choice.select("1");
    h.c.push_tray_texts();
    expect(server()).toBe(HY2.name);
    h.state.subs = [];
    h.c.push_tray_texts();
    expect(server()).toBe("Auto · fastest");
  });

  it("is sent at start and on every status change", async () => {
    const h = harness();
    expect(trays(h)).toEqual([`tray ⚪  НЕ ПОДКЛЮЧЕНО|${VLESS.name}|↓ —   ↑ —|Подключить`]);
    await connected(h, HY2);
    expect(trays(h).map((t) => t.split("|")[0])).toEqual([
      "tray ⚪  НЕ ПОДКЛЮЧЕНО",
      "tray 🟡  ПОДКЛЮЧАЕМСЯ",
      "tray 🟢  ПОДКЛЮЧЕНО",
    ]);
  });
});

describe("notifications", () => {
  const notes = (h: H) => h.fake.effects.filter((e) => e.startsWith("notify "));
  it.each([
    ["disconnected", "connecting", false, null],
    ["connecting", "connected", false, "Подключено · \u{1F1E9}\u{1F1EA} Frankfurt"],
    ["connecting", "connected", true, null],
    ["error", "connected", false, "Подключено · \u{1F1E9}\u{1F1EA} Frankfurt"],
    ["connected", "disconnected", false, "Отключено"],
    ["connecting", "disconnected", false, "Отключено"],
    ["error", "disconnected", false, null],
    ["connected", "error", false, "Соединение потеряно"],
    ["connecting", "error", false, null],
    ["connected", "connecting", false, null],
  ])("%s → %s (focused: %s)", (from, to, focused, body) => {
    const h = harness({ focused: true });
    const set = (s: string) => (h.c as unknown as { set_status(s: string): void }).set_status(s);
    set(from);
    h.state.focused = focused;
    set(to);
    expect(notes(h)).toEqual(body === null ? [] : [`notify QUORVATIDE: ${body}`]);
  });

  it("speaks the page language and says VPN without a server", () => {
    const h = harness({ focused: false, lang: "en", subs: [sub([])] });
    const set = (s: string) => (h.c as unknown as { set_status(s: string): void }).set_status(s);
    set("connected");
    set("disconnected");
    expect(notes(h)).toEqual(["notify QUORVATIDE: Connected · VPN", "notify QUORVATIDE: Disconnected"]);
  });
});

describe("start-up actions", () => {
  it("refresh first and awaited, then the latency run, then the connect; once per page", async () => {
    const h = harness({ store: { update_on_open: "true", ping_on_launch: "true", connect_on_launch: "true" } });
    const order: string[] = [];
    let release: () => void = () => {};
    const hooks = {
      refresh: (id: string) => {
        order.push(`refresh ${id}`);
        return new Promise<void>((r) => (release = r));
      },
      latency_run: (s: { id: string }) => order.push(`latency ${s.id}`),
    };
    void h.c.run_startup_actions(hooks);
    void h.c.run_startup_actions(hooks);
    await settle();
    expect(order).toEqual(["refresh sub-a"]);
    expect(h.road()).toEqual([]);
    release();
    await settle();
    expect(order).toEqual(["refresh sub-a", "latency sub-a"]);
    expect(h.c.status).toBe("connected");
  });

  it.each([
    ["nothing switched on", {}, [], "disconnected"],
    ["only connect on launch", { connect_on_launch: "true" }, [], "connected"],
  ])("%s", async (_n, store, order, status) => {
    const h = harness({ store });
    const seen: string[] = [];
    await h.c.run_startup_actions({
      refresh: async () => seen.push("refresh"),
      latency_run: () => seen.push("latency"),
    });
    await settle();
    expect(seen).toEqual(order);
    expect(h.c.status).toBe(status);
  });

  it("does not connect when a connection is already under way", async () => {
    const h = harness({ store: { connect_on_launch: "true" } });
    h.fake.defer("start_xray");
    void h.c.connect_node(VLESS);
    await settle();
    const attempt = h.c.attempt;
    await h.c.run_startup_actions({ refresh: async () => {}, latency_run: () => {} });
    expect(h.c.attempt).toBe(attempt);
  });
});

describe("a node stored by an older version", () => {
  const LEGACY: Node = {
    ...VLESS,
    id: "4",
    name: "Old",
    address: "old.example",
    outbound: { protocol: "vless", tag: "proxy" },
  };
  const FRESH: Node = { ...LEGACY, providerConfig: { outbounds: [] } };
  const LEGACY_TEXT = "Не удалось обновить старый профиль. Обновите подписку перед подключением.";

  it.each([
    ["the download fails", () => Promise.reject("error sending request")],
    ["the refreshed node still has no full configuration", async () => ({ nodes: [LEGACY] })],
    ["the node is gone", async () => ({ nodes: [{ ...FRESH, id: "9", name: "Other" }] })],
  ])("no attempt when %s", async (_n, result) => {
    const h = harness({ subs: [sub([LEGACY])], lang: "en" });
    h.setImport(result as never);
    await h.c.connect_node();
    expect(h.toasts).toEqual([{ text: LEGACY_TEXT, kind: "error", ms: 5000 }]);
    expect(h.c.attempt).toBe(0);
    expect(h.c.status).toBe("disconnected");
    expect(h.road()).toEqual([]);
  });

  it.each([
    ["by id", { ...FRESH, name: "Renamed" }],
    ["by name and address", { ...FRESH, id: "7" }],
  ])(
    "a refreshed node found %s is connected and written into the subscription the download began for",
    async (_n, found) => {
      const other = sub([HY2], { id: "sub-b", url: "https://b.example/sub" });
      const h = harness({ subs: [sub([LEGACY], { profileTitle: "old" }), other], store: { send_hwid: "false" } });
      let release: () => void = () => {};
      h.setImport(
        () => new Promise((r) => (release = () => r({ profileTitle: "new", nodes: [{ ...HY2, id: "0" }, found] }))),
      );
      const done = h.c.connect_node();
      await settle();
      h.state.activeId = "sub-b";
      release();
      await done;
      await settle();
      expect(h.imports).toEqual(["https://provider.example/sub false"]);
      expect(h.state.subs[0]).toMatchObject({ id: "sub-a", profileTitle: "new", nodes: [{ ...HY2, id: "0" }, found] });
      expect(h.state.subs[1]).toEqual(other);
      expect(h.fake.argsOf("build_xray_config")[0].node).toEqual(found);
      expect(h.c.status).toBe("connected");
    },
  );

  it("writes nothing when its subscription was deleted during the download", async () => {
    const h = harness({ subs: [sub([LEGACY])] });
    let release: () => void = () => {};
    h.setImport(() => new Promise((r) => (release = () => r({ nodes: [FRESH] }))));
    const done = h.c.connect_node();
    await settle();
    h.state.subs = [];
    release();
    await done;
    expect(h.state.subs).toEqual([]);
  });
});

describe("tray texts on list changes", () => {
  it("are sent only when one of them changed", async () => {
    const h = harness({
      subs: [
        sub([
          { ...VLESS, pingMs: 80 },
          { ...VLESS, id: "3", name: "Best", pingMs: 20 },
        ]),
      ],
    });
    const n = () => h.fake.argsOf("update_tray").length;
    const first = n();
    h.state.subs = [
      sub([
        { ...VLESS, pingMs: 70 },
        { ...VLESS, id: "3", name: "Best", pingMs: 25 },
      ]),
    ];
    h.c.push_tray_texts();
    expect(n()).toBe(first);
    h.state.subs = [
      sub([
        { ...VLESS, pingMs: 10 },
        { ...VLESS, id: "3", name: "Best", pingMs: 25 },
      ]),
    ];
    h.c.push_tray_texts();
    expect(n()).toBe(first + 1);
    expect(h.fake.argsOf("update_tray").at(-1)?.server).toBe(VLESS.name);
  });
});
