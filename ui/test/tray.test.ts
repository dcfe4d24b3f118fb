// The tray's texts and the desktop notifications through a connection's changes of status.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ConnectionStatus } from "../src/state/connection";
import { SHOWN_NAME_MAX } from "../src/core/server_list";
import { status_notice } from "../src/state/tray";
import { HY2, VLESS, harness, sub, connected, trays } from "./connection-harness";

afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

type H = ReturnType<typeof harness>;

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

  it("a server name of megabytes reaches the tray and the notice cut, from its start; the list keeps it whole", () => {
    const name = `Frankfurt ${"x".repeat(10_000_000)}`;
    const h = harness({ subs: [sub([{ ...VLESS, name }])], lang: "en" });
    h.c.push_tray_texts();
    const server = h.fake.argsOf("update_tray").at(-1)?.server as string;
    expect(server.length).toBeLessThanOrEqual(SHOWN_NAME_MAX);
    expect(server).toMatch(/^Frankfurt x+…$/);
    const notice = status_notice("connecting", "connected", "en", name)!;
    expect(notice).toBe(`Connected · ${server}`);
    expect(h.state.subs[0]!.nodes[0]!.name).toBe(name);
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
