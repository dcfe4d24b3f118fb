// The account screen in Debian's Chromium against a scripted panel behind the shared fake native side, served
// with the shell's content security policy. Run by scripts/test-ui (QV_UI_DIST names the page's build output;
// with QV_UI_SHOTS set, screenshots go to that folder).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, shot as shotOf, start, stop, toastShown } from "./harness.mjs";

before(() => start());
after(stop);

const API = "https://panel.test/api/client";
const PUB = "https://panel.test/api/public";
const SUB_URL = "https://provider.test/sub/t0ken";
const SUBS = [
    { id: "s1", url: SUB_URL, addedAt: 1, profileTitle: "С кабинетом", cabinetUrl: "panel.test/cabinet", nodes: [] },
    { id: "s2", url: "https://other.test/sub", addedAt: 2, profileTitle: "Без кабинета", nodes: [] },
];
const j = (status, v) => ({ status, body: JSON.stringify(v) });

const PAYMENTS = Array.from({ length: 20 }, (_, i) => ({
    id: i,
    description: i === 0 ? "<img src=x onerror=alert(1)>" : i === 1 ? undefined : `Платёж ${i}`,
    tariffName: i === 1 ? "Год" : undefined,
    createdAt: i === 2 ? "вчера" : `2026-02-${String((i % 27) + 1).padStart(2, "0")}T10:00:00Z`,
    status: i === 3 ? undefined : "paid",
    amount: 100 + i,
    currency: i === 4 ? "usd" : undefined,
}));

const PANEL = {
    [`POST ${API}/auth/by-subscription`]: j(200, {
        token: "tok-1",
        client: { balance: 1500, preferredCurrency: "RUB", autoRenewEnabled: false, telegramUsername: "<b>user</b>" },
    }),
    [`GET ${PUB}/tariffs`]: j(200, {
        categories: [
            {
                tariffs: [
                    {
                        id: "t1",
                        name: "Стандарт",
                        durationDays: 30,
                        deviceLimit: 3,
                        description: "Первая строка описания. ".repeat(12),
                        priceOptions: [
                            { id: "o0", price: 50, durationDays: 7, showInMain: false },
                            { id: "o1", price: 100, durationDays: 30 },
                            { id: "o2", price: 250, durationDays: 90 },
                        ],
                    },
                    { id: "t2", name: "Мини", price: 60 },
                    { id: "t3", name: "Скрытый", price: 1, hidden: true },
                ],
            },
        ],
    }),
    [`GET ${PUB}/config`]: j(200, {
        config: { freekassaEnabled: true, yookassaEnabled: true, lavaEnabled: "true", yoomoneyEnabled: true },
    }),
    [`GET ${API}/payments`]: j(200, { items: PAYMENTS }),
    [`GET ${API}/auth/me`]: j(200, {
        balance: 1400,
        preferredCurrency: "RUB",
        autoRenewEnabled: false,
        telegramUsername: "<b>user</b>",
    }),
    [`POST ${API}/yookassa/create-payment`]: j(200, { paymentUrl: "http://pay.test/plain" }),
    [`POST ${API}/yoomoney/create-form-payment`]: j(200, { url: "https://pay.test/form?id=1" }),
};

async function open({ width = 1240, panel = PANEL, hold = [] } = {}) {
    const { context, page, problems } = await newPage({ width, consoleErrors: true });
    await page.addInitScript((subs) => {
        localStorage.clear();
        localStorage.setItem("subscriptions", JSON.stringify(subs));
        localStorage.setItem("active_sub_id", "s1");
    }, SUBS);
    await page.addInitScript(FAKE);
    // The scripted panel: `METHOD url` answers from the table; the routes named in `hold` wait for the test.
    await page.addInitScript(
        ([routes, held]) => {
            window.__panel = routes;
            window.__holds = [];
            window.__qv.on("cabinet_request", (a) => {
                const key = `${a.method ?? "GET"} ${a.url}`;
                if (window.__hold?.includes(key) ?? held.includes(key))
                    return new Promise((resolve, reject) => window.__holds.push({ key, resolve, reject }));
                const r = window.__panel[key];
                return r ? r : Promise.reject("error sending request");
            });
        },
        [panel, hold],
    );
    await page.clock.install({ time: new Date("2026-03-01T00:00:00Z") });
    await page.goto(`${base}/index.html?platform=windows`);
    const requests = (suffix) =>
        page.evaluate(
            (s) => window.__qv.argsOf("cabinet_request").filter((a) => `${a.method} ${a.url}`.endsWith(s)),
            suffix,
        );
    const shot = (name) => shotOf(page, name);
    return { page, problems, context, requests, shot };
}

const release = (page, key, value) =>
    page.evaluate(
        ([k, v]) => {
            const i = window.__holds.findIndex((h) => h.key === k);
            const h = window.__holds.splice(i, 1)[0];
            typeof v === "string" ? h.reject(v) : h.resolve(v);
        },
        [key, value],
    );

test("account screen: balance, tariff cards, history, busy isolation, top-up dialog and https-only payment pages", async () => {
    const { page, problems, context, requests, shot } = await open();
    const nav = page.getByTestId("sidebar").locator("nav button");
    await nav.first().waitFor();
    assert.deepEqual(await nav.allInnerTexts(), ["Главная", "Профили", "Кабинет", "Настройки"]);
    await nav.getByText("Кабинет").click();
    const screen = page.getByTestId("screen-cabinet");
    await screen.getByTestId("balance").waitFor();
    assert.equal(await screen.getByTestId("balance").innerText(), "1500 ₽");
    await screen.getByText("@<b>user</b>", { exact: true }).waitFor();

    // Tariff cards: hidden ones are left out; the option hidden from the main row gives way to the next.
    const cards = screen.getByTestId("tariff-card");
    assert.equal(await cards.count(), 2);
    assert.deepEqual(await cards.nth(0).locator("button").allInnerTexts(), ["100 ₽", "90 дн. · 250 ₽"]);
    assert.equal(await cards.nth(0).locator(".tariff-meta").innerText(), "30 дн. · 3 устр.");
    assert.deepEqual(await cards.nth(1).locator("button").allInnerTexts(), ["60 ₽"]);
    assert.equal(await cards.nth(1).locator(".tariff-meta").count(), 0);

    // History: the first 15 of 20 payments; an unreadable date shows no date.
    const rows = screen.getByTestId("history-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 15);
    const texts = await rows.allInnerTexts();
    assert.deepEqual(
        texts.slice(0, 5).map((t) => t.split("\n")),
        [
            ["<img src=x onerror=alert(1)>", "01.02.2026 · paid", "100 ₽"],
            ["Год", "02.02.2026 · paid", "101 ₽"],
            ["Платёж 2", "· paid", "102 ₽"],
            ["Платёж 3", "04.02.2026", "103 ₽"],
            ["Платёж 4", "05.02.2026 · paid", "$104"],
        ],
    );
    assert.ok(texts.every((t) => !t.includes("Invalid")));
    assert.equal(await page.locator("img[src=x]").count(), 0);
    assert.equal((await requests(" https://panel.test/api/client/payments")).length, 1);
    await shot("account-wide");

    // A purchase marks only its own card busy.
    await page.evaluate(() => {
        window.__hold = ["POST https://panel.test/api/client/payments/balance"];
        window.__qv.defer("fetch_subscription_native");
    });
    await cards.nth(0).getByRole("button", { name: "90 дн. · 250 ₽" }).click();
    await page.waitForFunction(() => window.__holds.length === 1);
    assert.deepEqual(
        await cards
            .nth(0)
            .locator("button")
            .evaluateAll((b) => b.map((x) => x.disabled)),
        [true, true],
    );
    assert.equal(await cards.nth(0).locator(".spinner").count(), 1);
    assert.equal(await cards.nth(1).locator("button").isDisabled(), false);
    assert.deepEqual(
        (await requests("/payments/balance")).map((a) => a.body),
        ['{"tariffId":"t1","tariffPriceOptionId":"o2"}'],
    );
    await release(page, "POST https://panel.test/api/client/payments/balance", { status: 200, body: "{}" });
    await page.getByRole("status").getByText("Готово! Тариф активирован.").waitFor();
    await screen.getByTestId("balance").getByText("1400 ₽").waitFor();
    assert.equal(await cards.nth(0).locator("button").first().isDisabled(), false);
    await page.waitForFunction(() => window.__qv.argsOf("fetch_subscription_native").length === 1);

    // The top-up dialog: presets as money, digits only, methods in table order, no second configuration request.
    await screen.getByRole("button", { name: "Пополнить" }).click();
    const dialog = page.getByRole("dialog", { name: "Пополнить баланс" });
    await dialog.waitFor();
    const field = dialog.getByTestId("topup-amount");
    assert.equal(await field.inputValue(), "300");
    const presets = dialog.locator(".preset");
    assert.deepEqual(await presets.allInnerTexts(), ["100 ₽", "300 ₽", "500 ₽", "1000 ₽"]);
    assert.deepEqual(await presets.evaluateAll((b) => b.map((x) => x.getAttribute("aria-pressed"))), [
        "false",
        "true",
        "false",
        "false",
    ]);
    await field.fill("");
    await field.pressSequentially("1a2b0");
    assert.equal(await field.inputValue(), "120");
    await presets.nth(2).click();
    assert.equal(await field.inputValue(), "500");
    assert.deepEqual(await dialog.getByTestId("topup-method").allInnerTexts(), [
        "YooKassa · карты, СБП",
        "YooMoney",
        "FreeKassa",
    ]);
    assert.equal((await requests("/api/public/config")).length, 1);
    await shot("account-topup");

    // A payment page over plain http is not opened.
    await dialog.getByText("YooKassa · карты, СБП").click();
    await toastShown(page, "alert", "Не удалось создать платёж");
    assert.equal((await requests("/yookassa/create-payment"))[0].body, '{"amount":500,"currency":"RUB"}');
    assert.deepEqual(await page.evaluate(() => window.__qv.effects.filter((e) => e.startsWith("open"))), []);
    assert.equal(await dialog.isVisible(), true);
    await dialog.getByText("YooMoney").click();
    await dialog.waitFor({ state: "detached" });
    await toastShown(page, "status", "Страница оплаты открыта в браузере");
    assert.deepEqual(await page.evaluate(() => window.__qv.effects.filter((e) => e.startsWith("open"))), [
        "open https://pay.test/form?id=1",
    ]);

    // Opened again: the field starts afresh and the panel is not asked again.
    await screen.getByRole("button", { name: "Пополнить" }).click();
    assert.equal(await dialog.getByTestId("topup-amount").inputValue(), "300");
    assert.equal((await requests("/api/public/config")).length, 1);
    assert.deepEqual(problems, []);
    await context.close();
});

test("body states, the refresh of the empty state, and the entry coming and going with the panel", async () => {
    const login = `POST ${API}/auth/by-subscription`;
    const { page, problems, context, shot } = await open({ width: 899, hold: [login] });
    const tabs = page.getByTestId("tabbar").locator("button");
    await tabs.first().waitFor();
    assert.deepEqual(await tabs.allInnerTexts(), ["Главная", "Подписки", "Кабинет", "Настройки"]);
    await tabs.getByText("Кабинет").click();
    const screen = page.getByTestId("screen-cabinet");
    await screen.getByText("Загружаем кабинет…").waitFor();
    await release(page, login, { status: 401, body: '{"message":"expired"}' });
    await screen.getByText("Кабинет доступен для подписок этого провайдера.", { exact: false }).waitFor();
    await shot("account-empty-899");

    // The empty state's refresh logs in again.
    await screen.getByRole("button", { name: "Обновить" }).click();
    await page.waitForFunction(() => window.__holds.length === 1);
    await release(page, login, PANEL[login]);
    await screen.getByTestId("balance").waitFor();
    await shot("account-narrow-899");
    await page.setViewportSize({ width: 900, height: 820 });
    await page.getByTestId("sidebar").waitFor();
    await shot("account-wide-900");

    // A refresh of the subscription that no longer names a panel, while the account screen is shown: back to
    // the connection screen, and the entry goes.
    await page.evaluate(() =>
        window.__qv.on("fetch_subscription_native", () =>
            JSON.stringify({ body: btoa("vless://u@a.test:443?type=ws#Alpha\n"), profile_title: "С кабинетом" }),
        ),
    );
    await page.getByRole("button", { name: "+ Добавить подписку" }).click();
    await page.getByRole("dialog").getByTestId("import-field").fill("https://provider.test/sub/t0ken");
    await page.getByRole("dialog").getByTestId("import-field").press("Enter");
    await page.getByTestId("screen-dashboard").waitFor();
    assert.deepEqual(await page.getByTestId("sidebar").locator("nav button").allInnerTexts(), [
        "Главная",
        "Профили",
        "Настройки",
    ]);
    assert.deepEqual(problems, []);
    await context.close();
});
