import { describe, expect, it } from "vitest";
import {
  announcement_to_show,
  chip_view,
  delete_subscription,
  end_stall_watch,
  is_video,
  link_buttons,
  notice_text,
  read_clipboard,
  rename_prefill,
  rename_subscription,
  renamed_title,
  shown_title,
  story_back,
  story_forward,
  traffic_view,
  write_clipboard,
} from "../src/core/sub_view";
import { copy_address, paste_into_field, switch_by_chip } from "../src/state/sub_screens";
import { SHOWN_NAME_MAX, SHOWN_TEXT_MAX } from "../src/core/server_list";
import type { Subscription } from "../src/core/subscription";
import { tr } from "../src/core/texts";

const GB = 1024 ** 3;
const sub = (id: string, extra: Partial<Subscription> = {}): Subscription => ({
  id,
  url: `https://p.test/${id}`,
  addedAt: 0,
  nodes: [],
  ...extra,
});
const traffic = (used: number, total: number, expire = 0, usagePercent?: number) => ({
  used,
  total,
  expire,
  usagePercent,
  label: "",
});

describe("traffic line and bar", () => {
  it.each([
    ["no quota", traffic(5 * GB, 0), "ru", { used: "5.0 ГБ", limit: "из ∞", until: null, bar: null }],
    ["no quota, English", traffic(5 * GB, 0), "en", { used: "5.0 ГБ", limit: "of ∞", until: null, bar: null }],
    [
      "1 % still shows 3 %",
      traffic(GB, 100 * GB, 0, 1),
      "ru",
      { limit: "/ 100.0 ГБ", bar: { width: 3, danger: false } },
    ],
    ["90 % is not yet danger", traffic(90 * GB, 100 * GB, 0, 90), "ru", { bar: { width: 90, danger: false } }],
    ["95 % in danger", traffic(95 * GB, 100 * GB, 0, 95), "ru", { bar: { width: 95, danger: true } }],
    ["over the quota stays full", traffic(150 * GB, 100 * GB, 0, 150), "ru", { bar: { width: 100, danger: true } }],
    ["percent from the figures", traffic(50 * GB, 100 * GB), "ru", { bar: { width: 50, danger: false } }],
    [
      "expiry, Russian",
      traffic(0, 0, Date.UTC(2026, 11, 16, 12) / 1000),
      "ru",
      { used: "0 Б", until: "до 16.12.2026" },
    ],
    ["expiry, English", traffic(0, 0, Date.UTC(2026, 11, 16, 12) / 1000), "en", { until: "until 12/16/2026" }],
  ] as const)("%s", (_name, t, lang, want) => {
    expect(traffic_view(t, lang)).toMatchObject(want);
  });
});

describe("chips and titles", () => {
  it.each([
    [sub("a", { traffic: { ...traffic(0, 0), leftDays: 7 } }), { warn: true, days: 7 }],
    [sub("a", { traffic: { ...traffic(0, 0), leftDays: 8 } }), { warn: false, days: 8 }],
    [sub("a", { traffic: { ...traffic(0, 0), leftDays: 0 } }), { warn: true, days: 0 }],
    [sub("a", { traffic: traffic(0, 0) }), { warn: false, days: null }],
    [sub("a"), { warn: false, days: null, title: "—" }],
    [sub("a", { profileTitle: "Prov", customTitle: "Mine" }), { title: "Mine" }],
    [sub("a", { profileTitle: "Prov", customTitle: "" }), { title: "Prov" }],
  ])("%#", (s, want) => expect(chip_view(s)).toMatchObject(want));
});

describe("link buttons", () => {
  const t = (k: Parameters<typeof tr>[1]) => tr("en", k);
  it("keeps the order, skips absent and non-web addresses", () => {
    const s = sub("a", {
      supportTg: "https://t.me/help",
      subscriptionPage: "javascript:alert(1)",
      botUrl: "tg://resolve?domain=bot",
      publicWeb: "http://site.test/",
    });
    expect(link_buttons(s, "en", t)).toEqual([
      { key: "publicWeb", label: "Website", url: "http://site.test/" },
      { key: "supportTg", label: "Support", url: "https://t.me/help" },
    ]);
    expect(link_buttons(s, "ru", (k) => tr("ru", k)).map((b) => b.label)).toEqual(["Сайт", "Поддержка"]);
  });
});

describe("notice and announcement", () => {
  it("decodes a remaining base64 form", () => {
    expect(notice_text("base64:" + btoa(unescape(encodeURIComponent("Скидка 50%"))))).toBe("Скидка 50%");
    expect(notice_text("plain <b>text</b>")).toBe("plain <b>text</b>");
    expect(notice_text(null)).toBe("");
  });
  it("is cut as long texts are, after its base64 form is decoded", () => {
    const long = "n".repeat(100_000);
    expect(notice_text(long)).toBe(`${"n".repeat(SHOWN_TEXT_MAX - 1)}…`);
    expect(notice_text("base64:" + btoa(long))).toBe(`${"n".repeat(SHOWN_TEXT_MAX - 1)}…`);
  });
  it("is dismissed by its text only", () => {
    const a = sub("a", { announcement: "Maintenance tonight" });
    expect(announcement_to_show(a, null)).toBe("Maintenance tonight");
    expect(announcement_to_show(a, "Maintenance tonight")).toBeNull();
    expect(announcement_to_show({ ...a, announcement: "Maintenance tomorrow" }, "Maintenance tonight")).toBe(
      "Maintenance tomorrow",
    );
    expect(announcement_to_show(sub("b", { announcement: "" }), null)).toBeNull();
    expect(announcement_to_show(null, null)).toBeNull();
  });
});

describe("rename and delete", () => {
  const list = [sub("a", { profileTitle: "Prov A" }), sub("b", { profileTitle: "Prov B" })];
  it("renames to the text exactly, an empty text shows the provider's again", () => {
    expect(shown_title(rename_subscription(list, "a", "  My VPN ")[0])).toBe("  My VPN ");
    const cleared = rename_subscription(rename_subscription(list, "a", "Mine"), "a", "");
    expect(shown_title(cleared[0])).toBe("Prov A");
    expect(cleared[1]).toBe(list[1]);
  });
  it("a long title is shown cut, the user's own and the provider's alike; without either, the fallback", () => {
    const long = `Frankfurt ${"x".repeat(5000)}`;
    for (const s of [sub("a", { profileTitle: long }), sub("a", { profileTitle: "P", customTitle: long })]) {
      const shown = shown_title(s);
      expect(shown.length).toBeLessThanOrEqual(256);
      expect(shown).toMatch(/^Frankfurt x+…$/);
    }
    expect(shown_title(sub("a", { profileTitle: "" }))).toBe("—");
    expect(shown_title(sub("a", { profileTitle: "" }), null)).toBeNull();
  });
  // The field starts with the title as drawn; saved unchanged, the whole title it stands for is kept.
  const long = "t".repeat(5000);
  const cut = `${"t".repeat(SHOWN_NAME_MAX - 1)}…`;
  it.each([
    ["a short title saved unchanged", sub("a", { profileTitle: "Prov" }), "Prov", "Prov", "Prov"],
    ["a long title saved unchanged", sub("a", { profileTitle: long }), cut, cut, long],
    ["the user's long title saved unchanged", sub("a", { profileTitle: "P", customTitle: long }), cut, cut, long],
    ["a long title edited", sub("a", { profileTitle: long }), cut, "Mine", "Mine"],
    ["a long title's cut, edited", sub("a", { profileTitle: long }), cut, cut.slice(0, -1), cut.slice(0, -1)],
    ["a long title cleared", sub("a", { profileTitle: long }), cut, "", ""],
    ["no title", sub("a"), "", "", ""],
  ])("rename field: %s", (_, s, first, field, saved) => {
    const prefill = rename_prefill(s);
    expect(prefill.shown).toBe(first);
    expect(renamed_title(field, prefill)).toBe(saved);
  });
  it("deleting the active one leaves none active and no node chosen", () => {
    expect(delete_subscription(list, "a", "a")).toEqual({ list: [list[1]], activeId: null, clearChoice: true });
    expect(delete_subscription(list, "a", "b")).toEqual({ list: [list[0]], activeId: "a", clearChoice: false });
    expect(delete_subscription([list[0]!], "a", "a").list).toEqual([]);
  });
});

describe("stories", () => {
  it.each([
    ["https://cdn.test/a.mp4", true],
    ["https://cdn.test/a.WEBM", true],
    ["https://cdn.test/a.mov?sig=1", true],
    ["https://cdn.test/a.m4v#t=2", true],
    ["https://cdn.test/a.ogv", true],
    ["https://cdn.test/a.mp4.jpg", false],
    ["https://cdn.test/mp4", false],
    ["https://cdn.test/a.png?x=.mp4x", false],
  ])("%s is a video: %s", (url, want) => expect(is_video(url)).toBe(want));

  const stories = [
    { preview: "p1", frames: ["a", "b"] },
    { preview: "p2", frames: ["c"] },
  ];
  it("moves forward through frames, then stories, then closes", () => {
    expect(story_forward(stories, { story: 0, frame: 0 })).toEqual({ story: 0, frame: 1 });
    expect(story_forward(stories, { story: 0, frame: 1 })).toEqual({ story: 1, frame: 0 });
    expect(story_forward(stories, { story: 1, frame: 0 })).toBeNull();
  });
  // Positions fed one per 500 ms to a 1.9 s video; the tick at which the watch says "ended", or null.
  it.each<[string, number[], number, number | null]>([
    ["still a frame short of the end", [1.0, 1.876, 1.876, 1.876, 1.876, 1.876], 1.9, 4],
    ["still moving near the end", [1.5, 1.6, 1.7, 1.8, 1.85, 1.88], 1.9, null],
    ["stalled mid-way (buffering)", [0.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0], 1.9, null],
    ["not started", [0, 0, 0, 0, 0, 0], 0.3, null],
    ["length unknown", [1.876, 1.876, 1.876, 1.876, 1.876], Infinity, null],
    ["length not yet read", [1.876, 1.876, 1.876, 1.876, 1.876], NaN, null],
  ])("end stall watch: %s", (_, times, duration, want) => {
    const watch = end_stall_watch();
    const fired = times.findIndex((t, i) => watch(t, duration, i * 500));
    expect(fired === -1 ? null : fired).toBe(want);
  });
  it("moves back to the previous frame, else the previous story's first frame, else stays", () => {
    expect(story_back({ story: 0, frame: 1 })).toEqual({ story: 0, frame: 0 });
    expect(story_back({ story: 1, frame: 0 })).toEqual({ story: 0, frame: 0 });
    expect(story_back({ story: 0, frame: 0 })).toEqual({ story: 0, frame: 0 });
  });
});

describe("clipboard", () => {
  const fail = () => Promise.reject(new Error("no text"));
  it.each([
    ["shell text trimmed", { shellRead: async () => "  https://x.test/s \n" }, "https://x.test/s"],
    ["shell empty → web view", { shellRead: fail, webRead: async () => " web " }, "web"],
    ["blank text", { shellRead: async () => "   \n" }, null],
    ["both fail", { shellRead: fail, webRead: fail }, null],
  ])("paste: %s", async (_n, d, want) => {
    expect(await read_clipboard({ shellWrite: fail, ...d })).toBe(want);
  });
  it("copy falls back to the web view and ignores failures", async () => {
    const wrote: string[] = [];
    await write_clipboard({ shellRead: fail, shellWrite: fail, webWrite: async (t) => void wrote.push(t) }, "u");
    expect(wrote).toEqual(["u"]);
    await expect(write_clipboard({ shellRead: fail, shellWrite: fail, webWrite: fail }, "u")).resolves.toBe(false);
  });
});

describe("chip switch and clipboard toasts", () => {
  it.each([
    ["connected", ["disconnect", "active b", "choice", "search", "refresh b"]],
    ["connecting", ["disconnect", "active b", "choice", "search", "refresh b"]],
    ["disconnected", ["active b", "choice", "search", "refresh b"]],
    ["error", ["active b", "choice", "search", "refresh b"]],
  ])("while %s", async (status, want) => {
    const log: string[] = [];
    await switch_by_chip(
      {
        status: () => status,
        disconnect_all: async () => {
          await Promise.resolve();
          log.push("disconnect");
        },
        setActive: (id) => log.push(`active ${id}`),
        clearChoice: () => log.push("choice"),
        clearSearch: () => log.push("search"),
        refresh: (id) => void log.push(`refresh ${id}`),
      },
      "b",
    );
    expect(log).toEqual(want);
  });

  it("paste fills the field or shows the empty message for 2500 ms; copy says so for 2000 ms", async () => {
    const toasts: unknown[] = [];
    const set: string[] = [];
    const toast = (...a: unknown[]) => void toasts.push(a);
    const base = {
      shellWrite: async () => null,
      setText: (t: string) => void set.push(t),
      toast,
      emptyText: () => "empty",
    };
    await paste_into_field({ ...base, shellRead: async () => " link " });
    await paste_into_field({ ...base, shellRead: () => Promise.reject("no text") });
    expect(set).toEqual(["link"]);
    expect(toasts).toEqual([["empty", "error", 2500]]);
    const wrote: string[] = [];
    await copy_address(
      {
        shellRead: async () => "",
        shellWrite: async (t) => void wrote.push(t),
        toast,
        copiedText: () => "copied",
        lang: () => "ru",
      },
      "https://x.test/s",
    );
    expect(wrote).toEqual(["https://x.test/s"]);
    expect(toasts[1]).toEqual(["copied", "info", 2000]);
  });
});
