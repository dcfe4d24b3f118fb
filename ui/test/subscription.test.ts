import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  find_share_links,
  format_bytes,
  new_subscription_id,
  parse_stories,
  parse_subscription_response,
  parse_user_info,
  type SubscriptionData,
} from "../src/core/subscription";

const NOW = Date.UTC(2026, 2, 1); // 1 March 2026, 00:00 UTC
const NOW_S = NOW / 1000;
const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

const VLESS = "vless://u@a.test:443?type=ws#A";
const TROJAN = "trojan://p@b.test:8443#B";

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const data = (body: string, headers: Partial<SubscriptionData> = {}): SubscriptionData => ({ body, ...headers });
const parse = (body: string, headers: Partial<SubscriptionData> = {}) =>
  parse_subscription_response(data(body, headers));
const names = (body: string, headers: Partial<SubscriptionData> = {}) =>
  parse(body, headers).nodes.map((n) => `${n.id}:${n.name}`);

describe("parse_user_info", () => {
  it.each([
    ["upload=10; download=20; total=0", { used: 30, total: 0, expire: 0, label: "Трафик: 30 Б" }],
    [
      "upload=1024;download=1024;total=4096;expire=" + (NOW_S + 86400 * 2.5),
      {
        used: 2048,
        total: 4096,
        expire: NOW_S + 216000,
        leftDays: 3,
        usagePercent: 50,
        label: "Трафик: 2.0 КБ / 4.0 КБ | До 3 мар.",
      },
    ],
    ["UPLOAD= 5x;Download=+5;total=-1", { used: 10, total: -1, expire: 0, usagePercent: -1000, label: "Трафик: 10 Б" }],
    [
      "upload =7; download=1=2; expire=" + (NOW_S - 100),
      { used: 1, total: 0, expire: NOW_S - 100, leftDays: 0, label: "Трафик: 1 Б | До 28 февр." },
    ],
    ["download=5;download=;download=9;total=abc", { used: 9, total: 0, expire: 0, label: "Трафик: 9 Б" }],
    ["", { used: 0, total: 0, expire: 0, label: "Трафик: 0 Б" }],
  ])("%j", (text, want) => expect(parse_user_info(text)).toEqual(want));

  it("gives nothing for a value that is not a text", () => {
    expect(parse_user_info(null)).toBeUndefined();
    expect(parse_user_info(12)).toBeUndefined();
  });

  it("keeps the record's field order", () => {
    expect(Object.keys(parse_user_info("upload=1;total=2;expire=" + (NOW_S + 10))!)).toEqual([
      "used",
      "total",
      "expire",
      "leftDays",
      "usagePercent",
      "label",
    ]);
  });
});

describe("format_bytes", () => {
  it.each([
    [undefined, "0 Б"],
    [0, "0 Б"],
    [-5, "0 Б"],
    [NaN, "0 Б"],
    [512, "512 Б"],
    [1023, "1023 Б"],
    [1024, "1.0 КБ"],
    [1536, "1.5 КБ"],
    [1048576, "1.0 МБ"],
    [1024 ** 3, "1.0 ГБ"],
    [1024 ** 4 * 2.25, "2.3 ТБ"],
    [1024 ** 5, "1.0 ПБ"],
    [1024 ** 6, "1024.0 ПБ"],
  ])("%s -> %s", (n, text) => expect(format_bytes(n)).toBe(text));
});

describe("parse_stories", () => {
  const list = [
    { images: ["https://s/1.jpg", "", 5, "https://s/2.mp4"], title: "T", url: "https://go" },
    { image: "https://s/3.png", preview: "https://s/p.png", link: "https://l", title: 7 },
    null,
    { images: [] },
    { preview: "https://s/only-preview.png" },
  ];
  const want = [
    { preview: "https://s/1.jpg", frames: ["https://s/1.jpg", "https://s/2.mp4"], title: "T", link: "https://go" },
    { preview: "https://s/p.png", frames: ["https://s/3.png"], link: "https://l" },
  ];
  it.each([
    ["plain JSON", JSON.stringify(list)],
    ["base64 form", "BASE64:" + b64(JSON.stringify(list))],
    ["bare base64", "  " + b64(JSON.stringify(list)) + " "],
  ])("%s", (_, text) => expect(parse_stories(text)).toEqual(want));

  it("keeps a story's keys in the stored order", () => {
    expect(parse_stories(JSON.stringify(list))?.map((s) => Object.keys(s))).toEqual([
      ["preview", "title", "frames", "link"],
      ["preview", "frames", "link"],
    ]);
  });

  it.each([[undefined], [""], ["{}"], ["[1, null]"], ["not json"], ['[{"images": []}]']])("nothing from %j", (text) =>
    expect(parse_stories(text)).toBeUndefined(),
  );
});

describe("find_share_links", () => {
  it("keeps trimmed lines that pass the scheme test", () => {
    expect(find_share_links(` ${VLESS} \r\nhello\r\n\tVLESS://x\nhttp://y`)).toEqual([VLESS, "VLESS://x"]);
  });
});

describe("parse_subscription_response: link lists", () => {
  it.each([[""], ["  \n\t "]])("empty body %j fails", (body) =>
    expect(() => parse(body)).toThrow("Subscription returned empty content"),
  );

  it("plain lines with CRLF, ids by candidate position, unusable ones dropped", () => {
    expect(names(`${VLESS}\r\n\r\nbogus line\r\n${TROJAN}\r\n`)).toEqual(["0:A", "2:B"]);
  });

  it("base64 over several lines, URL-safe letters, no padding, BOM dropped, bad bytes as U+FFFD", () => {
    const text = "\uFEFF" + `${VLESS}\n#profile-title: Про\n${TROJAN}`;
    const enc = Buffer.from(text, "utf8").toString("base64url").replace(/=+$/, "");
    const wrapped = enc.slice(0, 30) + "\r\n" + enc.slice(30);
    const r = parse(wrapped);
    expect([r.profileTitle, r.nodes.map((n) => n.name)]).toEqual(["Про", ["A", "B"]]);
    const bad = Buffer.concat([Buffer.from(`${VLESS}\n#profile-title: x`), Buffer.from([0xff])]).toString("base64");
    expect(parse(bad).profileTitle).toBe("x\uFFFD");
  });

  it("20 base64 characters or fewer are read as plain text", () => {
    // "dmxlc3M6Ly91QGEudGVzdA" is base64 of "vless://u@a.test": 22 characters decode, 20 do not.
    expect(() => parse("dmxlc3M6Ly91QGEudGVzdA".slice(0, 20))).toThrow("No valid protocols found");
    expect(parse("dmxlc3M6Ly91QGEudGVzdA").nodes[0]!.address).toBe("a.test");
  });

  it("comment lines only: no servers and no failure", () => {
    expect(parse("# nothing here\n; nor here").nodes).toEqual([]);
  });

  it("directives: lower-case prefix, value after the first colon, later wins, base64 title", () => {
    const r = parse(
      [
        "#Profile-Title: first",
        `#profile-title: base64:${b64("Мой VPN")}`,
        "; profile-web: https://page.test/a:b",
        "#support-tg: https://t.me/one",
        "#profile-telegram: https://t.me/two",
        "#profile-url:https://pub.test",
        "#profile-bot: https://bot.test",
        "#unknown-directive: x",
        VLESS,
      ].join("\n"),
      { profile_title: "header", web_page_url: "https://header.test" },
    );
    expect(r).toMatchObject({
      profileTitle: "Мой VPN",
      subscriptionPage: "https://page.test/a:b",
      supportTg: "https://t.me/two",
      publicWeb: "https://pub.test",
      botUrl: "https://bot.test",
    });
  });

  it.each([
    [
      "a picture on a comment line",
      `# see https://cdn.test/logo.PNG?v=2 "x"\n${VLESS}`,
      {},
      "https://cdn.test/logo.PNG?v=2",
    ],
    ["the first picture only", `#https://a.test/x.svg\n${VLESS}#https://b.test/y.png`, {}, "https://a.test/x.svg"],
    [
      "the directive over the header and an earlier picture",
      `#https://a.test/x.svg\n#logo: L\n${VLESS}`,
      { profile_logo: "H" },
      "L",
    ],
    ["the header over a picture", `#https://a.test/x.svg\n${VLESS}`, { profile_logo: "H" }, "H"],
    ["as few characters as possible", `#https://a.test/x.jpg.png'\n${VLESS}`, {}, "https://a.test/x.jpg"],
  ])("logo: %s", (_, body, headers, logo) => expect(parse(body, headers).logoUrl).toBe(logo));

  it("candidates that give no usable node fail", () => {
    expect(() => parse(`VLESS://u@a.test:443\n# comment`)).toThrow("No valid protocols found");
  });
});

describe("parse_subscription_response: JSON", () => {
  it("panel JSON: traffic from the user, untrimmed links, ids among the texts, device limit", () => {
    const panel = {
      user: {
        usedTrafficBytes: null,
        lifetimeUsedTrafficBytes: "2048",
        trafficLimitBytes: 4096.7,
        expireAt: "2026-03-11T12:00:00Z",
        hwidDeviceLimit: null,
        deviceLimit: "5",
      },
      links: [" ", 7, `${VLESS} `, ` ${TROJAN}`, "VLESS://x", TROJAN],
      subscriptionUrl: "https://panel.test/sub",
    };
    const r = parse(JSON.stringify(panel), { user_info: "upload=1;download=1;total=1", profile_title: "P" });
    expect(r.nodes.map((n) => [n.id, n.name, n.rawLink])).toEqual([
      ["0", "A", `${VLESS} `],
      ["3", "B", TROJAN],
    ]);
    expect(r.traffic).toEqual({
      used: 2048,
      total: 4096,
      expire: NOW_S + 10 * 86400 + 43200,
      leftDays: 11,
      usagePercent: 50,
      label: "Трафик: 2.0 КБ / 4.0 КБ | До 11 мар.",
    });
    expect([r.userInfo, r.profileTitle, r.subscriptionPage, r.deviceLimit]).toEqual([
      r.traffic!.label,
      "P",
      "https://panel.test/sub",
      5,
    ]);
  });

  it.each([
    ["empty links, no user", { links: [] }, { used: 0, total: 0, expire: 0, label: "Трафик: 0 Б" }, undefined],
    [
      "daysLeft",
      { isFound: false, user: { daysLeft: 3, hwidDeviceLimit: 0, deviceLimit: 5 } },
      { expire: NOW_S + 3 * 86400, leftDays: 3 },
      undefined,
    ],
    ["bad expireAt", { user: { expireAt: "soon", daysLeft: 3, hwid_device_limit: 2 } }, { expire: 0 }, 2],
    // Values of the wrong type (objects whose text cannot be made) are absent.
    [
      "objects where numbers and dates stand",
      {
        user: {
          usedTrafficBytes: { toString: 1 },
          lifetimeUsedTrafficBytes: 5,
          trafficLimitBytes: [1],
          expireAt: { toString: 1 },
          daysLeft: 2,
          hwidDeviceLimit: { toString: 1 },
          deviceLimit: 4,
        },
      },
      { used: 5, total: 0, expire: NOW_S + 2 * 86400 },
      4,
    ],
  ])("panel JSON: %s", (_, panel, traffic, limit) => {
    const r = parse(JSON.stringify(panel), { web_page_url: "https://hdr.test" });
    expect(r.nodes).toEqual([]);
    expect(r.traffic).toMatchObject(traffic);
    expect("deviceLimit" in r).toBe(true);
    expect(r.deviceLimit).toBe(limit);
    expect(r.subscriptionPage).toBe("https://hdr.test");
  });

  it("panel JSON whose links are all unusable fails", () => {
    expect(() => parse(JSON.stringify({ links: ["bogus"] }))).toThrow("No valid protocols found");
  });

  const hy = { protocol: "hysteria2", settings: {} };
  const vless = { protocol: "vless", settings: { address: "c.test", port: 1 } };
  it.each([
    [
      "usable ones win",
      [{ remarks: "bad", outbounds: [hy] }, "text", { remarks: "good", outbounds: [vless] }],
      ["2:good"],
    ],
    ["unusable ones are kept when none is usable", [{ remarks: "bad", outbounds: [hy] }, { outbounds: [] }], ["0:bad"]],
    ["one configuration object", { remarks: "one", outbounds: [vless] }, ["0:one"]],
  ])("configurations: %s", (_, body, want) => {
    expect(names(JSON.stringify(body), { user_info: "upload=5" }).join()).toBe(want.join());
    expect(parse(JSON.stringify(body), { user_info: "upload=5" }).traffic?.used).toBe(5);
  });

  // (structuredClone gives up on the deep value: the configuration cannot be read)
  const deep = (inner: string) => "[".repeat(5000) + inner + "]".repeat(5000);
  it.each([
    ["a configuration holding a value 5,000 deep", `[{"outbounds":[${JSON.stringify(vless)}],"x":${deep("1")}}]`],
    ["outbounds 5,000 deep", `[{"outbounds":${deep("")}}]`],
    ["no main outbound", JSON.stringify([{ outbounds: [{ protocol: "freedom" }] }, { outbounds: [] }])],
  ])("configurations none of which gives a server fail: %s", (_, body) => {
    expect(() => parse(body)).toThrow("No valid protocols found");
  });

  it("JSON list of texts: trimmed, ids among the links, none usable fails", () => {
    expect(names(JSON.stringify([` ${TROJAN} `, "note", VLESS]))).toEqual(["0:B", "1:A"]);
    expect(() => parse(JSON.stringify(["VLESS://x"]))).toThrow("No valid protocols found");
  });

  it.each([
    ["an object that is no panel and no configuration", '{"hello": "world"}'],
    ["a list of texts without links", '["a", "b"]'],
    ["a broken list", '["a", '],
  ])("%s is read as a link list", (_, body) => expect(() => parse(body)).toThrow("No valid protocols found"));
});

describe("parse_subscription_response: header values", () => {
  it("reads every header value, base64 forms and flags", () => {
    const r = parse(VLESS, {
      profile_title: "base64:" + b64("Заголовок"),
      profile_logo: "https://logo",
      support_url: "https://sup",
      public_url: "https://pub",
      bot_url: "https://bot",
      update_interval: "12h",
      announce: "BASE64:" + b64("Новость"),
      announcement: "plain",
      announcement_image: "https://img",
      theme: '{"accent":"#fff"}',
      autoserver: "FALSE",
      routing: "r",
      stories: JSON.stringify([{ image: "https://s/1.png" }]),
      cabinet_url: "https://cab",
      user_info: null,
    });
    expect(r).toEqual({
      profileTitle: "Заголовок",
      userInfo: undefined,
      traffic: undefined,
      logoUrl: "https://logo",
      subscriptionPage: undefined,
      publicWeb: "https://pub",
      supportTg: "https://sup",
      botUrl: "https://bot",
      updateInterval: 12,
      announce: "Новость",
      announcement: "plain",
      announcementImage: "https://img",
      theme: '{"accent":"#fff"}',
      autoServer: false,
      routing: "r",
      stories: [{ preview: "https://s/1.png", frames: ["https://s/1.png"] }],
      cabinetUrl: "https://cab",
      nodes: [expect.objectContaining({ id: "0", name: "A" })],
    });
    expect("deviceLimit" in r).toBe(false);
  });

  it.each([
    ["0", undefined],
    ["abc", undefined],
    [" -3", -3],
    ["24", 24],
  ])("update interval %j -> %s", (v, want) => expect(parse(VLESS, { update_interval: v }).updateInterval).toBe(want));

  it.each([
    [null, undefined],
    ["", true],
    ["no", true],
    ["False", false],
  ])("autoserver %j -> %s", (v, want) => expect(parse(VLESS, { autoserver: v }).autoServer).toBe(want));
});

describe("new_subscription_id", () => {
  it("a UUID where the platform has one, else the sub- form", () => {
    expect(new_subscription_id()).toMatch(/^[0-9a-f-]{36}$/);
    vi.stubGlobal("crypto", {});
    try {
      expect(new_subscription_id()).toMatch(new RegExp(`^sub-${NOW.toString(36)}-[0-9a-z]{1,8}$`));
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
