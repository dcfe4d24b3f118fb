// The traffic counters of a connection, sampled and shown while it is up.
import { afterEach, describe, expect, it, vi } from "vitest";
import { HY2, VLESS, harness, settle, connected, trays } from "./connection-harness";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

type H = ReturnType<typeof harness>;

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
