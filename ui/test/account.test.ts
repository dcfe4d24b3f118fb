import { describe, expect, it } from "vitest";
import {
  cabinet_origin,
  format_money,
  offered_methods,
  payment_date,
  payment_title,
  payment_methods,
  read_payments,
  read_tariffs,
  tariff_view,
  topup_amount,
} from "../src/core/account";
import { tr } from "../src/core/texts";
import {
  AccountClient,
  buy_tariff,
  cabinet_call,
  create_topup_payment,
  enabled_payment_methods,
  fetch_account,
  fetch_panel_config,
  fetch_payments,
  fetch_tariffs,
  login_by_subscription,
  set_auto_renew,
} from "../src/state/account";
import { openOutsideLink } from "../src/native/opener";
import { FakeBridge } from "./fake-bridge";

const A = cabinet_origin("panel-a.test")!;
const SUB_A = { id: "a", url: "https://sub.test/a", cabinetUrl: "panel-a.test" };
const SUB_B = { id: "b", url: "https://sub.test/b", cabinetUrl: "https://panel-b.test:8443/x" };
const YOO = payment_methods[0]!;

type Answer = { status: number; body: string } | string | Promise<unknown>;
const json = (status: number, v: unknown) => ({ status, body: v === undefined ? "" : JSON.stringify(v) });

/** A fake whose panel answers `METHOD url` from a table; anything else is refused like a lost connection. */
function panel(routes: Record<string, Answer | (() => Answer)>) {
  const fake = new FakeBridge();
  fake.on("cabinet_request", (a) => {
    const r = routes[`${a.method ?? "GET"} ${a.url}`];
    const v = typeof r === "function" ? r() : r;
    if (v === undefined) return Promise.reject("error sending request");
    return typeof v === "string" ? Promise.reject(v) : v;
  });
  return { fake, invoke: fake.call };
}

function client(fake: FakeBridge) {
  const toasts: Array<[string, string, number | undefined]> = [];
  const refreshed: string[] = [];
  const opened: string[] = [];
  const c = new AccountClient({
    invoke: fake.call,
    toast: (text, kind, ms) => toasts.push([text, kind, ms]),
    text: (key) => tr("en", key),
    refreshSubscription: (id) => refreshed.push(id),
    openLink: async (url) => (opened.push(url), openOutsideLink(url, fake.call)),
  });
  return { c, toasts, refreshed, opened };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const LOGIN_OK = json(200, {
  token: "tok-a",
  client: { balance: 150, preferredCurrency: "RUB", autoRenewEnabled: false },
});

describe("panel address", () => {
  it.each([
    ["panel.test", "https://panel.test"],
    ["  HTTP://Panel.Test/api?x=1#f ", "http://panel.test"],
    ["https://panel.test:8443/cabinet/", "https://panel.test:8443"],
    ["https://panel.test:443/", "https://panel.test"],
    ["hTTps://p.test", "https://p.test"],
    ["https://pa nel.test", null],
    ["   ", null],
    [null, null],
    ["http://", null],
  ])("%j → %j", (input, origin) => {
    const a = cabinet_origin(input as string | null);
    expect(a && [a.origin, a.api, a.pub]).toEqual(origin && [origin, origin + "/api/client", origin + "/api/public"]);
  });
});

describe("panel requests", () => {
  it("each operation sends exactly these cabinet_request arguments", async () => {
    const { fake, invoke } = panel({});
    fake.on("cabinet_request", () => json(200, {}));
    await fetch_panel_config(invoke, A);
    await login_by_subscription(invoke, A, "https://sub.test/a");
    await fetch_account(invoke, A, "T");
    await fetch_tariffs(invoke, A, "T");
    await buy_tariff(invoke, A, "T", 7, null);
    await buy_tariff(invoke, A, "T", 7, "opt-2");
    await fetch_payments(invoke, A, "T");
    await set_auto_renew(invoke, A, "T", false);
    await create_topup_payment(invoke, A, "T", payment_methods[4]!, 299.6, "RUB");
    const api = "https://panel-a.test/api/client";
    const pub = "https://panel-a.test/api/public";
    expect(fake.argsOf("cabinet_request")).toEqual([
      { url: pub + "/config", method: "GET", token: null, body: null },
      {
        url: api + "/auth/by-subscription",
        method: "POST",
        token: null,
        body: '{"subscriptionUrl":"https://sub.test/a"}',
      },
      { url: api + "/auth/me", method: "GET", token: "T", body: null },
      { url: pub + "/tariffs", method: "GET", token: "T", body: null },
      { url: api + "/payments/balance", method: "POST", token: "T", body: '{"tariffId":7}' },
      {
        url: api + "/payments/balance",
        method: "POST",
        token: "T",
        body: '{"tariffId":7,"tariffPriceOptionId":"opt-2"}',
      },
      { url: api + "/payments", method: "GET", token: "T", body: null },
      { url: api + "/auto-renew", method: "PATCH", token: "T", body: '{"enabled":false}' },
      { url: api + "/payments/platega", method: "POST", token: "T", body: '{"amount":300,"currency":"RUB"}' },
    ]);
  });

  it("a call reads status, JSON data and ok; a rejection fails with its text", async () => {
    const { fake, invoke } = panel({});
    const cases: Array<[unknown, unknown]> = [
      [json(201, { a: 1 }), { status: 201, data: { a: 1 }, ok: true }],
      [
        { status: 204, body: "" },
        { status: 204, data: null, ok: true },
      ],
      [
        { status: 200, body: "<html>" },
        { status: 200, data: null, ok: true },
      ],
      [json(401, { message: "no" }), { status: 401, data: { message: "no" }, ok: false }],
      [json(300, null), { status: 300, data: null, ok: false }],
    ];
    for (const [answer, result] of cases) {
      fake.on("cabinet_request", () => answer);
      expect(await cabinet_call(invoke, A.api, "/x")).toEqual(result);
    }
    fake.on("cabinet_request", () => Promise.reject("operation timed out"));
    await expect(cabinet_call(invoke, A.api, "/x")).rejects.toBe("operation timed out");
  });

  it("answer shapes: tariffs, payments, payment address", async () => {
    const t = (id: number, extra: object = {}) => ({ id, price: 1, ...extra });
    expect(
      read_tariffs([{ tariffs: [t(1), t(2)] }, t(3), { name: "no price" }, null, 5, { tariffs: [null, t(4)] }]).map(
        (x) => x.id,
      ),
    ).toEqual([1, 2, 3, 4]);
    expect(read_tariffs({ items: [t(1), { tariffs: [t(2)] }] }).map((x) => x.id)).toEqual([1, 2]);
    expect(read_tariffs({ tariffs: [t(1), { id: 2 }] }).map((x) => x.id)).toEqual([1, 2]);
    expect(read_tariffs({ categories: [{ tariffs: [t(1)] }, {}, { tariffs: [t(2)] }] }).map((x) => x.id)).toEqual([
      1, 2,
    ]);
    expect(read_tariffs({ categories: [] })).toEqual([]);
    const hidden = [true, 1, "yes", {}, false, 0, "", null].map((h, i) => t(i, { hidden: h }));
    expect(read_tariffs({ tariffs: hidden }).map((x) => x.id)).toEqual([4, 5, 6, 7]);
    expect(read_payments([{ id: 1 }])).toEqual([{ id: 1 }]);
    expect(read_payments({ items: [{ id: 1 }], payments: [{ id: 2 }] })).toEqual([{ id: 1 }]);
    expect(read_payments({ items: { id: 1 }, payments: [{ id: 2 }] })).toEqual([{ id: 2 }]);
    expect(read_payments({ data: [] })).toEqual([]);

    const { fake, invoke } = panel({});
    const cases: Array<[unknown, string | null]> = [
      [json(201, { paymentUrl: "https://pay.test/p", link: "https://pay.test/l" }), "https://pay.test/p"],
      [json(200, { link: "https://pay.test/l", redirectUrl: "https://pay.test/r" }), "https://pay.test/l"],
      [json(200, { redirectUrl: "https://pay.test/r" }), "https://pay.test/r"],
      [json(200, "https://pay.test/s"), "https://pay.test/s"],
      [json(200, { other: 1 }), null],
      // The first key present decides, even when it is empty; a value that is no text counts as absent.
      [json(200, { url: "", paymentUrl: "https://pay.test/p" }), ""],
      [json(200, { url: 7, paymentUrl: { x: 1 }, payUrl: "https://pay.test/u" }), "https://pay.test/u"],
      [json(400, { url: "https://pay.test/x" }), null],
      [{ status: 200, body: "" }, null],
    ];
    for (const [answer, address] of cases) {
      fake.on("cabinet_request", () => answer);
      expect(await create_topup_payment(invoke, A, "T", YOO, 100, "rub")).toBe(address);
    }
  });

  it("payment methods: a flag counts only when exactly true; the held configuration comes first", async () => {
    expect(payment_methods.map((m) => m.key)).toEqual([
      "yookassa",
      "yoomoney",
      "cryptopay",
      "heleket",
      "platega",
      "lava",
      "lavatop",
      "paypeer",
      "rollypay",
      "overpay",
      "freekassa",
    ]);
    expect(
      offered_methods({ yookassaEnabled: "true", lavaEnabled: 1, freekassaEnabled: true, yoomoneyEnabled: true }).map(
        (m) => m.key,
      ),
    ).toEqual(["yoomoney", "freekassa"]);
    const { fake, invoke } = panel({
      "GET https://panel-a.test/api/public/config": json(200, { config: { heleketEnabled: true } }),
    });
    expect((await enabled_payment_methods(invoke, A, { overpayEnabled: true })).map((m) => m.key)).toEqual(["overpay"]);
    expect(fake.argsOf("cabinet_request")).toEqual([]);
    expect((await enabled_payment_methods(invoke, A, null)).map((m) => m.key)).toEqual(["heleket"]);
    fake.on("cabinet_request", () => Promise.reject("down"));
    expect(await enabled_payment_methods(invoke, A, null)).toEqual([]);
  });
});

describe("readers of the screen", () => {
  it.each([
    [300, "RUB", undefined, "300 ₽"],
    [12.5, "usd", undefined, "$12.50"],
    [7, "eur", undefined, "€7"],
    [10, "kzt", undefined, "10 ₽"],
    [undefined, undefined, undefined, "0 ₽"],
    [5, undefined, "USD", "$5"],
    [1.234, "EUR", "usd", "€1.23"],
    [Number.NaN, "usd", undefined, "$0"],
    ["99.9", "rub", undefined, "99.90 ₽"],
  ])("format_money(%j, %j, %j) = %j", (amount, code, preferred, text) => {
    expect(format_money(amount, code, preferred)).toBe(text);
  });

  it.each([
    ["300", 300],
    ["", 1],
    ["0", 1],
    ["12ab3", 123],
    ["0007", 7],
  ])("top-up field %j pays %j", (field, amount) => expect(topup_amount(field)).toBe(amount));

  it("tariff cards: options without showInMain false; the first gives the main price", () => {
    const v = tariff_view({
      price: 1,
      durationDays: 30,
      priceOptions: [
        { id: "a", price: 100, showInMain: false },
        { id: "b", price: 250, durationDays: 90 },
        { id: "c", price: 400 },
      ],
    });
    expect([v.options.map((o) => o.id), v.price, v.duration, v.optionId]).toEqual([["b", "c"], 250, 90, "b"]);
    const bare = tariff_view({ price: 5 });
    expect([bare.options, bare.price, bare.duration, bare.optionId]).toEqual([[], 5, undefined, null]);
  });

  it("payment dates: the short form of the language; an unreadable date shows nothing", () => {
    expect(payment_date("2026-02-03T10:00:00Z", "ru")).toBe("03.02.2026");
    expect(payment_date("2026-02-03T10:00:00Z", "en")).toBe("2/3/2026");
    expect(payment_date("not a date", "ru")).toBe("");
    expect(payment_date(undefined, "en")).toBe("");
  });

  it("payment rows: a value that is no text or number counts as absent", () => {
    const odd = { toString: 1 };
    expect(payment_title({ description: odd, tariffName: ["x"], provider: "Card" }, "Top-up")).toBe("Card");
    expect(payment_title({ description: odd, provider: true }, "Top-up")).toBe("Top-up");
    expect(payment_title({ tariffName: 12 }, "Top-up")).toBe("12");
    expect(payment_date(odd, "ru")).toBe("");
    expect(payment_date(1767225600000, "en")).toBe("1/1/2026");
  });
});

describe("login", () => {
  const api = "https://panel-a.test/api/client";
  const pub = "https://panel-a.test/api/public";
  it.each([
    ["ok", LOGIN_OK, json(200, { tariffs: [{ id: 1 }] }), json(200, { yookassaEnabled: true }), "tok-a", 1, true],
    ["tariffs refused", LOGIN_OK, json(500, {}), json(200, { yookassaEnabled: true }), "tok-a", 0, true],
    ["config fails: neither kept", LOGIN_OK, json(200, { tariffs: [{ id: 1 }] }), "down", "tok-a", 0, false],
    ["token without client", json(200, { token: "x" }), undefined, undefined, null, 0, false],
    [
      "an empty token is still a token",
      json(200, { token: "", client: {} }),
      json(200, { tariffs: [{ id: 1 }] }),
      json(200, {}),
      "",
      1,
      true,
    ],
    ["a token that is no text is none", json(200, { token: 5, client: {} }), undefined, undefined, null, 0, false],
    ["401", json(401, { token: "x", client: {} }), undefined, undefined, null, 0, false],
    ["request fails", "timed out", undefined, undefined, null, 0, false],
  ])("%s", async (_name, login, tariffs, config, token, tariffCount, hasConfig) => {
    const { fake } = panel({
      [`POST ${api}/auth/by-subscription`]: login as Answer,
      [`GET ${pub}/tariffs`]: tariffs as Answer,
      [`GET ${pub}/config`]: config as Answer,
    });
    const { c } = client(fake);
    c.sync(SUB_A);
    expect(c.state.loading).toBe(true);
    await tick();
    await tick();
    expect([
      c.state.token,
      c.state.client !== null,
      c.state.tariffs.length,
      c.state.config !== null,
      c.state.loading,
    ]).toEqual([token, token !== null, tariffCount, hasConfig, false]);
  });

  it("no panel or no address clears the state; a change within the same origin logs in once", async () => {
    const { fake } = panel({ [`POST ${api}/auth/by-subscription`]: LOGIN_OK });
    const { c } = client(fake);
    c.sync(SUB_A);
    await tick();
    c.sync({ ...SUB_A, cabinetUrl: "https://panel-a.test/other" });
    expect(c.state.token).toBe("tok-a");
    c.sync({ ...SUB_A, cabinetUrl: null });
    expect([c.state.address, c.state.token, c.state.client]).toEqual([null, null, null]);
    expect(fake.argsOf("cabinet_request").length).toBe(3); // login, tariffs, config
  });
});

describe("actions", () => {
  const api = "https://panel-a.test/api/client";
  async function loggedIn(routes: Record<string, Answer | (() => Answer)>) {
    const p = panel({ [`POST ${api}/auth/by-subscription`]: LOGIN_OK, ...routes });
    const r = client(p.fake);
    r.c.sync(SUB_A);
    await tick();
    await tick();
    p.fake.calls.length = 0;
    return { ...p, ...r };
  }

  it.each([
    ["ok", json(200, {}), [["Done! Plan activated.", "info", undefined]], ["a"], false],
    ["402", json(402, {}), [["Not enough funds. Top up your balance.", "error", undefined]], [], true],
    [
      "balance word",
      json(400, { message: "Low BALANCE" }),
      [["Not enough funds. Top up your balance.", "error", undefined]],
      [],
      true,
    ],
    [
      "russian word",
      json(400, { message: "Недостаточно средств" }),
      [["Not enough funds. Top up your balance.", "error", undefined]],
      [],
      true,
    ],
    [
      "other message",
      json(409, { message: "<b>Tariff closed</b>" }),
      [["<b>Tariff closed</b>", "error", 4500]],
      [],
      false,
    ],
    ["no message", json(500, "oops"), [["Failed to create payment", "error", 4500]], [], false],
    ["request fails", "timed out", [["Failed to create payment", "error", undefined]], [], false],
  ])("purchase: %s", async (_n, answer, toasts, refreshed, dialog) => {
    const r = await loggedIn({ [`POST ${api}/payments/balance`]: answer as Answer, [`GET ${api}/auth/me`]: "down" });
    const done = r.c.purchase_tariff({ id: 9 }, null);
    expect(r.c.state.busyTariff).toBe(9);
    await done;
    await tick();
    expect([r.toasts, r.refreshed, r.c.state.topupOpen, r.c.state.busyTariff]).toEqual([
      toasts,
      refreshed,
      dialog,
      null,
    ]);
  });

  it("auto-renew shows at once and is reverted on failure; payments keep on failure, empty on refusal", async () => {
    const r = await loggedIn({
      [`PATCH ${api}/auto-renew`]: json(500, {}),
      [`GET ${api}/payments`]: json(200, { items: [{ id: 1 }] }),
    });
    const done = r.c.toggle_auto_renew(true);
    expect(r.c.state.client?.autoRenewEnabled).toBe(true);
    await done;
    expect([r.c.state.client?.autoRenewEnabled, r.toasts]).toEqual([
      false,
      [["Failed to create payment", "error", undefined]],
    ]);
    await r.c.load_payments();
    expect(r.c.state.payments).toEqual([{ id: 1 }]);
    r.fake.on("cabinet_request", () => Promise.reject("down"));
    await r.c.load_payments();
    expect(r.c.state.payments).toEqual([{ id: 1 }]);
    r.fake.on("cabinet_request", () => json(401, {}));
    await r.c.load_payments();
    expect(r.c.state.payments).toEqual([]);
  });

  it("top-up: only an https page is opened; anything else counts as none", async () => {
    const cases: Array<[unknown, string[], string]> = [
      [json(200, { url: "https://pay.test/1" }), ["open https://pay.test/1"], "Payment page opened in browser"],
      [json(200, { url: "http://pay.test/1" }), [], "Failed to create payment"],
      [json(200, { url: "javascript:alert(1)" }), [], "Failed to create payment"],
      [json(200, {}), [], "Failed to create payment"],
      [json(200, { url: "", paymentUrl: "https://pay.test/1" }), [], "Failed to create payment"],
    ];
    for (const [answer, effects, toast] of cases) {
      const r = await loggedIn({ [`POST ${api}/yookassa/create-payment`]: answer as Answer });
      await r.c.open_topup_dialog();
      await r.c.start_topup(YOO, 250);
      expect([r.fake.effects, r.toasts.at(-1)?.[0], r.c.state.topupOpen]).toEqual([
        effects,
        toast,
        effects.length === 0,
      ]);
      expect(r.fake.argsOf("cabinet_request").at(-1)?.body).toBe('{"amount":250,"currency":"RUB"}');
    }
  });

  it("top-up: a page the system browser did not take is no opened page", async () => {
    const r = await loggedIn({ [`POST ${api}/yookassa/create-payment`]: json(200, { url: "https://pay.test/1" }) });
    r.fake.on("plugin:opener|open_url", () => Promise.reject("Not allowed"));
    await r.c.open_topup_dialog();
    await r.c.start_topup(YOO, 250);
    expect([r.toasts.at(-1)?.[0], r.c.state.topupOpen]).toEqual(["Failed to create payment", true]);
  });
});

describe("answers of the previous panel after a switch", () => {
  const apiA = "https://panel-a.test/api/client";
  const pubA = "https://panel-a.test/api/public";

  function deferredPanel() {
    const fake = new FakeBridge();
    const held = fake.defer("cabinet_request");
    const r = client(fake);
    const answer = (url: string, v: unknown) => {
      const h = held.find((x) => x.args.url === url && !(x as { done?: boolean }).done)!;
      (h as { done?: boolean }).done = true;
      h.resolve(v);
    };
    return { fake, held, answer, ...r };
  }

  it("a late login, tariffs or configuration of panel A never reach panel B", async () => {
    const p = deferredPanel();
    p.c.sync(SUB_A);
    p.c.sync(SUB_B);
    expect(p.c.state.loading).toBe(true);
    p.answer(apiA + "/auth/by-subscription", LOGIN_OK);
    await tick();
    expect([p.c.state.token, p.c.state.client, p.held.length]).toEqual([null, null, 2]);

    // A's login lands before the switch; its tariffs and configuration after it.
    const q = deferredPanel();
    q.c.sync(SUB_A);
    q.answer(apiA + "/auth/by-subscription", LOGIN_OK);
    await tick();
    q.c.sync(SUB_B);
    expect([q.c.state.token, q.c.state.client, q.c.state.address?.origin]).toEqual([
      null,
      null,
      "https://panel-b.test:8443",
    ]);
    q.answer(pubA + "/tariffs", json(200, [{ id: "a-1", price: 1 }]));
    q.answer(pubA + "/config", json(200, { yookassaEnabled: true }));
    await tick();
    expect([q.c.state.tariffs, q.c.state.config, q.c.state.loading]).toEqual([[], null, true]);
    q.answer(
      "https://panel-b.test:8443/api/client/auth/by-subscription",
      json(200, { token: "tok-b", client: { balance: 1 } }),
    );
    await tick();
    expect(q.c.state.token).toBe("tok-b");
  });

  it("late payments, account, auto-renew, purchase and top-up answers of panel A change and show nothing", async () => {
    const p = deferredPanel();
    p.c.sync(SUB_A);
    p.answer(apiA + "/auth/by-subscription", LOGIN_OK);
    await tick();
    p.answer(pubA + "/tariffs", json(200, []));
    p.answer(pubA + "/config", json(200, { yookassaEnabled: true }));
    await tick();
    await p.c.open_topup_dialog();
    expect(p.c.state.methods.map((m) => m.key)).toEqual(["yookassa"]);
    void p.c.load_payments();
    void p.c.refresh_account();
    void p.c.toggle_auto_renew(true);
    void p.c.purchase_tariff({ id: "a-1" }, null);
    void p.c.start_topup(YOO, 100);
    await p.c.open_topup_dialog();
    p.c.sync(SUB_B);
    p.answer(
      "https://panel-b.test:8443/api/client/auth/by-subscription",
      json(200, { token: "tok-b", client: { balance: 1, autoRenewEnabled: false } }),
    );
    await tick();
    const before = JSON.stringify(p.c.state);
    p.answer(apiA + "/payments", json(200, [{ id: "pay-a" }]));
    p.answer(apiA + "/auth/me", json(200, { balance: 999 }));
    p.answer(apiA + "/auto-renew", json(500, {}));
    p.answer(apiA + "/payments/balance", json(402, {}));
    p.answer(apiA + "/yookassa/create-payment", json(200, { url: "https://pay-a.test/" }));
    await tick();
    await tick();
    expect(JSON.stringify(p.c.state)).toBe(before);
    expect([p.c.state.token, p.c.state.client, p.c.state.payments, p.c.state.methods, p.c.state.topupOpen]).toEqual([
      "tok-b",
      { balance: 1, autoRenewEnabled: false },
      [],
      [],
      false,
    ]);
    expect([p.toasts, p.fake.effects, p.refreshed]).toEqual([[], [], []]);
    // Nothing of panel A was sent to panel B.
    const toB = p.fake.argsOf("cabinet_request").filter((a) => String(a.url).startsWith("https://panel-b.test"));
    expect(toB.every((a) => a.token !== "tok-a")).toBe(true);
  });
});

describe("outside links", () => {
  it("only http(s) addresses reach the shell's opener; a refusal is no opened page", async () => {
    const fake = new FakeBridge();
    const call = fake.call;
    const results = [];
    for (const url of [
      "https://a.test/x",
      "HTTP://b.test",
      "javascript:alert(1)",
      "file:///etc/passwd",
      "mailto:x@y.test",
      "not a url",
      5,
    ])
      results.push(await openOutsideLink(url, call));
    expect(results).toEqual([true, true, false, false, false, false, false]);
    expect(fake.effects).toEqual(["open https://a.test/x", "open http://b.test"]);
    fake.on("plugin:opener|open_url", () => Promise.reject("Not allowed"));
    await expect(openOutsideLink("https://c.test", call)).resolves.toBe(false);
  });
});
