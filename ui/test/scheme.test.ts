import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Subscription } from "../src/core/subscription";
import type { Node } from "../src/core/node";
import type { ConnectionStatus } from "../src/state/connection";
import {
  handle_scheme_url,
  LINK_EVENT,
  repair_address,
  start_link_delivery,
  type SchemeDeps,
} from "../src/state/scheme";
import { FakeBridge } from "./fake-bridge";

const node = (id: string): Node => ({ id, name: `N${id}`, address: `h${id}`, port: 443, type: "vless", rawLink: "" });

function deps(status: ConnectionStatus = "disconnected", subs = true) {
  const log: string[] = [];
  // The imports running, each ended by its resolver.
  const imports: Array<() => void> = [];
  const state = {
    status,
    active: (subs ? { id: "s", url: "u", addedAt: 1, nodes: [node("3"), node("Ab c")] } : null) as Subscription | null,
  };
  const d: SchemeDeps = {
    status: () => state.status,
    active: () => state.active,
    any: () => state.active !== null,
    select: (id) => log.push(`select ${id}`),
    connect_node: (n) => log.push(`connect ${n ? n.id : "-"}`),
    cancel_connection: () => log.push("cancel"),
    disconnect_all: () => log.push("disconnect"),
    toggle_connection: () => log.push(`toggle(${state.status})`),
    import_and_activate: (t) => {
      log.push(`import ${t}`);
      return new Promise<void>((resolve) => imports.push(resolve));
    },
    add_routing_from_link: (t) => log.push(`routing add ${t}`),
    routing_off: () => log.push("routing off"),
  };
  return { d, log, state, imports };
}

describe("handle_scheme_url", () => {
  it.each([
    ["quorvatide://connect/3", "disconnected", ["select 3", "connect 3"]],
    ["quorvatide://connect/3", "connected", ["select 3", "connect 3"]],
    ["quorvatide://CONNECT/%33?src=bot", "connected", ["select 3", "connect 3"]],
    ["quorvatide://open/3/extra", "connecting", ["select 3", "connect 3"]],
    ["quorvatide://connect/Ab%20c", "disconnected", ["select Ab c", "connect Ab c"]],
    ["quorvatide://connect/ab%20c", "disconnected", ["connect -"]],
    ["quorvatide://connect", "disconnected", ["connect -"]],
    ["quorvatide://connect", "error", ["connect -"]],
    ["quorvatide://connect", "connected", []],
    ["quorvatide://connect/", "connecting", []],
    ["quorvatide://connect/9", "disconnected", ["connect -"]],
    ["quorvatide://connect/9", "connected", []],
    ["quorvatide://connect/%E0%A4%A", "disconnected", []],
    ["quorvatide://connect/%zz?x", "disconnected", []],
    ["quorvatide://close", "disconnected", ["disconnect"]],
    ["quorvatide://Disconnect/whatever", "connected", ["disconnect"]],
    ["quorvatide://TOGGLE/x", "connected", ["toggle(connected)"]],
    ["quorvatide://add", "disconnected", []],
    ["quorvatide://add/", "disconnected", []],
    ["quorvatide://sub/https//host/s", "disconnected", ["import https://host/s"]],
    ["quorvatide://import/http//Host/S?a=%41", "disconnected", ["import http://Host/S?a=%41"]],
    ["quorvatide://add/https://x.example/a", "disconnected", ["import https://x.example/a"]],
    ["quorvatide://routing/ONADD/eyJ4IjoxfQ==", "disconnected", ["routing add eyJ4IjoxfQ=="]],
    ["quorvatide://routing/add", "disconnected", ["routing add "]],
    ["quorvatide://routing/add/a/b", "disconnected", ["routing add a/b"]],
    ["quorvatide://routing/Off", "disconnected", ["routing off"]],
    ["quorvatide://routing/other/x", "disconnected", []],
    ["quorvatide://routing", "disconnected", []],
    ["quorvatide://", "disconnected", []],
    ["quorvatide://host/path", "disconnected", ["import host/path"]],
    ["quorvatide://https//host/path", "disconnected", ["import https://host/path"]],
  ] as Array<[string, ConnectionStatus, string[]]>)("%s while %s", (link, status, want) => {
    const { d, log } = deps(status);
    handle_scheme_url(link, d);
    expect(log).toEqual(want);
  });

  it("a connect without subscriptions leaves the message to the controller", () => {
    const { d, log } = deps("disconnected", false);
    handle_scheme_url("quorvatide://connect/3", d);
    expect(log).toEqual(["connect -"]);
  });

  it.each([
    ["https//a", "https://a"],
    ["http//a", "http://a"],
    ["https://a", "https://a"],
    ["HTTPS//a", "HTTPS//a"],
    ["x", "x"],
  ])("repairs %s", (text, want) => expect(repair_address(text)).toBe(want));
});

// Lets the bridge's answers through without moving the clock.
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const FRAME = 16;

describe("link delivery", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function wire(
    link: string | null,
    status: ConnectionStatus = "disconnected",
    prep: (f: FakeBridge) => void = () => {},
  ) {
    const fake = new FakeBridge({ link });
    prep(fake);
    const { d, log, state, imports } = deps(status);
    state.status = status;
    const handled: string[] = [];
    const skipped: number[] = [];
    start_link_delivery({
      listen: (event, fn) => {
        const cb = fake.registerCallback((e) => fn((e as { payload: unknown }).payload));
        return fake.invoke("plugin:event|listen", { event, handler: cb });
      },
      get_current: () => fake.invoke("plugin:deep-link|get_current", {}),
      status: () => state.status,
      handle: (l, s) => {
        handled.push(l);
        return handle_scheme_url(l, d, s);
      },
      // The page draws a frame every FRAME ms of the test's clock.
      after_frame: (fn) => void setTimeout(fn, FRAME),
      skipped: (n) => skipped.push(n),
    });
    return { fake, log, state, handled, imports, skipped };
  }

  it("handles the start link 400 ms after the query, once, though the shell also sends it as an event", async () => {
    const { fake, handled } = wire("quorvatide://toggle");
    await settle();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.listening(LINK_EVENT)).toBe(1);
    expect(fake.argsOf("plugin:deep-link|get_current").length).toBe(1);
    await vi.advanceTimersByTimeAsync(399);
    // the event copy came first and was handled; the query's copy is the same delivery
    expect(handled).toEqual(["quorvatide://toggle"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(handled).toEqual(["quorvatide://toggle"]);
    // later events are handled as they come, the same text included
    fake.emit(LINK_EVENT, ["quorvatide://toggle"]);
    expect(handled).toEqual(["quorvatide://toggle", "quorvatide://toggle"]);
  });

  it("an event copy after the start link was handled is skipped once", async () => {
    // This time the shell sends nothing when the page starts listening.
    const { fake, handled } = wire(null, "disconnected", (f) =>
      f.on("plugin:deep-link|get_current", () => ["quorvatide://connect"]),
    );
    await settle();
    await vi.advanceTimersByTimeAsync(399);
    expect(handled).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(handled).toEqual(["quorvatide://connect"]);
    fake.emit(LINK_EVENT, ["quorvatide://connect"]);
    fake.emit(LINK_EVENT, ["quorvatide://connect"]);
    // (the second, a frame after the start link)
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(handled).toEqual(["quorvatide://connect", "quorvatide://connect"]);
  });

  it("a failed or empty query is ignored", async () => {
    for (const answer of [() => Promise.reject("no"), () => [], () => null, () => [5]]) {
      const { handled } = wire(null, "disconnected", (f) => f.on("plugin:deep-link|get_current", answer as never));
      await vi.advanceTimersByTimeAsync(1000);
      expect(handled).toEqual([]);
    }
  });

  it("handles the event's links of this scheme in order, a frame apart, all on the status of the event's turn", async () => {
    const { fake, log, handled, state } = wire(null);
    await vi.advanceTimersByTimeAsync(0);
    fake.emit(LINK_EVENT, [
      "quorvatide://toggle",
      "https://x.example",
      7,
      "quorvatide://disconnect",
      "Quorvatide://close",
      "quorvatide://toggle",
    ]);
    expect(handled).toEqual(["quorvatide://toggle"]);
    // (the first toggle started a connection)
    state.status = "connecting";
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(handled).toEqual(["quorvatide://toggle", "quorvatide://disconnect"]);
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(handled).toEqual(["quorvatide://toggle", "quorvatide://disconnect", "quorvatide://toggle"]);
    // the last toggle acts on the status the event found, so it connects again
    expect(log).toEqual(["toggle(disconnected)", "disconnect", "connect -"]);
  });

  it("each event reads the status of its own turn, which the one before it may have changed", async () => {
    const { fake, log, state } = wire(null, "disconnected");
    await vi.advanceTimersByTimeAsync(0);
    fake.emit(LINK_EVENT, ["quorvatide://toggle"]);
    state.status = "connecting";
    // (a later start's link, there before the frame: it waits for it)
    fake.emit(LINK_EVENT, ["quorvatide://toggle", "quorvatide://connect"]);
    expect(log).toEqual(["toggle(disconnected)"]);
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(log).toEqual(["toggle(disconnected)", "toggle(connecting)"]);
    state.status = "disconnected";
    await vi.advanceTimersByTimeAsync(FRAME);
    // the connect acts on its event's status, connecting: nothing
    expect(log).toEqual(["toggle(disconnected)", "toggle(connecting)"]);
  });

  it("a link that repeats the action of the one just before it in one event is left out; others run", async () => {
    const { fake, log } = wire(null, "connected");
    await vi.advanceTimersByTimeAsync(0);
    fake.emit(LINK_EVENT, [
      "quorvatide://toggle",
      "quorvatide://TOGGLE/x",
      "quorvatide://toggle",
      "quorvatide://routing/off",
      "quorvatide://toggle",
      "quorvatide://connect/3",
      "quorvatide://open/%33?src=bot",
      "quorvatide://routing/add/P",
      "quorvatide://routing/onadd/P",
    ]);
    fake.emit(LINK_EVENT, ["quorvatide://toggle"]);
    await vi.advanceTimersByTimeAsync(FRAME * 20);
    expect(log).toEqual([
      "toggle(connected)",
      "routing off",
      "toggle(connected)",
      "select 3",
      "connect 3",
      "routing add P",
      // another event's
      "toggle(connected)",
    ]);
  });

  it("an address a link is importing, queued or downloading, is not imported again by a link; once ended it is", async () => {
    const { fake, log, imports, skipped } = wire(null);
    await vi.advanceTimersByTimeAsync(0);
    fake.emit(LINK_EVENT, [
      "quorvatide://add/https//p.example/a",
      "quorvatide://toggle",
      "quorvatide://https://p.example/a",
      "quorvatide://IMPORT/https://p.example/a",
      // the list tells entries apart by their exact text
      "quorvatide://sub/https://P.example/a",
    ]);
    // a later start's, while the first is still queued
    fake.emit(LINK_EVENT, ["quorvatide://https//p.example/a"]);
    await vi.advanceTimersByTimeAsync(FRAME * 10);
    expect(log).toEqual(["import https://p.example/a", "toggle(disconnected)", "import https://P.example/a"]);
    expect(skipped).toEqual([2, 1]);
    // while downloading
    fake.emit(LINK_EVENT, ["quorvatide://https://p.example/a"]);
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(log).toHaveLength(3);
    // ended: a link to it imports it afresh
    imports[0]!();
    await vi.advanceTimersByTimeAsync(0);
    fake.emit(LINK_EVENT, ["quorvatide://https://p.example/a", "quorvatide://add/https://P.example/a"]);
    await vi.advanceTimersByTimeAsync(FRAME * 2);
    expect(log.slice(3)).toEqual(["import https://p.example/a"]);
    expect(skipped).toEqual([2, 1, 1, 1]);
  });

  it("at most 2 imports started by links run at once; the link that would start another waits, and those after it", async () => {
    const { fake, log, imports } = wire(null);
    await vi.advanceTimersByTimeAsync(0);
    const addresses = ["https://p0.example/s", "https://p1.example/s", "https://p2.example/s", "https://p3.example/s"];
    fake.emit(LINK_EVENT, [...addresses.map((a) => `quorvatide://add/${a}`), "quorvatide://disconnect"]);
    await vi.advanceTimersByTimeAsync(FRAME * 10);
    expect(log).toEqual(["import https://p0.example/s", "import https://p1.example/s"]);
    imports[1]!();
    await vi.advanceTimersByTimeAsync(0);
    expect(log.slice(2)).toEqual(["import https://p2.example/s"]);
    await vi.advanceTimersByTimeAsync(FRAME * 10);
    expect(log).toHaveLength(3);
    imports[0]!();
    await vi.advanceTimersByTimeAsync(0);
    expect(log.slice(3)).toEqual(["import https://p3.example/s"]);
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(log.at(-1)).toBe("disconnect");
  });
});
