import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  LOCAL_STORAGE_MAX_UNITS,
  parseSubscriptions,
  prepareNodesText,
  SubscriptionPersistence,
  type StoreArgsRoad,
} from "../src/state/persistence";
import type { Subscription } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import { FakeBridge } from "./fake-bridge";
import { memoryStorage } from "./support/storage";

const sub = (
  id: string,
  url = `https://p.example/${id}`,
  pings: Array<number | undefined> = [undefined],
): Subscription => ({
  id,
  url,
  addedAt: 1,
  // Only the fields the storage looks at.
  nodes: pings.map((pingMs, i) =>
    pingMs === undefined ? { id: String(i), name: `n${i}` } : { id: String(i), name: `n${i}`, pingMs },
  ) as Node[],
});
const extras = { language: "ru", theme: "dark", sendHwid: true };

// The page as far as storage sees it: its list and active id, saved after every change.
function page(local: Record<string, string>, store: Record<string, string> = {}) {
  const storage = memoryStorage(local);
  const fake = new FakeBridge({ store });
  const state = {
    list: parseSubscriptions(storage.getItem("subscriptions")),
    active: storage.getItem("active_sub_id"),
  };
  const p = new SubscriptionPersistence(fake.call, storage, state.list);
  const save = () => p.persist(state.list, state.active, extras);
  const listeners = new Set<() => void>();
  let visible = true;
  const set = (list: Subscription[], active = state.active) => {
    state.list = list;
    state.active = active;
    save();
  };
  const start = () =>
    p.start(
      () => state.list,
      { onList: (l) => set(l), onActive: (id) => set(state.list, id), onLoaded: save },
      { subscribe: (fn) => (listeners.add(fn), () => listeners.delete(fn)), visible: () => visible },
    );
  const show = () => {
    visible = true;
    for (const fn of [...listeners]) fn();
  };
  const storeSets = () => fake.argsOf("store_set");
  return { storage, fake, state, p, save, set, start, show, storeSets };
}

// The program's request before it ends.
const EXIT_EVENT = "app://exit-requested";
// The bridge's listen, on the fake.
const listenOn = (fake: FakeBridge) => async (event: string, fn: () => void) => {
  const handler = fake.registerCallback(() => fn());
  const eventId = await fake.invoke("plugin:event|listen", { event, handler });
  return async () => void (await fake.invoke("plugin:event|unlisten", { event, eventId }));
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("subscription storage", () => {
  it("first start with nothing stored: an import goes to local storage at once and to the store 2.5 s later", async () => {
    const t = page({});
    t.save(); // the first draw saves before the store has answered: no list is written
    expect(t.storage.map.has("subscriptions")).toBe(false);
    t.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.p.loaded).toBe(true);
    await vi.advanceTimersByTimeAsync(2500);
    expect(t.storeSets()).toEqual([{ key: "subscriptions", value: "[]" }]);
    t.fake.calls.length = 0;
    t.set([sub("a")], "a");
    expect(parseSubscriptions(t.storage.map.get("subscriptions")!)).toEqual([sub("a")]);
    expect(t.storeSets()).toEqual([{ key: "active_sub_id", value: "a" }]);
    await vi.advanceTimersByTimeAsync(2499);
    expect(t.storeSets()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.storeSets()[1]).toEqual({ key: "subscriptions", value: t.storage.map.get("subscriptions") });
  });

  it("empty local storage and a filled store: the store's list and active id are taken and written locally", async () => {
    const stored = JSON.stringify([sub("a"), sub("b")]);
    const t = page({}, { subscriptions: stored, active_sub_id: "b" });
    t.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state.list.map((s) => s.id)).toEqual(["a", "b"]);
    expect(t.state.active).toBe("b");
    expect(t.storage.map.get("subscriptions")).toBe(stored);
    expect(t.storage.map.get("active_sub_id")).toBe("b");
  });

  it("a non-empty local list wins and overwrites the store at once", async () => {
    const local = JSON.stringify([sub("l")]);
    const t = page({ subscriptions: local }, { subscriptions: JSON.stringify([sub("s")]) });
    t.start();
    expect(t.storeSets()).toEqual([{ key: "subscriptions", value: local }]);
    expect(t.fake.argsOf("store_get")).toEqual([]);
    expect(t.p.loaded).toBe(true);
  });

  it.each([
    ["an empty array", "[]"],
    ["another JSON value", '{"a":1}'],
  ])("a store holding %s: loaded, nothing taken", async (_, text) => {
    const t = page({}, { subscriptions: text });
    t.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.p.loaded).toBe(true);
    expect(t.state.list).toEqual([]);
  });

  it("three changes within a second reach the store once, 2.5 s after the third", async () => {
    const t = page({ subscriptions: JSON.stringify([sub("a")]) });
    t.start();
    t.save();
    for (const id of ["b", "c", "d"]) {
      t.set([...t.state.list, sub(id)]);
      await vi.advanceTimersByTimeAsync(400);
    }
    await vi.advanceTimersByTimeAsync(2099);
    expect(t.storeSets()).toHaveLength(1); // the start-up push only
    await vi.advanceTimersByTimeAsync(1);
    expect(t.storeSets()).toHaveLength(2);
    expect(parseSubscriptions(t.storeSets()[1].value as string).map((s) => s.id)).toEqual(["a", "b", "c", "d"]);
  });

  it("leaves latencies out, writes nothing for a latency-only change, keeps the active id and drops active_node_id", async () => {
    const t = page({
      subscriptions: JSON.stringify([sub("a", "u", [undefined, undefined])]),
      active_sub_id: "a",
      active_node_id: "3",
    });
    t.start();
    t.save();
    expect(t.storage.map.has("active_node_id")).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    const before = t.storeSets().length;
    const writes = vi.spyOn(t.storage, "setItem");
    t.set([sub("a", "u", [120, -1])]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(writes.mock.calls.map((c) => c[0])).not.toContain("subscriptions");
    expect(t.storeSets()).toHaveLength(before);
    t.set([{ ...sub("a", "u", [5, 6]), customTitle: "Mine" }]);
    expect(t.storage.map.get("subscriptions")).not.toContain("pingMs");
    expect(t.storage.map.get("subscriptions")).toContain("Mine");
    t.set(t.state.list, null); // clearing the active subscription writes nothing
    expect(t.storage.map.get("active_sub_id")).toBe("a");
    t.set(t.state.list, "b");
    expect(t.storeSets().at(-1)).toEqual({ key: "active_sub_id", value: "b" });
  });

  it("a failing store read keeps the list unloaded, keeps imports locally, retries when shown and merges, the page's own entry winning", async () => {
    const t = page({});
    const held = t.fake.defer("store_get");
    t.start();
    held[0].reject("io error");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.p.loaded).toBe(false);
    t.set([sub("mine", "https://x/1"), sub("dup", "https://x/2")], "mine");
    expect(parseSubscriptions(t.storage.map.get("subscriptions")!).map((s) => s.id)).toEqual(["mine", "dup"]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.storeSets()).toEqual([]); // nothing reaches the store before it has been read
    t.show();
    expect(held).toHaveLength(2);
    held[1].resolve("not json");
    await vi.advanceTimersByTimeAsync(0);
    expect(t.p.loaded).toBe(false);
    t.show();
    held[2].resolve(JSON.stringify([sub("theirs", "https://x/0"), sub("dup2", "https://x/2")]));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.p.loaded).toBe(true);
    expect(t.state.list.map((s) => s.id)).toEqual(["theirs", "dup", "mine"]);
    t.show();
    expect(held).toHaveLength(3); // loaded: no more asking
    await vi.advanceTimersByTimeAsync(2500);
    expect(
      parseSubscriptions(t.storeSets().find((a) => a.key === "subscriptions")!.value as string).map((s) => s.id),
    ).toEqual(["theirs", "dup", "mine"]);
  });

  it("after a failed read, the page's own import wins over the store's entry with its url; the active id names an entry", async () => {
    const t = page({}, { active_sub_id: "gone" });
    const held = t.fake.defer("store_get");
    t.start();
    held[0].reject("io error");
    await vi.advanceTimersByTimeAsync(0);
    t.set([sub("new", "https://x/1")], "new");
    t.show();
    held[1].resolve(JSON.stringify([sub("old", "https://x/1"), sub("other", "https://x/2")]));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state.list.map((s) => s.id)).toEqual(["new", "other"]);
    expect(t.state.active).toBe("new");
    expect(held).toHaveLength(2); // the local active id names an entry: the store's is not asked for

    // Nothing active locally: the store's active id is taken when it names an entry, else the first entry.
    for (const [storeActive, taken] of [
      ["gone", "old"],
      ["other", "other"],
    ]) {
      const u = page({}, { subscriptions: JSON.stringify([sub("old"), sub("other")]), active_sub_id: storeActive! });
      u.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(u.state.active).toBe(taken);
    }
  });

  it.each(["gone", "other"])(
    "an entry made active while the store's active id (%s) is asked for stays active",
    async (storeActive) => {
      const t = page({}, { subscriptions: JSON.stringify([sub("old"), sub("other")]) });
      t.fake.on("store_get", ({ key }) =>
        key === "active_sub_id" ? held : JSON.stringify([sub("old"), sub("other")]),
      );
      let answer: (v: string) => void = () => {};
      const held = new Promise<string>((resolve) => (answer = resolve));
      t.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(t.fake.argsOf("store_get")).toEqual([{ key: "subscriptions" }, { key: "active_sub_id" }]);
      t.set([...t.state.list, sub("new", "https://x/new")], "new");
      answer(storeActive);
      await vi.advanceTimersByTimeAsync(0);
      expect(t.state.active).toBe("new");
      expect(t.storage.map.get("active_sub_id")).toBe("new");
    },
  );

  it.each([
    ["nothing", {}, [], undefined],
    ["a list", { subscriptions: JSON.stringify([sub("theirs")]), active_sub_id: "theirs" }, ["theirs"], "theirs"],
  ])(
    "a deletion while the list is not loaded is not undone by a restart (the store holding %s)",
    async (_, store, ids, active) => {
      const t = page({});
      t.fake.on("store_get", () => Promise.reject("io error"));
      t.start();
      await vi.advanceTimersByTimeAsync(0);
      t.set([sub("a"), sub("b")], "b");
      t.set([sub("b")], "b");
      t.set([], null);
      await vi.advanceTimersByTimeAsync(5000);
      expect(t.p.loaded).toBe(false);
      // The next start, with what this run left in local storage.
      const again = page(Object.fromEntries(t.storage.map), store);
      expect(again.state.list).toEqual([]);
      again.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(again.state.list.map((s) => s.id)).toEqual(ids);
      // The id kept from the deleted entry gives way to the store's.
      if (active) expect(again.state.active).toBe(active);
    },
  );

  // Room for the list's text beside its key, in every engine; a longer text is refused and not offered.
  const room = LOCAL_STORAGE_MAX_UNITS - "subscriptions".length;

  it.each([
    ["no JSON", "{subscriptions"],
    ["cut short", JSON.stringify([sub("old"), sub("older")]).slice(0, 40)],
  ])(
    "a store copy that cannot be read (%s) gives way to the next change of the list, however long",
    async (_, text) => {
      const t = page({}, { subscriptions: text, active_sub_id: "old" });
      t.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(t.p.loaded).toBe(false);
      t.save(); // no change of the list: the copy stays
      await vi.advanceTimersByTimeAsync(5000);
      expect(t.storeSets()).toEqual([]);
      // An import too long for local storage: the store's copy is then its only one.
      const big = sub("big");
      big.nodes[0]!.name = "x".repeat(room + 1 - JSON.stringify([big]).length + big.nodes[0]!.name.length);
      t.set([big], "big");
      expect(t.p.loaded).toBe(true);
      expect(t.storage.map.has("subscriptions")).toBe(false);
      expect(t.storeSets()).toEqual([{ key: "active_sub_id", value: "big" }]);
      await vi.advanceTimersByTimeAsync(2500);
      expect((t.storeSets().at(-1)!.value as string).length).toBe(room + 1);
      t.show();
      expect(t.fake.argsOf("store_get")).toHaveLength(1); // the copy is replaced: no more asking
      // The next start finds it there.
      const again = page(Object.fromEntries(t.storage.map), Object.fromEntries(t.fake.store));
      again.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(again.state.list.map((s) => s.id)).toEqual(["big"]);
      expect(again.state.active).toBe("big");
    },
  );

  it("drops a reply that arrives after the page has gone", async () => {
    const t = page({});
    const held = t.fake.defer("store_get");
    t.start();
    t.p.dispose();
    held[0].resolve(JSON.stringify([sub("late")]));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.state.list).toEqual([]);
  });

  it("a full local storage drops the stale local list; the store write still goes out", async () => {
    const t = page({ subscriptions: JSON.stringify([sub("old")]) });
    t.start();
    t.storage.failWrites.add("subscriptions");
    t.set([sub("old"), sub("new")]);
    expect(t.storage.map.has("subscriptions")).toBe(false);
    await vi.advanceTimersByTimeAsync(2500);
    expect(parseSubscriptions(t.storeSets().at(-1)!.value as string).map((s) => s.id)).toEqual(["old", "new"]);
  });

  it.each([
    [room, true],
    [room + 1, false],
  ])(
    "a stored text of %i units is offered to local storage: %s; the store gets it either way",
    async (units, offered) => {
      const t = page({ subscriptions: JSON.stringify([sub("old")]) });
      t.start();
      const big = sub("big");
      big.nodes[0]!.name = "x".repeat(units - JSON.stringify([big]).length + big.nodes[0]!.name.length);
      const writes = vi.spyOn(t.storage, "setItem");
      t.set([big]);
      expect(writes.mock.calls.filter(([key]) => key === "subscriptions").length).toBe(offered ? 1 : 0);
      // Not offered counts as refused: the older local list does not stay to win at the next start.
      expect(t.storage.map.get("subscriptions")?.length).toBe(offered ? units : undefined);
      await vi.advanceTimersByTimeAsync(2500);
      expect((t.storeSets().at(-1)!.value as string).length).toBe(units);
    },
  );

  it("before the program ends, the list waiting for the store is written, and only then may the program end", async () => {
    const t = page({});
    t.start();
    await vi.advanceTimersByTimeAsync(2500);
    await t.p.writeBeforeExit(listenOn(t.fake));
    t.set([sub("a"), sub("b")], "a");
    const held = t.fake.defer("store_set");
    t.fake.calls.length = 0;
    expect(t.fake.emit(EXIT_EVENT)).toBe(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(held.map((h) => h.args)).toEqual([{ key: "subscriptions", value: t.storage.map.get("subscriptions") }]);
    expect(t.fake.effects).toEqual([]);
    held[0].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.fake.effects).toEqual(["exit"]);
    // Written once: the delayed write has nothing left to send.
    await vi.advanceTimersByTimeAsync(2500);
    expect(held).toHaveLength(1);
  });

  it("before the program ends with nothing waiting (or a refused write), the program may end at once", async () => {
    const t = page({});
    t.start();
    await vi.advanceTimersByTimeAsync(2500);
    await t.p.writeBeforeExit(listenOn(t.fake));
    t.fake.calls.length = 0;
    t.fake.emit(EXIT_EVENT);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.storeSets()).toEqual([]);
    expect(t.fake.effects).toEqual(["exit"]);

    t.set([sub("a")], "a");
    t.fake.on("store_set", () => Promise.reject("disk full"));
    t.fake.emit(EXIT_EVENT);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.fake.effects).toEqual(["exit", "exit"]);
  });
});

// The list's store write with its arguments' text made elsewhere (a worker), held until the test lets it end.
function offPage(t: ReturnType<typeof page>) {
  const making: Array<{ value: string; parts: readonly string[]; done: (ok: boolean) => void }> = [];
  const road: StoreArgsRoad = {
    argsText: (key, parts) =>
      new Promise<string>((resolve, reject) => {
        const value = parts.join("");
        making.push({
          value,
          parts,
          done: (ok) => (ok ? resolve(JSON.stringify({ key, value })) : reject(new Error("x"))),
        });
      }).then((text) => [text]),
    storeSet: (parts) => t.fake.callArgsText("store_set", parts.join("")),
  };
  const p = new SubscriptionPersistence(t.fake.call, t.storage, t.state.list, 0, road);
  const save = () => p.persist(t.state.list, t.state.active, extras);
  const set = (list: Subscription[], active = t.state.active) => {
    t.state.list = list;
    t.state.active = active;
    save();
  };
  p.start(() => t.state.list, { onList: (l) => set(l), onActive: (id) => set(t.state.list, id), onLoaded: save });
  // The list writes as they reached the store, and by which road.
  const listWrites = () =>
    t.fake.calls
      .filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions")
      .map(
        (c) =>
          `${c.argsText ? "text" : "plain"} ${(JSON.parse(c.args.value as string) as Subscription[]).map((s) => s.id).join(",")}`,
      );
  return { p, set, making, listWrites };
}

describe("the list's store write, its arguments' text made off the page", () => {
  it("goes in order: a later write waits for an earlier one still making its text, and the newest list is the last written", async () => {
    const t = page({});
    const o = offPage(t);
    await vi.advanceTimersByTimeAsync(0);
    o.set([sub("a")], "a");
    await vi.advanceTimersByTimeAsync(2500);
    o.set([sub("a"), sub("b")]);
    await vi.advanceTimersByTimeAsync(2500);
    o.set([sub("a"), sub("b"), sub("c")]);
    await vi.advanceTimersByTimeAsync(2500);
    // Whatever the order the makings end in, the newest first where several are under way.
    while (o.making.length > 0) {
      o.making.pop()!.done(true);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(o.listWrites().at(-1)).toBe("text a,b,c");
    expect(o.listWrites()).not.toContain("text a,b"); // superseded while it waited
    expect(JSON.parse(t.fake.store.get("subscriptions")!)).toEqual(JSON.parse(t.storage.map.get("subscriptions")!));
  });

  it("before the program ends, the newest list not yet sent goes at once as it is; a text still being made is dropped", async () => {
    // A page listening for the program's end whose one-subscription list is making its text.
    const making = async (id: string) => {
      const t = page({});
      const o = offPage(t);
      await o.p.writeBeforeExit(listenOn(t.fake));
      o.set([sub(id)], id);
      await vi.advanceTimersByTimeAsync(2500);
      return { fake: t.fake, o };
    };

    // A list making its text, and a newer one waiting for its delay.
    const { fake: t, o } = await making("a");
    o.set([sub("a"), sub("b")]);
    const held = t.defer("store_set");
    t.emit(EXIT_EVENT);
    await vi.advanceTimersByTimeAsync(0);
    expect(o.listWrites()).toEqual(["plain a,b"]);
    expect(t.effects).toEqual([]);
    held.at(-1)!.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.effects).toEqual(["exit"]);
    // The older list's text, made after, never goes over it.
    o.making.shift()!.done(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(o.listWrites()).toEqual(["plain a,b"]);

    // Only a list making its text: that one goes.
    const { fake: u, o: q } = await making("c");
    expect(q.making).toHaveLength(1);
    u.emit(EXIT_EVENT);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.listWrites()).toEqual(["plain c"]);
    expect(u.effects).toEqual(["exit"]);
    q.making.shift()!.done(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(q.listWrites()).toEqual(["plain c"]);

    // One being sent (a long one goes in parts a frame apart): the program ends once the store has answered it.
    const { fake: v, o: r } = await making("d");
    const sent = v.defer("store_set");
    r.making.shift()!.done(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.listWrites()).toEqual(["text d"]);
    v.emit(EXIT_EVENT);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.listWrites()).toEqual(["text d"]);
    expect(v.effects).toEqual([]);
    sent[0].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(v.effects).toEqual(["exit"]);

    // One being sent and a newer one waiting: the newer goes once the store has answered the other, so it is
    // the one that stays.
    const { fake: w, o: s } = await making("e");
    const sending = w.defer("store_set");
    s.making.shift()!.done(true);
    await vi.advanceTimersByTimeAsync(0);
    s.set([sub("e"), sub("f")]);
    w.emit(EXIT_EVENT);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.listWrites()).toEqual(["text e"]);
    sending[0].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.listWrites()).toEqual(["text e", "plain e,f"]);
    expect(w.effects).toEqual([]);
    sending[1].resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.effects).toEqual(["exit"]);
  });

  it("a list too long for local storage goes to the text's maker in the pieces its nodes' texts were made in", async () => {
    // Joined on the page, the text would be copied whole in one task there.
    const t = page({});
    const o = offPage(t);
    await vi.advanceTimersByTimeAsync(0);
    const big = sub("big", undefined, [undefined, undefined]);
    const nodes = big.nodes.map((n) => ({ ...n, name: "x".repeat(LOCAL_STORAGE_MAX_UNITS / 2) }));
    const pieces = [`[${JSON.stringify(nodes[0])}`, `,${JSON.stringify(nodes[1])}]`];
    prepareNodesText(big.nodes, pieces);
    o.set([big], "big");
    await vi.advanceTimersByTimeAsync(2500);
    expect(o.making).toHaveLength(1);
    const { parts, value } = o.making[0];
    expect(parts.length).toBeGreaterThan(2);
    expect(parts).toEqual(expect.arrayContaining(pieces));
    expect(JSON.parse(value)).toEqual([{ ...big, nodes }]);
    o.making[0].done(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.fake.store.get("subscriptions")).toBe(value);
  });

  it("the pieces made for a list stand for it after a latency run has written latencies into new arrays of it", async () => {
    // Every probe of an import's first run fails at once: its results land before the list's first saving.
    const t = page({});
    const o = offPage(t);
    await vi.advanceTimersByTimeAsync(0);
    const big = sub("big", undefined, [undefined, undefined]);
    big.nodes = big.nodes.map((n) => ({ ...n, name: "x".repeat(LOCAL_STORAGE_MAX_UNITS / 2) }));
    const pieces = [`[${JSON.stringify(big.nodes[0])}`, `,${JSON.stringify(big.nodes[1])}]`];
    prepareNodesText(big.nodes, pieces);
    const measured = { ...big, nodes: [{ ...big.nodes[0]!, pingMs: -1 }, big.nodes[1]!] };
    const stringify = vi.spyOn(JSON, "stringify");
    o.set([measured], "big");
    // (no list and no node serialised again on the page)
    const nodesRead = stringify.mock.calls.filter(([v]) => Array.isArray(v) || (v as Node | null)?.name !== undefined);
    expect(nodesRead).toEqual([]);
    await vi.advanceTimersByTimeAsync(2500);
    const { parts, value } = o.making[0]!;
    expect(parts).toEqual(expect.arrayContaining(pieces));
    expect(JSON.parse(value)).toEqual([big]);
  });

  it("where the text cannot be made off the page (no worker, or it failed), the list goes as before", async () => {
    const t = page({});
    const o = offPage(t);
    await vi.advanceTimersByTimeAsync(0);
    o.set([sub("a")], "a");
    await vi.advanceTimersByTimeAsync(2500);
    o.making.shift()!.done(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(o.listWrites()).toEqual(["plain a"]);

    const none = page({});
    const p = new SubscriptionPersistence(none.fake.call, none.storage, [], 0, {
      argsText: () => null,
      storeSet: () => Promise.reject("not used"),
    });
    p.start(() => [sub("x")], { onList: () => {}, onActive: () => {}, onLoaded: () => {} });
    await vi.advanceTimersByTimeAsync(0);
    p.persist([sub("x")], "x", extras);
    await vi.advanceTimersByTimeAsync(2500);
    expect(none.fake.calls.filter((c) => c.cmd === "store_set").map((c) => [c.args, c.argsText])).toEqual([
      [{ key: "active_sub_id", value: "x" }, undefined],
      [{ key: "subscriptions", value: none.storage.map.get("subscriptions") }, undefined],
    ]);
  });
});
