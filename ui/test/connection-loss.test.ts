// TUN start polling, the TUN watchdog and what happens when a running connection is lost.
import { afterEach, describe, expect, it, vi } from "vitest";
import { HY2, STOPS, VLESS, harness, settle, connectedIn } from "./connection-harness";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

describe("TUN start polling", () => {
  it("ends with success on the first true answer", async () => {
    const h = harness({ store: { tunnel_mode: "tun" } });
    const answers = [false, false, true];
    h.fake.on("tun_status", () => answers.shift());
    void h.c.connect_node(VLESS);
    await settle();
    await vi.advanceTimersByTimeAsync(1400);
    expect(h.c.status).toBe("connecting");
    await vi.advanceTimersByTimeAsync(700);
    expect(h.c.status).toBe("connected");
    expect(h.names().filter((c) => c === "tun_status")).toHaveLength(3);
  });

  it("stops at the first round after the elevation was refused", async () => {
    const h = harness({ store: { tunnel_mode: "tun" }, lang: "en" });
    void h.c.connect_node(VLESS);
    await settle();
    await vi.advanceTimersByTimeAsync(700);
    h.fake.emit("tun://auth-failed");
    const mark = h.mark();
    await vi.advanceTimersByTimeAsync(700);
    await settle();
    expect(h.names(mark)).toEqual(STOPS);
    expect(h.c.status).toBe("error");
    expect(h.toasts).toEqual([{ text: "Admin password required for TUN mode", kind: "error", ms: 4500 }]);
    // The next TUN connect starts with the flag cleared.
    h.fake.on("tun_status", () => true);
    await connectedIn(h, "tun");
  });

  it("gives up after 60 polls (42 s)", async () => {
    const h = harness({ store: { tunnel_mode: "tun" } });
    void h.c.connect_node(VLESS);
    await settle();
    await vi.advanceTimersByTimeAsync(41_999);
    expect(h.c.status).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(h.names().filter((c) => c === "tun_status")).toHaveLength(60);
    expect(h.names().slice(-4)).toEqual(STOPS);
    expect(h.c.status).toBe("error");
    expect(h.toasts).toEqual([{ text: "Не удалось поднять TUN-туннель", kind: "error", ms: 4500 }]);
  });
});

describe("the TUN watchdog", () => {
  it("reports a tunnel that is gone: everything stops, no reconnect", async () => {
    const h = harness({ store: { auto_reconnect: "true" }, lang: "en" });
    await connectedIn(h, "tun");
    const start = h.c.sessionStart;
    expect(start).not.toBeNull();
    h.fake.on("tun_status", () => false);
    const mark = h.mark();
    await vi.advanceTimersByTimeAsync(1500);
    await settle();
    expect(h.names(mark)).toEqual(["tun_status", ...STOPS]);
    expect(h.c.status).toBe("error");
    expect(h.c.sessionStart).toBeNull();
    expect(h.toasts).toEqual([{ text: "TUN tunnel dropped (engine stopped)", kind: "error", ms: 5000 }]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.names(mark)).toEqual(["tun_status", ...STOPS]);
  });

  it("skips its round while an answer is outstanding and stops with the connection", async () => {
    const h = harness();
    await connectedIn(h, "tun");
    const held = h.fake.defer("tun_status");
    await vi.advanceTimersByTimeAsync(1500 * 4);
    expect(held).toHaveLength(1);
    held[0].resolve(true);
    await vi.advanceTimersByTimeAsync(1500);
    expect(held).toHaveLength(2);
    held[1].resolve(true);
    await h.c.disconnect_all();
    await vi.advanceTimersByTimeAsync(1500 * 4);
    expect(held).toHaveLength(2);
  });

  it("does not run for a proxy connection", async () => {
    const h = harness();
    await connectedIn(h, "proxy");
    const mark = h.mark();
    await vi.advanceTimersByTimeAsync(6000);
    expect(h.names(mark)).toEqual([]);
  });
});

describe("a lost proxy connection", () => {
  it.each(["connecting", "error", "disconnected"])("is not handled while %s", async (status) => {
    const h = harness();
    h.c.status = status as "connecting";
    const mark = h.mark();
    h.fake.emit("xray://exited");
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.names(mark)).toEqual([]);
    expect(h.toasts).toEqual([]);
  });

  it("without kill switch stops the core, clears the proxy and reports it once", async () => {
    const h = harness();
    await connectedIn(h, "proxy");
    const held = h.fake.defer("stop_xray");
    const mark = h.mark();
    h.fake.emit("xray://exited");
    h.fake.emit("xray://exited");
    await settle();
    expect(held).toHaveLength(1);
    held[0].resolve(null);
    await settle();
    expect(h.names(mark)).toEqual(["stop_xray", "clear_system_proxy"]);
    expect(h.c.status).toBe("disconnected");
    expect(h.c.sessionStart).toBeNull();
    expect(h.toasts).toEqual([{ text: "VPN отключён (соединение потеряно)", kind: "error", ms: 4000 }]);
  });

  it("with kill switch keeps the system proxy and shows the banner until a disconnect", async () => {
    const h = harness({ store: { kill_switch: "true" }, lang: "en" });
    await connectedIn(h, "proxy");
    const start = h.c.sessionStart;
    const mark = h.mark();
    h.fake.emit("xray://exited");
    await settle();
    expect(h.names(mark)).toEqual(["stop_xray"]);
    expect(h.c.status).toBe("error");
    expect(h.c.killSwitchBanner).toBe(true);
    expect(h.c.sessionStart).toBe(start);
    expect(h.toasts).toEqual([{ text: "Connection lost. Traffic blocked (kill-switch).", kind: "error", ms: 6000 }]);
    const mark2 = h.mark();
    h.c.toggle_connection();
    await settle();
    expect(h.names(mark2)).toEqual(STOPS);
    expect(h.c.status).toBe("disconnected");
    expect(h.c.killSwitchBanner).toBe(false);
  });

  it("reconnects after the browser is back online and keeps the session", async () => {
    const h = harness({ store: { auto_reconnect: "true" } });
    await connectedIn(h, "proxy");
    const start = h.c.sessionStart;
    h.state.online = false;
    const mark = h.mark();
    h.fake.emit("xray://exited");
    await settle();
    expect(h.c.status).toBe("connecting");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.names(mark)).toEqual([]);
    h.goOnline();
    await vi.advanceTimersByTimeAsync(1499);
    expect(h.names(mark)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(h.names(mark)).toEqual([
      "stop_tavrinoxel",
      "build_xray_config",
      "start_xray",
      "check_connection",
      "set_system_proxy",
    ]);
    expect(h.fake.argsOf("build_xray_config").at(-1)?.tunnel).toBe(false);
    expect(h.c.status).toBe("connected");
    expect(h.c.sessionStart).toBe(start);
    expect(h.toasts).toEqual([{ text: "Соединение восстановлено", kind: "info", ms: 2600 }]);
  });

  it("waits at most five minutes for the network", async () => {
    const h = harness({ store: { auto_reconnect: "true" } });
    await connectedIn(h, "proxy");
    h.state.online = false;
    const mark = h.mark();
    h.fake.emit("xray://exited");
    await vi.advanceTimersByTimeAsync(300_000 + 1499);
    expect(h.names(mark)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(h.names(mark)[0]).toBe("stop_tavrinoxel");
  });

  it.each([
    ["on", ["stop_xray"], "error"],
    ["off", ["stop_xray", "clear_system_proxy"], "disconnected"],
  ])("gives up after three tries with waits of 1.2, 2.4 and 3.6 s (kill switch %s)", async (ks, tail, status) => {
    const h = harness({ store: { auto_reconnect: "true", kill_switch: ks === "on" ? "true" : "false" } });
    await connectedIn(h, "proxy", HY2);
    const t0 = Date.now();
    const times: Array<[string, number]> = [];
    for (const cmd of ["start_singbox", "stop_xray", "clear_system_proxy"])
      h.fake.on(cmd, () => (times.push([cmd, Date.now() - t0]), null));
    h.fake.on("check_connection", () => Promise.reject("Tunnel check failed after retries: timeout"));
    h.fake.emit("xray://exited");
    await vi.advanceTimersByTimeAsync(20_000);
    await settle();
    expect(times).toEqual([
      ["start_singbox", 1500],
      ["start_singbox", 2700],
      ["start_singbox", 5100],
      ...tail.map((c) => [c, 8700]),
    ]);
    expect(h.c.status).toBe(status);
    expect(h.c.killSwitchBanner).toBe(ks === "on");
  });

  it("a cancel during the reconnect wins", async () => {
    const h = harness({ store: { auto_reconnect: "true" } });
    await connectedIn(h, "proxy");
    h.fake.emit("xray://exited");
    await vi.advanceTimersByTimeAsync(500);
    h.c.toggle_connection();
    await settle();
    const mark = h.mark();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.names(mark)).toEqual([]);
    expect(h.c.status).toBe("disconnected");
    expect(h.toasts).toEqual([]);
  });
});

describe("a core that ends while the user disconnects", () => {
  it.each([
    ["proxy", { auto_reconnect: "true" }],
    ["proxy", { kill_switch: "true" }],
    ["proxy", {}],
    ["tun", {}],
  ])("in %s mode with %o is no loss", async (mode, store) => {
    const h = harness({ store });
    await connectedIn(h, mode);
    const held = h.fake.defer("stop_xray");
    const mark = h.mark();
    const done = h.c.disconnect_all();
    await settle();
    h.fake.emit("xray://exited");
    held[0].resolve(null);
    await done;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(h.names(mark).filter((c) => c !== "tun_status")).toEqual(STOPS);
    expect(h.c.status).toBe("disconnected");
    expect(h.c.killSwitchBanner).toBe(false);
    expect(h.toasts).toEqual([]);
  });
});
