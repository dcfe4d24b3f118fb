// Outside texts of any length (a provider's titles, notices, announcements, stories, the account panel's
// tariffs, payments and messages, the updater's offer) are drawn cut: what each screen lays out is at most
// 256 characters of a name or a line, 2048 of a text to read through, while what is stored or sent stays
// whole. Run by scripts/test-ui (QV_UI_DIST).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, scriptPanel, start, stop } from "./harness.mjs";

before(() => start());
after(stop);

const NAME_MAX = 256;
const TEXT_MAX = 2048;
// Long enough to stand out from either limit, short enough to draw in a moment with the cut undone.
const L = 20_000;
const long = (c) => c.repeat(L);

const node = { id: "0", name: "Frankfurt", address: "10.0.0.1", port: 443, type: "vless", transport: "TCP" };
const sub = (id, extra) => ({ id, url: `https://provider.test/sub/${id}`, addedAt: 1, nodes: [node], ...extra });

async function open({ subs, width = 1240, init = {}, panel = null }) {
    const { context, page, problems } = await newPage({ width, consoleErrors: true });
    await page.addInitScript(
        ({ subs, init }) => {
            if (sessionStorage.getItem("__seeded")) return;
            sessionStorage.setItem("__seeded", "1");
            localStorage.clear();
            localStorage.setItem("subscriptions", JSON.stringify(subs));
            localStorage.setItem("active_sub_id", subs[0].id);
            window.__qvFakeInit = init;
        },
        { subs, init },
    );
    await page.addInitScript(FAKE);
    if (panel) await scriptPanel(page, panel);
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.goto(`${base}/index.html?platform=windows`);
    return { context, page, problems };
}

/** The length of the text drawn in each element the selector finds (at least one must be there). */
async function drawn(page, selector) {
    await page.locator(selector).first().waitFor();
    return page.$$eval(selector, (els) => els.map((e) => e.textContent.length));
}

// For each row: where, the selector, and the most characters it may draw (a line may add a few of its own).
async function assertCut(page, rows) {
    for (const [where, selector, max] of rows) {
        const lengths = await drawn(page, selector);
        for (const n of lengths) assert.ok(n > 0 && n <= max, `${where}: ${n} characters drawn (at most ${max})`);
    }
}

// Nothing drawn reaches past the boxes that hold it (by more than a pixel's rounding, as short texts do).
async function assertInside(page, boxes) {
    for (const box of boxes) {
        const over = await page.$$eval(box, (els) => els.map((e) => e.scrollWidth - e.clientWidth));
        assert.ok(
            over.every((px) => px <= 1),
            `${box} holds text ${over} px wider than itself`,
        );
    }
}

const j = (status, v) => ({ status, body: JSON.stringify(v) });
const API = "https://panel.test/api/client";
const PUB = "https://panel.test/api/public";

test("account screen: the user, tariff cards, payment rows and a purchase's message are drawn cut", async () => {
    const client = { balance: 1500, preferredCurrency: "RUB", autoRenewEnabled: false, telegramUsername: long("u") };
    const tariff = {
        id: "t1",
        name: long("x"),
        description: long("d"),
        durationDays: long("7"),
        deviceLimit: long("3"),
        priceOptions: [
            { id: "o1", price: 100, durationDays: 30 },
            { id: "o2", price: 250, durationDays: long("9") },
        ],
    };
    const payment = { id: 1, description: long("p"), status: long("s"), amount: 1, createdAt: "2026-02-01T10:00:00Z" };
    const { context, page, problems } = await open({
        subs: [sub("s1", { profileTitle: "Panel", cabinetUrl: "panel.test" })],
        panel: {
            [`POST ${API}/auth/by-subscription`]: j(200, { token: "tok", client }),
            [`GET ${PUB}/tariffs`]: j(200, { tariffs: [tariff] }),
            [`GET ${PUB}/config`]: j(200, { config: {} }),
            [`GET ${API}/payments`]: j(200, [
                payment,
                { ...payment, id: 2, description: undefined, tariffName: long("n") },
            ]),
            [`POST ${API}/payments/balance`]: j(400, { message: long("m") }),
        },
    });
    await page.getByTestId("sidebar").getByText("Кабинет").click();
    await page.getByTestId("history-row").first().waitFor();
    const days = " дн.".length;
    await assertCut(page, [
        ["the user", ".account-who", 1 + NAME_MAX],
        ["the tariff's name", ".tariff-name", NAME_MAX],
        ["the tariff's description", ".tariff-desc", NAME_MAX],
        ["the tariff's duration and devices", ".tariff-meta", 2 * NAME_MAX + 20],
        ["an option's button", ".tariff-option", NAME_MAX + days + " · 250 ₽".length],
        ["a payment's title", ".history-row .row-label", NAME_MAX],
        ["a payment's date and status", ".history-row .row-hint", NAME_MAX + "01.02.2026 · ".length],
    ]);
    await assertInside(page, [".account-header", ".tariff-card", ".history"]);
    // The start of a cut text is kept; its end says it was cut.
    assert.match(await page.locator(".tariff-name").innerText(), /^x{255}…$/);
    // The purchase sends the tariff as the panel named it, and its refusal's message is drawn cut.
    // The page's clock held, the toast stays while the test looks at it.
    await page.clock.pauseAt(new Date("2026-12-01T12:05:00Z"));
    await page.locator(".tariff-buy").click();
    await page.waitForFunction(() => window.__qvToasts.some((t) => t.startsWith("alert: m")));
    await assertInside(page, [".toast"]);
    const toast = await page.evaluate(() => window.__qvToasts.find((t) => t.startsWith("alert: m")));
    assert.equal(toast, `alert: ${"m".repeat(NAME_MAX - 1)}…`);
    const sent = await page.evaluate(() =>
        window.__qv.argsOf("cabinet_request").find((a) => a.url.endsWith("/payments/balance")),
    );
    assert.deepEqual(JSON.parse(sent.body), { tariffId: "t1", tariffPriceOptionId: "o1" });
    assert.deepEqual(problems, []);
    await context.close();
});

test("connection screen, frame and story viewer: titles, the notice and story titles are drawn cut", async () => {
    const story = { preview: `${base}/media/p.png`, title: long("a"), frames: [`${base}/media/f.png`] };
    const subs = [
        sub("s1", { profileTitle: long("t"), announce: long("n"), stories: [story] }),
        sub("s2", { customTitle: long("c") }),
    ];
    for (const width of [1240, 899]) {
        const { context, page, problems } = await open({ subs, width });
        await page.getByTestId("sub-card").waitFor();
        await assertCut(page, [
            ["the card's title", ".sub-card-title", NAME_MAX],
            ["the card's notice", "[data-testid=sub-notice] span", TEXT_MAX],
            ["a story's title", ".story-title", NAME_MAX],
            ...(width < 900
                ? [["the header's title", ".narrow-title", NAME_MAX]]
                : [
                      ["the side bar's title", ".brand-title", NAME_MAX],
                      ["a side bar row", ".sub-row-title", NAME_MAX],
                  ]),
        ]);
        // The viewer stays on its picture while the test looks.
        await assertInside(page, [".sub-card", "[data-testid=sub-notice]"]);
        await page.clock.pauseAt(new Date("2026-12-01T12:05:00Z"));
        await page.getByTestId("story-chip").click();
        await assertCut(page, [["the viewer's title", ".story-head-title", NAME_MAX]]);
        await assertInside(page, [".story-head"]);
        const label = await page.getByTestId("story-viewer").getAttribute("aria-label");
        assert.equal(label.length, NAME_MAX);
        // 404s of the story's pictures are the only console errors, and the harness leaves those out.
        assert.deepEqual(problems, []);
        await context.close();
    }
});

test("subscriptions screen and rename: chips and the summary are cut; a save keeps the whole title", async () => {
    const subs = [sub("s1", { profileTitle: long("a") }), sub("s2", { customTitle: long("b") })];
    const { context, page, problems } = await open({ subs });
    await page.getByTestId("sidebar").locator("nav button").nth(1).click();
    await page.getByTestId("subs-summary").waitFor();
    await assertCut(page, [
        ["a chip", ".sub-chip-title", NAME_MAX],
        ["the summary's title", "[data-testid=subs-summary] .sub-card-title", NAME_MAX],
    ]);
    await assertInside(page, [".sub-chips", "[data-testid=subs-summary]"]);
    const stored = (title) =>
        page.waitForFunction(
            (t) => JSON.parse(localStorage.getItem("subscriptions") ?? "[]")[0]?.customTitle === t,
            title,
        );
    // The field shows the title cut; saved as it stands, the whole title is what is kept.
    await page.getByTestId("subs-rename").click();
    const field = page.getByTestId("rename-field");
    assert.equal((await field.inputValue()).length, NAME_MAX);
    await page.getByTestId("rename-save").click();
    await stored(long("a"));
    // An edit is saved as typed, however it began.
    await page.getByTestId("subs-rename").click();
    assert.equal((await field.inputValue()).length, NAME_MAX);
    await field.press("End");
    await field.press("Backspace");
    await page.getByTestId("rename-save").click();
    await stored("a".repeat(NAME_MAX - 1));
    assert.deepEqual(problems, []);
    await context.close();
});

test("announcement: drawn cut to a readable length; dismissed by its whole text", async () => {
    const subs = [sub("s1", { profileTitle: "A", announcement: long("a") }), sub("s2", { profileTitle: "B" })];
    const { context, page, problems } = await open({ subs });
    await assertCut(page, [["the announcement", "[data-testid=announcement-text]", TEXT_MAX]]);
    assert.match(await page.getByTestId("announcement-text").innerText(), /^a+…$/);
    await assertInside(page, ["[data-testid=announcement-text]"]);
    await page.getByTestId("announcement-ok").click();
    // Away and back: the same announcement stays dismissed.
    const title = page.getByTestId("sub-card").locator(".sub-card-title");
    await page.locator(".sub-row").nth(1).click();
    await title.getByText("B", { exact: true }).waitFor();
    await page.locator(".sub-row").nth(0).click();
    await title.getByText("A", { exact: true }).waitFor();
    assert.equal(await page.getByTestId("announcement").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
});

test("update banner: the offered version and its notes are drawn cut", async () => {
    const { context, page, problems } = await open({
        subs: [sub("s1", { profileTitle: "A" })],
        init: { update: { version: long("9"), notes: long("n") } },
    });
    await page.getByTestId("main").waitFor();
    await page.clock.fastForward(3500);
    await assertCut(page, [
        ["the version", ".update-title", "Доступно обновление · ".length + NAME_MAX],
        ["the notes", ".update-notes", NAME_MAX],
    ]);
    await assertInside(page, [".update-body"]);
    assert.deepEqual(problems, []);
    await context.close();
});
