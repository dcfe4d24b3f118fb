import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { with_latencies } from "../src/core/server_list";
import type { Subscription } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import type { ConnectionStatus } from "../src/state/connection";
import { LatencyRunner } from "../src/state/latency";
import { FakeBridge } from "./fake-bridge";
import { memoryStorage } from "./support/storage";

const node = (i: number, over: Partial<Node> = {}): Node => ({
  id: String(i),
  name: `N${i}`,
  address: `10.0.0.${i}`,
  port: 443,
  type: "vless",
  rawLink: "",
  ...over,
});
const sub = (id: string, nodes: Node[]): Subscription => ({ id, url: `https://p.example/${id}`, addedAt: 1, nodes });

function setup(list: Subscription[], opts: { store?: Record<string, string>; frame?: (fn: () => void) => void } = {}) {
  const fake = new FakeBridge();
  const storage = memoryStorage(opts.store);
  const state = {
    list,
    active: (list[0]?.id ?? null) as string | null,
    status: "disconnected" as ConnectionStatus,
    visible: true,
    running: [] as boolean[],
    selected: null as string | null,
    connects: [] as Array<string | null>,
    writes: 0,
  };
  const runner = new LatencyRunner({
    invoke: fake.call,
    storage,
    status: () => state.status,
    visible: () => state.visible,
    active: () => state.list.find((s) => s.id === state.active) ?? null,
    frame: opts.frame,
    record: (id, results) => {
      state.writes++;
      state.list = state.list.map((s) =>
        s.id === id ? { ...s, nodes: with_latencies(s.nodes, results) as Node[] } : s,
      );
    },
    setRunning: (on) => state.running.push(on),
    choice: { select: (id) => (state.selected = id) },
    connect_node: (n) => state.connects.push(n?.id ?? null),
  });
  const pings = (s: string) => state.list.find((x) => x.id === s)!.nodes.map((n) => n.pingMs ?? null);
  return { fake, storage, state, runner, pings };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("latency run", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("measures ten nodes as batches of 4, 4 and 2 with never more than 4 outstanding; results land per batch", async () => {
    const nodes = Array.from({ length: 10 }, (_, i) => node(i));
    const { fake, state, runner, pings } = setup([sub("s", nodes)]);
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await flush();
    expect(held.length).toBe(4);
    expect(held.map((h) => h.args.host)).toEqual(["10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"]);
    held.slice(0, 3).forEach((h, i) => h.resolve(20 + i));
    await flush();
    expect(held.length).toBe(4); // the batch waits for its slowest probe
    expect(pings("s")[0]).toBeNull();
    held[3].reject("timeout");
    await flush();
    expect(pings("s").slice(0, 4)).toEqual([20, 21, 22, -1]);
    expect(held.length).toBe(8);
    held.slice(4).forEach((h) => h.resolve(50));
    await flush();
    expect(held.length).toBe(10);
    held.slice(8).forEach((h) => h.resolve(60));
    await run;
    expect(pings("s")).toEqual([20, 21, 22, -1, 50, 50, 50, 50, 60, 60]);
    expect(state.running).toEqual([true, false]);
    expect(runner.running).toBe(false);
  });

  it("with frames, the batches that end within a frame are written together; a run's end writes the rest", async () => {
    const frames: Array<() => void> = [];
    const nodes = Array.from({ length: 12 }, (_, i) => node(i));
    const { fake, state, runner, pings } = setup([sub("s", nodes)], { frame: (fn) => frames.push(fn) });
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await flush();
    held.slice(0, 4).forEach((h) => h.resolve(10));
    await flush();
    held.slice(4, 8).forEach((h) => h.reject("refused"));
    await flush();
    expect(held.length).toBe(12);
    expect([state.writes, frames.length, pings("s")[0]]).toEqual([0, 1, null]);
    frames.shift()!();
    expect(state.writes).toBe(1);
    expect(pings("s")).toEqual([10, 10, 10, 10, -1, -1, -1, -1, null, null, null, null]);
    held.slice(8).forEach((h) => h.resolve(70));
    await run;
    expect(state.writes).toBe(2);
    expect(pings("s").slice(8)).toEqual([70, 70, 70, 70]);
    frames.forEach((fn) => fn()); // a frame asked for after the run's end finds nothing left
    expect(state.writes).toBe(2);
  });

  it("a status change during the second batch leaves the third unmeasured and clears the flag", async () => {
    const { fake, state, runner, pings } = setup([
      sub(
        "s",
        Array.from({ length: 10 }, (_, i) => node(i)),
      ),
    ]);
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await flush();
    held.forEach((h) => h.resolve(30));
    await flush();
    state.status = "connecting";
    held.slice(4).forEach((h) => h.resolve(40));
    await run;
    expect(held.length).toBe(8);
    expect(pings("s")).toEqual([30, 30, 30, 30, 40, 40, 40, 40, null, null]);
    expect(state.running).toEqual([true, false]);
  });

  it.each([
    ["hidden", (s: { visible: boolean }) => (s.visible = false)],
    ["connected", (s: { status: ConnectionStatus }) => (s.status = "connected")],
    ["connecting", (s: { status: ConnectionStatus }) => (s.status = "connecting")],
  ])("starts nothing while %s", async (_n, change) => {
    const { fake, state, runner } = setup([sub("s", [node(0)])]);
    change(state as never);
    await runner.ping_all();
    expect(fake.calls.length).toBe(0);
    expect(state.running).toEqual([]);
  });

  it("measures nothing in error, from the start or from a batch on", async () => {
    const { fake, state, runner, pings } = setup([
      sub(
        "s",
        Array.from({ length: 6 }, (_, i) => node(i)),
      ),
    ]);
    state.status = "error";
    await runner.ping_all();
    expect(fake.calls.length).toBe(0);
    state.status = "disconnected";
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await flush();
    state.status = "error";
    held.forEach((h) => h.resolve(30));
    await run;
    expect(held.length).toBe(4);
    expect(pings("s")).toEqual([30, 30, 30, 30, null, null]);
    expect(state.running.at(-1)).toBe(false);
  });

  it("a trigger during a run is dropped", async () => {
    const { fake, runner } = setup([sub("s", [node(0)])]);
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await runner.ping_all();
    await flush();
    expect(held.length).toBe(1);
    held[0].resolve(5);
    await run;
  });

  it("results land in the run's own subscription after a switch", async () => {
    const { fake, state, runner, pings } = setup([sub("a", [node(0), node(1)]), sub("b", [node(0), node(1)])]);
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await flush();
    state.active = "b";
    held.forEach((h) => h.resolve(33));
    await run;
    expect(pings("a")).toEqual([33, 33]);
    expect(pings("b")).toEqual([null, null]);
  });

  it("a refresh that moved a server during the run drops its result", async () => {
    const { fake, state, runner, pings } = setup([sub("s", [node(0), node(1)])]);
    const held = fake.defer("tcp_ping");
    const run = runner.ping_all();
    await flush();
    // The provider now lists another server at position 1.
    state.list = [sub("s", [node(0), node(1, { address: "198.51.100.7" })])];
    held.forEach((h) => h.resolve(25));
    await run;
    expect(pings("s")).toEqual([25, null]);
  });

  it("a node without a port fails as natively and records -1", async () => {
    const { fake, runner, pings } = setup([sub("s", [node(0, { port: undefined })])]);
    await runner.ping_all();
    expect(pings("s")).toEqual([-1]);
    expect(fake.calls.length).toBe(1);
  });

  it.each([
    [undefined, "vless", "tcp_ping", undefined],
    ["tcp", "vless", "tcp_ping", undefined],
    ["head", "vless", "http_ping", "head"],
    ["get", "trojan", "http_ping", "get"],
    ["bogus", "vless", "tcp_ping", undefined],
    ["head", "hysteria2", "quic_ping", undefined],
    ["head", "tavrinoxel", "quic_ping", undefined],
  ])("ping_type %s, %s node: %s", async (pingType, type, cmd, method) => {
    const { fake, runner, storage } = setup([sub("s", [])]);
    if (pingType !== undefined) storage.setItem("ping_type", pingType);
    expect(await runner.ping_node(node(7, { type }))).toBe(42);
    expect(fake.calls).toEqual([{ cmd, args: { host: "10.0.0.7", port: 443, ...(method ? { method } : {}) } }]);
  });

  it("reads ping_type at each probe", async () => {
    const { fake, runner, storage } = setup([sub("s", [])]);
    await runner.ping_node(node(1));
    storage.setItem("ping_type", "get");
    await runner.ping_node(node(1));
    expect(fake.calls.map((c) => c.cmd)).toEqual(["tcp_ping", "http_ping"]);
  });
});

describe("select_node and ping_one_node", () => {
  it.each([
    ["disconnected", "1", [], ["1"]],
    ["connected", "1", ["1"], ["1"]],
    ["connecting", null, [null], []],
    ["error", null, [], []],
  ] as const)("%s, choosing %s", async (status, id, connects, probed) => {
    const nodes = [node(0), node(1)];
    const { fake, state, runner, pings } = setup([sub("s", nodes)]);
    state.status = status;
    state.selected = "0";
    runner.select_node(id === null ? null : nodes[Number(id)]);
    expect(state.selected).toBe(id);
    expect(state.connects).toEqual(connects);
    await vi.waitFor(() =>
      expect(fake.argsOf("tcp_ping").map((a) => a.host)).toEqual(probed.map((i) => `10.0.0.${i}`)),
    );
    if (id !== null) await vi.waitFor(() => expect(pings("s")[1]).toBe(42));
  });

  it("ping_one_node does nothing for an unknown id or without an active subscription", async () => {
    const { fake, state, runner } = setup([sub("s", [node(0)])]);
    await runner.ping_one_node("9");
    state.active = null;
    await runner.ping_one_node("0");
    expect(fake.calls).toEqual([]);
  });

  it("node ids that change while disconnected start a run; a latency write does not", async () => {
    const { fake, state, runner } = setup([sub("s", [node(0)])]);
    runner.nodes_changed(state.list[0]);
    expect(fake.calls.length).toBe(0);
    runner.nodes_changed({ ...state.list[0], nodes: [{ ...node(0), pingMs: 4 }] });
    expect(fake.calls.length).toBe(0);
    state.status = "connected";
    runner.nodes_changed(sub("s", [node(0), node(1)]));
    expect(fake.calls.length).toBe(0);
    state.status = "disconnected";
    runner.nodes_changed(sub("s", [node(0), node(1), node(2)]));
    await vi.waitFor(() => expect(fake.calls.length).toBe(3));
  });
});
