import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Subscription, SubscriptionData } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import {
  AutoRefresh,
  MAX_TIMER_STEP_MS,
  SubscriptionActions,
  SubscriptionStore,
  import_subscription,
} from "../src/state/subscriptions";
import { worker_reading } from "../src/state/import_reader";
import { FakeBridge, type Held } from "./fake-bridge";

const VLESS = "vless://u@a.test:443?type=ws#A";
const TROJAN = "trojan://p@b.test:8443#B";
const URL1 = "https://sub.test/s/t0ken?x=1";

const answer = (body: string, headers: Partial<SubscriptionData> = {}) => JSON.stringify({ body, ...headers });
// A list of one configuration that cannot be read: its main outbound holds a value nested 5,000 deep.
const DEEP_CONFIGS = `[{"outbounds":[{"protocol":"vless","x":${"[".repeat(5000)}${"]".repeat(5000)}}]}]`;

function setup(init: { list?: Subscription[]; active?: string | null } = {}) {
  const fake = new FakeBridge();
  const invoke = fake.call;
  const store = new SubscriptionStore(init.list ?? [], init.active ?? null);
  const toasts: Array<[string, string, number] | "closed"> = [];
  const busy: boolean[] = [];
  store.subscribe(() => {
    if (busy[busy.length - 1] !== store.busy) busy.push(store.busy);
  });
  const settings = { sendHwid: true, customUa: "" };
  const measured: Array<[string, string[]]> = [];
  let imported = 0;
  const actions = new SubscriptionActions({
    invoke,
    host: store,
    toast: { show: (t, k, ms) => toasts.push([t, k, ms]), close: () => toasts.push("closed") },
    sendHwid: () => settings.sendHwid,
    customUa: () => settings.customUa,
    onImported: () => imported++,
    measure: (id, nodes: Node[]) => measured.push([id, nodes.map((n) => n.name)]),
    now: () => 1_700_000_000_000,
  });
  return { fake, invoke, store, toasts, busy, settings, measured, actions, imported: () => imported };
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("import_subscription", () => {
  it("pasted links: nothing downloaded, title from the first node", async () => {
    const { fake, invoke } = setup();
    const r = await import_subscription(invoke, `  hello\n${TROJAN}\r\nvless://broken@:1\n${VLESS}  `);
    expect(r).toEqual({
      nodes: [expect.objectContaining({ id: "0", name: "B" }), expect.objectContaining({ id: "2", name: "A" })],
      profileTitle: "B",
    });
    expect(fake.calls).toEqual([]);
    await expect(import_subscription(invoke, "VLESS://u@a.test:443")).rejects.toThrow("No valid protocols found");
  });

  it("downloads the trimmed address with the settings and reads the answer's JSON text", async () => {
    const { fake, invoke } = setup();
    fake.on("fetch_subscription_native", () => answer(VLESS, { profile_title: "P" }));
    const r = await import_subscription(invoke, ` ${URL1}\n`, false, "UA/1");
    expect(fake.argsOf("fetch_subscription_native")).toEqual([{ url: URL1, sendHwid: false, userAgent: "UA/1" }]);
    expect([r.profileTitle, r.nodes.length]).toEqual(["P", 1]);
  });

  it("logs the address's origin only", async () => {
    const { fake, invoke } = setup();
    fake.on("fetch_subscription_native", () => answer(VLESS));
    await import_subscription(invoke, "https://user:pw@sub.test:8443/s/t0ken?k=secret");
    await import_subscription(invoke, "   ").catch(() => {});
    expect(vi.mocked(console.info).mock.calls).toEqual([
      ["Fetching subscription from:", "https://sub.test:8443"],
      ["Fetching subscription from:", "(unreadable address)"],
    ]);
  });

  it.each([
    [
      "a rejection text",
      () => Promise.reject("Server returned error: 404 Not Found"),
      "Server returned error: 404 Not Found",
    ],
    ["an empty rejection text", () => Promise.reject(""), ""],
    ["an error", () => Promise.reject(new Error("boom")), "boom"],
    ["a failure without text", () => Promise.reject({ code: 5 }), "Unknown error"],
    ["a parse failure", () => answer(" \n"), "Subscription returned empty content"],
    ["an unreadable answer", () => "not json", "Unexpected token 'o', \"not json\" is not valid JSON"],
  ])("%s", async (_, handler, message) => {
    const { fake, invoke } = setup();
    fake.on("fetch_subscription_native", handler);
    await expect(import_subscription(invoke, URL1)).rejects.toMatchObject({ message });
  });
});

const sub = (fields: Partial<Subscription>): Subscription => ({
  id: "s1",
  url: URL1,
  addedAt: 1,
  nodes: [],
  ...fields,
});

describe("import_subscription's reader", () => {
  afterEach(() => vi.unstubAllGlobals());

  // The platform's worker, on the same thread: each reply in a task of its own, copied.
  function stub_worker(log: string[]) {
    vi.stubGlobal(
      "Worker",
      class {
        onmessage: ((e: { data: unknown }) => void) | null = null;
        onerror: ((e: unknown) => void) | null = null;
        reading = worker_reading((m) => setTimeout(() => this.onmessage?.({ data: structuredClone(m) })));
        constructor() {
          log.push("worker");
        }
        postMessage(answer: unknown) {
          log.push("post");
          setTimeout(() => this.reading(answer));
        }
        terminate() {
          log.push("terminate");
        }
      },
    );
  }

  it.each([
    ["the answer is read there", (h: Held) => h.resolve(answer(VLESS)), ["A"], ["worker", "post", "terminate"]],
    ["the failed download ends it", (h: Held) => h.reject("timeout"), "timeout", ["worker", "terminate"]],
  ])("its worker starts while the subscription downloads; %s", async (_name, settle, want, wantLog) => {
    const log: string[] = [];
    stub_worker(log);
    const { fake, invoke } = setup();
    const held = fake.defer("fetch_subscription_native");
    const result = import_subscription(invoke, URL1).then(
      (r) => r.nodes.map((n) => n.name),
      (e: Error) => e.message,
    );
    await vi.waitFor(() => expect(held).toHaveLength(1));
    expect(log).toEqual(["worker"]);
    settle(held[0]!);
    expect(await result).toEqual(want);
    expect(log).toEqual(wantLog);
  });
});

describe("import_subscription's text road", () => {
  afterEach(() => vi.unstubAllGlobals());

  // The platform's worker, on the same thread, that records what it was sent.
  function stub_worker(posted: unknown[], onPost: () => void = () => {}) {
    vi.stubGlobal(
      "Worker",
      class {
        onmessage: ((e: { data: unknown }) => void) | null = null;
        onerror: ((e: unknown) => void) | null = null;
        reading = worker_reading((m) => setTimeout(() => this.onmessage?.({ data: structuredClone(m) })));
        postMessage(message: unknown) {
          onPost();
          posted.push(structuredClone(message));
          setTimeout(() => this.reading(message));
        }
        terminate() {}
      },
    );
  }

  it("the answer's JSON text crosses to the worker unread, as a text, and is read there", async () => {
    const parse = vi.spyOn(JSON, "parse");
    // What the page read of the answer by the time the worker has it.
    const readOnPage: unknown[] = [];
    const posted: unknown[] = [];
    stub_worker(posted, () => readOnPage.push(...parse.mock.calls.filter(([t]) => String(t).includes("a.test"))));
    const { fake, invoke } = setup();
    const body = answer(VLESS, { profile_title: "P" });
    fake.on("fetch_subscription_native", () => body);
    const r = await import_subscription(invoke, URL1, true, "", fake.callText);
    expect(posted).toEqual([{ answerText: JSON.stringify(body) }]);
    expect(readOnPage).toEqual([]);
    expect([r.profileTitle, r.nodes.map((n) => n.name)]).toEqual(["P", ["A"]]);
  });

  // The answers of a download, each read on the three roads: its value read on the page (the road without
  // the text), its text read on the page (no worker) and its text read in the worker.
  it.each([
    ["a list with headers", () => answer(`${VLESS}\n${TROJAN}`, { profile_title: "P", announce: "hi" })],
    ["fields as an object", () => ({ body: VLESS, support_url: "https://s.example" })],
    ["an answer that is not JSON", () => "not json"],
    ["an answer without its body", () => JSON.stringify({ profile_title: "P" })],
    ["an empty body", () => answer(" \n")],
    ["a JSON text of a text", () => JSON.stringify(answer(VLESS))],
    ["configurations none of which gives a server", () => answer(DEEP_CONFIGS)],
    ["no answer", () => null],
  ])("%s: the same result or message on every road", async (_name, handler) => {
    const { fake, invoke } = setup();
    fake.on("fetch_subscription_native", handler);
    const outcome = (p: Promise<unknown>) => p.catch((e: Error) => ({ failure: e.message, kind: e.constructor.name }));
    const byValue = await outcome(import_subscription(invoke, URL1));
    const textOnPage = await outcome(import_subscription(invoke, URL1, true, "", fake.callText));
    const posted: unknown[] = [];
    stub_worker(posted);
    const textInWorker = await outcome(import_subscription(invoke, URL1, true, "", fake.callText));
    expect(posted).toHaveLength(1);
    expect(textOnPage).toEqual(byValue);
    expect(textInWorker).toEqual(byValue);
    expect(JSON.stringify(textInWorker)).toBe(JSON.stringify(byValue));
  });
});

describe("import_and_activate", () => {
  it("appends, activates, closes the dialog and measures the nodes; busy and toast around it", async () => {
    const { fake, store, toasts, busy, actions, measured, imported } = setup({
      list: [sub({ id: "old", url: "other" })],
    });
    fake.on("fetch_subscription_native", () => answer(VLESS, { profile_title: "P", announce: null }));
    await actions.import_and_activate(URL1);
    const [, added] = store.list();
    expect(added).toEqual({
      id: expect.stringMatching(/^[0-9a-f-]{36}$/),
      url: URL1,
      addedAt: 1_700_000_000_000,
      profileTitle: "P",
      nodes: [expect.objectContaining({ name: "A" })],
    });
    expect(JSON.stringify(added)).not.toContain("null");
    expect(store.activeId()).toBe(added!.id);
    expect([imported(), measured, toasts, busy]).toEqual([1, [[added!.id, ["A"]]], ["closed"], [true, false]]);
  });

  it("a re-import replaces every entry of that text with its own id and no custom title", async () => {
    const { fake, store, actions } = setup({
      list: [sub({ id: "a", customTitle: "Mine", announce: "old" }), sub({ id: "b", url: "x" }), sub({ id: "c" })],
      active: "b",
    });
    fake.on("fetch_subscription_native", () => answer(VLESS));
    await actions.import_and_activate(URL1);
    expect(store.list().map((s) => [s.id, s.customTitle, s.announce, s.nodes.length])).toEqual([
      ["a", undefined, undefined, 1],
      ["b", undefined, undefined, 0],
      ["c", undefined, undefined, 1],
    ]);
    expect(store.activeId()).toBe("a");
  });

  it.each([["in order"], ["reversed"]])("two imports of one new text answered %s end in one entry", async (order) => {
    const { fake, store, actions } = setup();
    const held = fake.defer("fetch_subscription_native");
    const one = actions.import_and_activate(URL1);
    const two = actions.import_and_activate(URL1);
    const [first, second] = order === "in order" ? [held[0]!, held[1]!] : [held[1]!, held[0]!];
    first.resolve(answer(VLESS));
    second.resolve(answer(TROJAN));
    await Promise.all([one, two]);
    expect(store.list().map((s) => s.nodes[0]!.name)).toEqual(["B"]);
    expect(store.activeId()).toBe(store.list()[0]!.id);
  });

  it("an import and a refresh that finish in either order both take effect; busy is one flag", async () => {
    const { fake, store, actions, busy } = setup({ list: [sub({ id: "s1", url: "https://one.test" })], active: "s1" });
    const held = fake.defer("fetch_subscription_native");
    const refresh = actions.refresh_subscription("s1");
    const imp = actions.import_and_activate(URL1);
    held[1]!.resolve(answer(TROJAN));
    await imp;
    expect(store.busy).toBe(false); // whichever ends first clears it
    held[0]!.resolve(answer(VLESS));
    await refresh;
    expect(store.list().map((s) => [s.url, s.nodes[0]!.name])).toEqual([
      ["https://one.test", "A"],
      [URL1, "B"],
    ]);
    expect(busy).toEqual([true, false]);
  });

  it("a failure changes nothing and shows its text for 4 s, or the fallback text", async () => {
    const { fake, store, actions, toasts, imported } = setup({ list: [sub({})], active: "s1" });
    fake.on("fetch_subscription_native", () => Promise.reject("Request failed after send: x (URL: y)"));
    await actions.import_and_activate("https://two.test");
    fake.on("fetch_subscription_native", () => Promise.reject(""));
    await actions.import_and_activate("https://two.test");
    expect(toasts).toEqual([
      "closed",
      ["Request failed after send: x (URL: y)", "error", 4000],
      "closed",
      ["Failed to sync subscription", "error", 4000],
    ]);
    expect([store.list(), store.activeId(), imported(), store.busy]).toEqual([[sub({})], "s1", 0, false]);
  });

  it("configurations none of which gives a server are refused with their message, not imported empty", async () => {
    const { fake, store, actions, toasts, imported } = setup({ list: [sub({})], active: "s1" });
    fake.on("fetch_subscription_native", () => answer(DEEP_CONFIGS));
    await actions.import_and_activate("https://two.test");
    expect(toasts).toEqual(["closed", ["No valid protocols found", "error", 4000]]);
    expect([store.list(), store.activeId(), imported()]).toEqual([[sub({})], "s1", 0]);
  });

  it("an empty text does nothing; white space goes to the download", async () => {
    const { fake, actions, toasts } = setup();
    await actions.import_and_activate("");
    expect([fake.calls, toasts]).toEqual([[], []]);
    await actions.import_and_activate("  ");
    expect(fake.argsOf("fetch_subscription_native")).toEqual([{ url: "", sendHwid: true, userAgent: "" }]);
    expect(toasts[1]).toEqual(["error sending request", "error", 4000]);
  });
});

describe("refresh_subscription", () => {
  const full = sub({
    id: "s1",
    customTitle: "Mine",
    announce: "old notice",
    logoUrl: "https://old/logo.png",
    deviceLimit: 3,
    nodes: [{ id: "0", name: "Old", address: "o", type: "vless", rawLink: "x", pingMs: 40 }],
  });

  it("fields carried without value are cleared, those not carried stay; no servers keeps the old ones", async () => {
    const { fake, store, actions, measured } = setup({ list: [full], active: "s1" });
    fake.on("fetch_subscription_native", () => answer("# only comments", { profile_logo: "https://new/logo.png" }));
    await actions.refresh_subscription("s1");
    const [s] = store.list();
    expect(s).toEqual({ ...full, announce: undefined, logoUrl: "https://new/logo.png" } as Subscription);
    expect("announce" in s!).toBe(false);
    expect([s!.customTitle, s!.deviceLimit, s!.nodes]).toEqual(["Mine", 3, full.nodes]);
    expect(measured).toEqual([]);
  });

  it("panel JSON always carries the device limit; new nodes are measured while active", async () => {
    const { fake, store, actions, measured } = setup({ list: [full], active: "s1" });
    fake.on("fetch_subscription_native", () => answer(JSON.stringify({ links: [VLESS], user: { deviceLimit: 0 } })));
    await actions.refresh_subscription("s1");
    const [s] = store.list();
    expect(["deviceLimit" in s!, s!.nodes.map((n) => [n.name, "pingMs" in n])]).toEqual([false, [["A", false]]]);
    expect(measured).toEqual([["s1", ["A"]]]);
  });

  it("pasted links rewrite only the nodes and the title; inactive entries are not measured", async () => {
    const pasted = sub({ id: "p", url: `${VLESS}\n${TROJAN}`, profileTitle: "Old", announce: "kept", nodes: [] });
    const { fake, store, actions, measured } = setup({ list: [pasted], active: "other" });
    await actions.refresh_subscription("p");
    expect(store.list()[0]).toMatchObject({
      profileTitle: "A",
      announce: "kept",
      nodes: [{ name: "A" }, { name: "B" }],
    });
    expect([fake.calls, measured]).toEqual([[], []]);
  });

  it("a refresh of an entry deleted meanwhile changes nothing; unknown ids do nothing", async () => {
    const { fake, store, actions, busy } = setup({ list: [full], active: "s1" });
    await actions.refresh_subscription("nope");
    expect(busy).toEqual([]);
    const held = fake.defer("fetch_subscription_native");
    const p = actions.refresh_subscription("s1");
    store.setList([]);
    held[0]!.resolve(answer(VLESS));
    await p;
    expect([store.list(), store.busy]).toEqual([[], false]);
  });

  it("a failure leaves the entry and shows the message, else the fallback", async () => {
    const { fake, store, actions, toasts } = setup({ list: [full], active: "s1" });
    fake.on("fetch_subscription_native", () => answer("bogus"));
    await actions.refresh_subscription("s1");
    fake.on("fetch_subscription_native", () => Promise.reject(""));
    await actions.refresh_subscription("s1");
    expect(toasts).toEqual([
      ["No valid protocols found", "error", 4000],
      ["Failed to refresh", "error", 4000],
    ]);
    expect(store.list()).toEqual([full]);
  });
});

describe("auto-refresh", () => {
  const HOUR = 3_600_000;
  function timer(list: Subscription[], active: string | null) {
    const store = new SubscriptionStore(list, active);
    const state = { autoUpdate: true };
    const refreshed: string[] = [];
    const auto = new AutoRefresh({
      autoUpdate: () => state.autoUpdate,
      active: () => store.activeSubscription(),
      refresh: (id) => refreshed.push(id),
    });
    store.subscribe(() => auto.sync());
    auto.sync();
    return { store, state, refreshed, auto };
  }

  it("refreshes the active subscription every max(1, interval) hours", () => {
    vi.useFakeTimers();
    const { refreshed, auto } = timer([sub({ id: "a", updateInterval: 2 })], "a");
    vi.advanceTimersByTime(2 * HOUR - 1);
    expect(refreshed).toEqual([]);
    vi.advanceTimersByTime(1 + 4 * HOUR);
    expect(refreshed).toEqual(["a", "a", "a"]);
    auto.dispose();
    vi.advanceTimersByTime(10 * HOUR);
    expect(refreshed.length).toBe(3);
  });

  it.each([
    [-3, 1],
    [0, null],
    [undefined, null],
  ])("interval %s -> every %s h", (interval, hours) => {
    vi.useFakeTimers();
    const { refreshed } = timer([sub({ id: "a", updateInterval: interval })], "a");
    vi.advanceTimersByTime(HOUR);
    expect(refreshed).toEqual(hours === 1 ? ["a"] : []);
    vi.advanceTimersByTime(100 * HOUR);
    expect(refreshed.length).toBe(hours === 1 ? 101 : 0);
  });

  it("restarts without a refresh when the setting, the active entry or its interval changes", () => {
    vi.useFakeTimers();
    const { store, state, refreshed, auto } = timer(
      [sub({ id: "a", updateInterval: 2 }), sub({ id: "b", url: "b", updateInterval: 2 })],
      "a",
    );
    vi.advanceTimersByTime(1.5 * HOUR);
    store.setActive("b");
    vi.advanceTimersByTime(1.5 * HOUR);
    expect(refreshed).toEqual([]);
    vi.advanceTimersByTime(0.5 * HOUR);
    expect(refreshed).toEqual(["b"]);
    store.setList(store.list().map((s) => (s.id === "b" ? { ...s, updateInterval: 3 } : s)));
    vi.advanceTimersByTime(2.5 * HOUR);
    expect(refreshed).toEqual(["b"]);
    state.autoUpdate = false;
    auto.sync();
    vi.advanceTimersByTime(10 * HOUR);
    expect(refreshed).toEqual(["b"]);
    state.autoUpdate = true;
    auto.sync();
    vi.advanceTimersByTime(3 * HOUR);
    expect(refreshed).toEqual(["b", "b"]);
    // A refresh that keeps the interval does not restart the timer.
    store.setList([...store.list()]);
    vi.advanceTimersByTime(3 * HOUR);
    expect(refreshed).toEqual(["b", "b", "b"]);
  });

  it("a long interval is waited out in steps below the timer limit", () => {
    vi.useFakeTimers();
    const { refreshed } = timer([sub({ id: "a", updateInterval: 1000 })], "a");
    vi.advanceTimersByTime(MAX_TIMER_STEP_MS + 10);
    expect(refreshed).toEqual([]);
    vi.advanceTimersByTime(1000 * HOUR - MAX_TIMER_STEP_MS - 10);
    expect(refreshed).toEqual(["a"]);
  });

  it("a long interval does not fire at once with the real timers", async () => {
    const warn = vi.spyOn(process, "emitWarning").mockImplementation(() => {});
    const { refreshed, auto } = timer([sub({ id: "a", updateInterval: 700 })], "a");
    await new Promise((r) => setTimeout(r, 30));
    auto.dispose();
    expect(refreshed).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
  });
});
