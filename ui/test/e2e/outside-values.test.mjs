// Values from outside the page of the wrong type, in Debian's Chromium with the shared fake native side: a
// stored list written by someone else, a routing profile by link or in a subscription, account-panel fields.
// The page draws every screen, keeps navigating, and saves what changes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, start, stop, toastShown } from "./harness.mjs";

before(() => start());
after(stop);

// Text where an object stands: turning it into text throws.
const ODD = { toString: 1 };
const NODE = {
    id: "0",
    name: "Frankfurt",
    address: "10.0.0.1",
    port: 443,
    type: "vless",
    rawLink: "vless://u@10.0.0.1:443",
};
const BAD = {
    id: "bad",
    url: "https://bad.test/sub",
    addedAt: 1,
    profileTitle: ODD,
    customTitle: true,
    theme: { accent: "red" },
    traffic: "10 GB",
    stories: ["https://bad.test/a.png", { preview: "https://bad.test/p.png", frames: "https://bad.test/f.png" }],
    announce: { text: "hi" },
    announcement: ODD,
    routing: ODD,
    cabinetUrl: 5,
    logoUrl: ["https://bad.test/l.png"],
    updateInterval: "1",
    nodes: [{ ...NODE, name: ODD, address: ["x"], port: "443" }, null, 1, { ...NODE, id: "1", type: {} }],
};
const GOOD = { id: "good", url: "https://good.test/sub", addedAt: 2, profileTitle: "Good", nodes: [NODE] };
const STORED = [null, {}, { id: "n", url: "https://n.test" }, BAD, GOOD];
const ANSWER = JSON.stringify({ body: "vless://u@10.0.0.9:443?type=tcp#Fresh", profile_title: "Fresh" });
const NAV = ["Главная", "Профили", "Настройки", "Главная"];

async function open({ local = {}, store = {}, panel = {} } = {}) {
    const { context, page, problems } = await newPage();
    await page.addInitScript((seed) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    }, local);
    await page.addInitScript((i) => (window.__qvFakeInit = i), { store });
    await page.addInitScript(FAKE);
    await page.addInitScript(
        ([answer, routes]) => {
            window.__qv.on("fetch_subscription_native", () => answer);
            window.__qv.on("cabinet_request", (a) => routes[`${a.method ?? "GET"} ${a.url}`] ?? Promise.reject("no"));
        },
        [ANSWER, panel],
    );
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.clock.resume();
    await page.goto(`${base}/index.html?platform=windows`);
    return { context, page, problems };
}

// Goes through the named screens of the side bar, each drawn in turn.
async function navigate(page, names) {
    const nav = page.getByTestId("sidebar").locator("nav button");
    for (const name of names) {
        await nav.getByText(name, { exact: true }).click();
        const id = { Главная: "dashboard", Профили: "profiles", Настройки: "settings", Кабинет: "cabinet" }[name];
        await page.getByTestId(`screen-${id}`).waitFor();
    }
}

// A fresh import through the dialog, then its entry in local storage.
async function importFresh(page) {
    await page.locator(".add-sub").click();
    await page.getByTestId("import-field").fill("https://fresh.test/sub");
    await page.getByTestId("import-go").click();
    await page.getByTestId("import-field").waitFor({ state: "detached" });
    await page.waitForFunction(() =>
        JSON.parse(localStorage.getItem("subscriptions") ?? "[]").some((s) => s.url === "https://fresh.test/sub"),
    );
}

for (const where of ["local storage", "the store"]) {
    test(`a stored list in ${where} holding wrong types: every screen draws, an import is saved`, async () => {
        const text = JSON.stringify(STORED);
        const seed = { subscriptions: text, active_sub_id: "bad" };
        const { context, page, problems } = await open(where === "local storage" ? { local: seed } : { store: seed });
        await page.getByTestId("sidebar").waitFor();
        await navigate(page, NAV);
        await page.getByTestId("sidebar").getByRole("button", { name: /Good/ }).click();
        await navigate(page, NAV);
        await importFresh(page);
        const kept = await page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions")).map((s) => s.id));
        assert.deepEqual(kept.slice(0, 2), ["bad", "good"]);
        assert.deepEqual(problems, []);
        await context.close();
    });
}

test("a routing profile by link or in a subscription, and account fields, holding objects where text is expected", async () => {
    const API = "https://panel.test/api/client";
    const PUB = "https://panel.test/api/public";
    const odd = { DomainStrategy: ODD, RouteOrder: ODD, DirectSites: [ODD, "a.example"], Geoipurl: ODD };
    const sub = { ...GOOD, cabinetUrl: "panel.test", routing: JSON.stringify({ ...odd, BlockSites: ["b.example"] }) };
    const j = (v) => ({ status: 200, body: JSON.stringify(v) });
    const panel = {
        [`POST ${API}/auth/by-subscription`]: j({
            token: "tok",
            client: { balance: ODD, preferredCurrency: ODD, telegramUsername: ODD, email: ODD },
        }),
        [`GET ${PUB}/tariffs`]: j([
            { id: "t", name: ODD, price: ODD, durationDays: ODD, description: ODD, currency: ODD },
        ]),
        [`GET ${PUB}/config`]: j({ config: {} }),
        [`GET ${API}/payments`]: j([{ description: ODD, tariffName: ODD, createdAt: ODD, status: ODD, amount: ODD }]),
    };
    const { context, page, problems } = await open({
        local: { subscriptions: JSON.stringify([sub]), active_sub_id: "good" },
        panel,
    });
    await page.getByTestId("sidebar").waitFor();
    // The subscription's own profile is applied, the objects in it left out.
    await page.waitForFunction(() => localStorage.getItem("route_block_sites") === "b.example");
    assert.equal(await page.evaluate(() => localStorage.getItem("route_direct_sites")), "a.example");

    // A profile by link.
    const link = "quorvatide://routing/add/" + encodeURIComponent(JSON.stringify(odd));
    await page.waitForFunction(() => window.__qv.listening("deep-link://new-url") === 1);
    await page.evaluate((l) => window.__qv.emit("deep-link://new-url", [l]), link);
    await toastShown(page, "status", "Роутинг импортирован (1 правил)");

    // The account screen shows the panel's answers; each object counts as absent.
    await navigate(page, ["Кабинет"]);
    const screen = page.getByTestId("screen-cabinet");
    await screen.getByTestId("history-row").waitFor();
    assert.equal(await screen.getByTestId("balance").innerText(), "0 ₽");
    assert.equal(await screen.getByTestId("history-row").locator(".row-label").innerText(), "Пополнить");
    await screen.getByTestId("tariff-card").waitFor();

    await navigate(page, NAV);
    await importFresh(page);
    assert.deepEqual(problems, []);
    await context.close();
});
