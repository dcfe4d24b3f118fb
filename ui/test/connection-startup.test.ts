// The start-up actions and nodes stored by older versions.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Node } from "../src/core/node";
import { HY2, VLESS, harness, settle, sub } from "./connection-harness";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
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
