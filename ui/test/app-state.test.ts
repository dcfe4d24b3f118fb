// The app state's wiring: what the page feeds from one part into another (settings into the controllers,
// the list into the account panel, the tray and the routing profile), on the shared fake native side with
// fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Subscription } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import { tr } from "../src/core/texts";
import { create_app_state } from "../src/state/app_state";
import { SubscriptionStore } from "../src/state/subscriptions";
import { FakeBridge } from "./fake-bridge";
import { fakeAppEnv } from "./support/app-env";

const node = (i: number): Node => ({
  id: String(i),
  name: `N${i}`,
  address: `n${i}.example`,
  port: 443,
  type: "vless",
  rawLink: "",
});
const A: Subscription = {
  id: "a",
  url: "https://p.example/a",
  addedAt: 1,
  updateInterval: 1,
  nodes: [node(0), node(1)],
};
const B: Subscription = { id: "b", url: "https://p.example/b", addedAt: 2, nodes: [node(0)] };
const LINKS = "vless://u@a.test:443?type=ws#A\ntrojan://p@b.test:8443#B";
const HOUR = 3_600_000;

const profile = (site: string) => JSON.stringify({ DirectSites: [site] });
const answer = (extra: Record<string, unknown> = {}) => JSON.stringify({ body: LINKS, update_interval: "1", ...extra });

function setup(
  list: Subscription[] = [A, B],
  prepare: (fake: FakeBridge) => void = () => {},
  task?: (fn: () => void) => void,
) {
  const fake = new FakeBridge();
  fake.on("fetch_subscription_native", () => answer());
  prepare(fake);
  const { env, storage } = fakeAppEnv(fake, { subscriptions: JSON.stringify(list), active_sub_id: list[0]?.id ?? "" });
  if (task) env.task = task;
  const app = create_app_state(env);
  app.start();
  const downloads = () => fake.argsOf("fetch_subscription_native");
  return { fake, app, storage, downloads, env };
}

// Lets the reactions and the pending answers run (timers stay where they are).
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2026-03-01T10:00:00Z") });
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the app state's wiring", () => {
  it("runs the list through the subscription store the tests cover, and stores what it runs", async () => {
    const { app, storage } = setup();
    expect(app.subs).toBeInstanceOf(SubscriptionStore);
    await app.import("https://p.example/new");
    await settle();
    expect(app.subs.list().map((s) => s.url)).toEqual([A.url, B.url, "https://p.example/new"]);
    expect(app.active()?.url).toBe("https://p.example/new");
    expect(JSON.parse(storage.getItem("subscriptions")!).map((s: Subscription) => s.url)).toEqual(
      app.subs.list().map((s) => s.url),
    );
    expect(storage.getItem("active_sub_id")).toBe(app.subs.activeId());
    app.rename("a", "Mine");
    await settle();
    expect(JSON.parse(storage.getItem("subscriptions")!)[0]).toMatchObject({ id: "a", customTitle: "Mine" });
  });

  it.each([
    ["an import", (app: ReturnType<typeof setup>["app"]) => app.import("https://p.example/new")],
    ["a refresh", (app: ReturnType<typeof setup>["app"]) => app.actions.refresh_subscription("a")],
    ["the auto-refresh", () => vi.advanceTimersByTimeAsync(HOUR)],
    [
      "a chip switch",
      (app: ReturnType<typeof setup>["app"]) => app.switch_by_chip(app.subs.activeId() === "a" ? "b" : "a"),
    ],
  ])("%s sends send_hwid and custom_ua as they are at that moment", async (_, road) => {
    const { app, downloads } = setup();
    await settle();
    app.prefs.setSendHwid(false);
    app.settings.set("custom_ua", "Agent/1");
    await road(app);
    await settle();
    expect(downloads().at(-1)).toMatchObject({ sendHwid: false, userAgent: "Agent/1" });
    app.prefs.setSendHwid(true);
    app.settings.set("custom_ua", "");
    await road(app);
    await settle();
    expect(downloads().at(-1)).toMatchObject({ sendHwid: true, userAgent: "" });
    expect(downloads()).toHaveLength(2);
  });

  it.each([
    ["ping_type", "a latency run", "head", "http_ping", { method: "head" }],
    ["allow_lan", "a connect", true, "build_xray_config", { listenAddr: "0.0.0.0" }],
    ["mux", "a connect", true, "build_xray_config", { opts: expect.objectContaining({ mux: true }) }],
    ["tunnel_mode", "a connect", "tun", "resolve_host", { host: "n0.example" }],
  ] as const)("%s set on the settings screen reaches %s", async (key, road, value, cmd, args) => {
    const { app, fake } = setup();
    await settle();
    app.settings.set(key, value as never);
    const from = fake.calls.length;
    if (road === "a latency run") void app.latency.ping_all();
    else void app.conn.connect_node();
    await settle();
    expect(fake.calls.slice(from).filter((c) => c.cmd === cmd)[0]?.args).toMatchObject(args);
  });

  // Microtasks only: what the change runs in its own task (the reactions), and nothing after it.
  const same_task = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };

  it("an import's list is in the state at once and written to local storage in a task after the change", async () => {
    const { app, storage } = setup();
    await settle();
    const before = storage.getItem("subscriptions");
    const done = app.import("https://p.example/new");
    await same_task();
    await done;
    expect(app.subs.list().map((s) => s.url)).toEqual([A.url, B.url, "https://p.example/new"]);
    expect(app.active()?.url).toBe("https://p.example/new");
    expect(storage.getItem("subscriptions")).toBe(before);
    await vi.advanceTimersByTimeAsync(0);
    expect(JSON.parse(storage.getItem("subscriptions")!).map((s: Subscription) => s.url)).toEqual(
      app.subs.list().map((s) => s.url),
    );
    expect(storage.getItem("active_sub_id")).toBe(app.subs.activeId());
  });

  it("a save still waiting for its task when the program ends goes to the store before the program may end", async () => {
    const { app, fake } = setup();
    await vi.advanceTimersByTimeAsync(5000);
    fake.calls.length = 0;
    app.rename("a", "Mine");
    await same_task();
    expect(fake.emit("app://exit-requested")).toBe(1);
    await same_task();
    const after = fake.calls.map((c) => c.cmd).filter((cmd) => cmd === "store_set" || cmd === "plugin:process|exit");
    expect(after).toEqual(["store_set", "plugin:process|exit"]);
    expect(JSON.parse(fake.argsOf("store_set")[0]!.value as string)[0]).toMatchObject({ id: "a", customTitle: "Mine" });
  });

  it("auto_update starts and stops the refresh timer", async () => {
    const { app, downloads } = setup();
    await vi.advanceTimersByTimeAsync(HOUR);
    expect(downloads()).toHaveLength(1);
    app.settings.set("auto_update", false);
    await vi.advanceTimersByTimeAsync(3 * HOUR);
    expect(downloads()).toHaveLength(1);
    app.settings.set("auto_update", true);
    await vi.advanceTimersByTimeAsync(HOUR);
    expect(downloads()).toHaveLength(2);
  });

  it("a refresh that changes the active subscription's routing text applies the new profile", async () => {
    const { app, fake, storage } = setup([{ ...A, routing: profile("one.example") }, B]);
    await settle();
    expect(storage.getItem("route_direct_sites")).toBe("one.example");
    fake.on("fetch_subscription_native", () => answer({ routing: profile("two.example") }));
    await app.actions.refresh_subscription("a");
    await settle();
    expect(storage.getItem("route_direct_sites")).toBe("two.example");
    expect(app.settings.values.route_direct_sites).toEqual(["two.example"]);
  });

  it("a change of language sends the tray its texts again", async () => {
    const { app, fake } = setup();
    await settle();
    const tray = () => fake.effects.filter((e) => e.startsWith("tray ")).at(-1);
    expect(tray()).toBe(`tray ⚪  ${tr("ru", "statusUnprotected")}|N0|↓ —   ↑ —|${tr("ru", "connect")}`);
    app.prefs.setLanguage("en");
    await settle();
    expect(tray()).toBe(`tray ⚪  ${tr("en", "statusUnprotected")}|N0|↓ —   ↑ —|${tr("en", "connect")}`);
  });

  it("the side bar's switch keeps the chosen server; a chip's clears it", async () => {
    // The kept id names the node with that id in the newly active subscription.
    const { app } = setup([A, { ...B, nodes: [node(0), node(1)] }]);
    await settle();
    app.select_node(node(1));
    app.pick("b");
    await settle();
    expect(app.active()?.id).toBe("b");
    expect(app.choice.selected_id).toBe("1");
    await app.switch_by_chip("a");
    expect(app.active()?.id).toBe("a");
    expect(app.choice.selected_id).toBeNull();
  });

  it.each([
    ["local storage's list", { local: [A], store: null, runs: true }],
    ["the store's list read back at load", { local: [], store: [A], runs: true }],
    ["no list: not at the first import", { local: [], store: null, runs: false }],
  ])("the start-up actions run once for %s", async (_n, { local, store, runs }) => {
    const fake = new FakeBridge(store ? { store: { subscriptions: JSON.stringify(store) } } : {});
    fake.on("fetch_subscription_native", () => answer());
    const { env } = fakeAppEnv(fake, {
      subscriptions: JSON.stringify(local),
      active_sub_id: "a",
      update_on_open: "true",
      connect_on_launch: "true",
    });
    const app = create_app_state(env);
    app.start();
    await settle();
    const downloads = () => fake.argsOf("fetch_subscription_native").length;
    expect(downloads()).toBe(runs ? 1 : 0);
    expect(app.conn.status).toBe(runs ? "connected" : "disconnected");
    await app.conn.disconnect_all();
    await app.import("https://p.example/new");
    await settle();
    expect(downloads()).toBe(runs ? 2 : 1);
    expect(app.conn.status).toBe("disconnected");
  });

  it("a URL-scheme link reaches the console as its action and its address's origin only", async () => {
    const { fake } = setup();
    await settle();
    const info = vi.mocked(console.info);
    info.mockClear();
    fake.emit("deep-link://new-url", [
      "quorvatide://add/https://user:pw@p.example:8443/sub/SECRET?token=SECRET",
      "quorvatide://sub/https//p.example/s/SECRET",
      "quorvatide://https//p.example/s/SECRET#SECRET",
      "quorvatide://connect/SECRET",
      'quorvatide://routing/add/{"DirectSites":["SECRET.example"]}',
    ]);
    // (one link a turn of the clock)
    await vi.advanceTimersByTimeAsync(10);
    const lines = info.mock.calls.map((c) => c.join(" ")).filter((l) => l.startsWith("qv: deep link"));
    expect(lines).toEqual([
      "qv: deep link add https://p.example:8443",
      "qv: deep link sub https://p.example",
      "qv: deep link import https://p.example",
      "qv: deep link connect",
      "qv: deep link routing add",
    ]);
    expect(info.mock.calls.flat().join("\n")).not.toContain("SECRET");
  });

  // The page's frames: tasks after a frame wait for `draw`.
  function page_frames() {
    let due: Array<() => void> = [];
    const f = {
      drawn: 0,
      task: (fn: () => void) => void due.push(fn),
      async draw() {
        const now = due;
        due = [];
        f.drawn++;
        for (const fn of now) fn();
        await settle();
      },
    };
    return f;
  }

  const BURST = Array.from({ length: 300 }, (_, i) => `quorvatide://add/https://p${i % 8}.example/s`);
  it.each([
    ["in one event", (fake: FakeBridge) => fake.emit("deep-link://new-url", BURST)],
    [
      "one event each, from later starts",
      (fake: FakeBridge) => BURST.forEach((l) => fake.emit("deep-link://new-url", [l])),
    ],
  ])("300 links to 8 addresses %s: 8 downloads, each started in a frame of its own", async (_, send) => {
    const frames = page_frames();
    const at: number[] = [];
    const { fake, app } = setup(
      [A],
      (f) => f.on("fetch_subscription_native", () => (at.push(frames.drawn), answer())),
      frames.task,
    );
    await settle();
    send(fake);
    for (let i = 0; i < 20; i++) await frames.draw();
    expect(at).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(app.subs.list().map((s) => s.url)).toEqual([A.url, ...BURST.slice(0, 8).map((l) => l.slice(17))]);
    expect(app.active()?.url).toBe("https://p7.example/s");
  });

  it("a latency run is the page's busy state; whichever operation ends first clears it", async () => {
    let probes: ReturnType<FakeBridge["defer"]> = [];
    let downloads: ReturnType<FakeBridge["defer"]> = [];
    const { app } = setup([{ ...A, nodes: [node(0), node(1), node(2), node(3), node(4)] }], (fake) => {
      probes = fake.defer("tcp_ping");
      downloads = fake.defer("fetch_subscription_native");
    });
    await settle();
    expect(app.pinging.value).toBe(true);
    expect(app.subs.busy).toBe(true);
    // A refresh that ends during the run clears it.
    const first = app.actions.refresh_subscription("a");
    downloads[0].reject("error sending request");
    await first;
    expect(app.subs.busy).toBe(false);
    expect(app.pinging.value).toBe(true);
    // A run that ends during a refresh clears it too.
    void app.actions.refresh_subscription("a");
    expect(app.subs.busy).toBe(true);
    for (const p of probes.splice(0)) p.resolve(40);
    await settle();
    for (const p of probes.splice(0)) p.resolve(40);
    await settle();
    expect(app.pinging.value).toBe(false);
    expect(app.subs.busy).toBe(false);
    expect(downloads).toHaveLength(2);
  });

  it.each([
    ["the shell's clipboard takes it", "ru", null, undefined, ["Ссылка скопирована", "info", 2000]],
    ["only the web view's takes it", "en", "no clipboard", async () => {}, ["Link copied", "info", 2000]],
    ["neither takes it", "ru", "no clipboard", undefined, ["Не удалось скопировать ссылку", "error", 2600]],
    [
      "neither takes it (English page)",
      "en",
      "no clipboard",
      () => Promise.reject(new Error("denied")),
      ["Could not copy the link", "error", 2600],
    ],
  ] as const)("copying an address when %s", async (_n, lang, shellError, webWrite, want) => {
    const fake = new FakeBridge();
    if (shellError !== null) fake.on("plugin:clipboard-manager|write_text", () => Promise.reject(shellError));
    const { env } = fakeAppEnv(fake, { subscriptions: JSON.stringify([A]), active_sub_id: "a", language: lang });
    env.clipboard = { ...env.clipboard, webWrite };
    const shown: unknown[][] = [];
    env.toaster.show = (...a: unknown[]) => void shown.push(a);
    const app = create_app_state(env);
    app.start();
    await settle();
    await app.copy_address(A.url);
    expect(shown).toEqual([want]);
  });

  it("a login that ends while the account screen is shown loads the payment list", async () => {
    let held: ReturnType<FakeBridge["defer"]> = [];
    const { app } = setup(
      [{ ...A, cabinetUrl: "https://panel.example" }],
      (fake) => (held = fake.defer("cabinet_request")),
    );
    await settle();
    app.account.screen_shown(true);
    await settle();
    expect(held.map((h) => h.args.url)).toEqual(["https://panel.example/api/client/auth/by-subscription"]);
    held[0]!.resolve({ status: 200, body: JSON.stringify({ token: "T", client: { balance: 5 } }) });
    await settle();
    expect(held.map((h) => h.args.url)).toContain("https://panel.example/api/client/payments");
  });
});

describe("a latency run over a long list", () => {
  it("writes the list once, not once a batch, when every probe fails at once", async () => {
    const long: Subscription = { ...A, nodes: Array.from({ length: 400 }, (_, i) => node(i)) };
    let changes = 0;
    const { app, fake } = setup([long], (f) =>
      f.on("tcp_ping", () => {
        throw "refused";
      }),
    );
    // Counted by the list's own changes: the holder also tells of the busy flag the run sets and clears.
    let last = app.subs.list();
    const off = app.subs.subscribe(() => {
      if (app.subs.list() !== last) changes++;
      last = app.subs.list();
    });
    await vi.waitFor(() => expect(app.pinging.value).toBe(false));
    off();
    expect(fake.argsOf("tcp_ping").length).toBe(400);
    expect(changes).toBe(1);
    expect(app.active()!.nodes.every((n) => n.pingMs === -1)).toBe(true);
  });
});

describe("the server in use", () => {
  // Node ids are positions: a provider that reorders its list puts other servers at the same ids.
  const links = (names: string[]) => names.map((n) => `vless://u@${n.toLowerCase()}.test:443?type=ws#${n}`).join("\n");
  const A_LIST = links(["A-0", "A-1", "A-2", "A-3"]);
  const B_LIST = links(["B-0", "B-1", "B-2", "B-3"]);

  it.each([
    ["connected", "3", B_LIST, "A-3", undefined],
    ["connecting", "2", B_LIST, "A-2", undefined],
    ["connected, the same list again", "3", A_LIST, "A-3", "3"],
  ] as const)(
    "a refresh while %s: the line, the mark, the tray and the notice name the server the core runs",
    async (when, id, refreshed, named, mark) => {
      let body = A_LIST;
      const { app, fake, env } = setup([], (f) => f.on("fetch_subscription_native", () => JSON.stringify({ body })));
      env.page.focused = () => false;
      await app.import("https://p.example/p");
      await settle();
      app.select_node(app.active()!.nodes[Number(id)]!);
      const held = when === "connecting" ? fake.defer("start_xray") : [];
      app.conn.toggle_connection();
      await settle();
      body = refreshed;
      if (when === "connecting") {
        expect(app.conn.status).toBe("connecting");
        await app.actions.refresh_subscription(app.subs.activeId()!);
        held[0]!.resolve(null);
      } else {
        expect(app.conn.status).toBe("connected");
        await app.actions.refresh_subscription(app.subs.activeId()!);
      }
      await settle();
      expect(app.conn.status).toBe("connected");
      // The list shows the new rows; the core got the node chosen before.
      expect(app.active()!.nodes[Number(id)]!.name).toBe(refreshed === B_LIST ? `B-${id}` : `A-${id}`);
      expect(fake.argsOf("build_xray_config").map((a) => (a.node as Node).name)).toEqual([named]);
      expect(app.conn.server()?.name).toBe(named);
      expect(app.conn.marked_id()).toBe(mark);
      const effects = fake.effects.filter((e) => e.startsWith("tray ") || e.startsWith("notify "));
      expect(effects.at(-1)).toMatch(new RegExp(`^tray 🟢  \\S+\\|${named}\\|`));
      expect(effects.filter((e) => e.startsWith("notify "))).toEqual([`notify QUORVATIDE: Подключено · ${named}`]);
      // Until a disconnect: then the list's server at the chosen id, marked.
      await app.conn.disconnect_all();
      await settle();
      expect(app.conn.server()?.name).toBe(app.active()!.nodes[Number(id)]!.name);
      expect(app.conn.marked_id()).toBe(id);
      expect(fake.effects.filter((e) => e.startsWith("tray ")).at(-1)).toContain(`|${app.conn.server()!.name}|`);
    },
  );

  it("a latency measured while connected shows on the line", async () => {
    const { app, fake } = setup([A]);
    await settle();
    app.select_node(A.nodes[1]!);
    await app.conn.connect_node();
    await settle();
    fake.on("tcp_ping", () => 77);
    await app.latency.ping_one_node("1");
    app.latency.write_pending();
    expect(app.conn.server()).toMatchObject({ name: "N1", pingMs: 77 });
    expect(app.conn.marked_id()).toBe("1");
  });
});
