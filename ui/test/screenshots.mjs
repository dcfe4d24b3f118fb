// Screenshots of the page's screens for a look by eye: every screen at 899 and 900 pixels, dark and light,
// Russian and English, on the shared fake native side in Debian's Chromium.
//   QV_UI_DIST=<built page> node test/screenshots.mjs <folder> [name filter]
// (scripts/ui-shots builds the page and runs this.)
import { mkdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { base, FAKE, newPage, scriptPanel, start, stop } from "./e2e/harness.mjs";

const out = process.argv[2];
const only = process.argv[3] ? new RegExp(process.argv[3]) : null;
if (!out) throw new Error("usage: screenshots.mjs <folder> [filter]");
await mkdir(out, { recursive: true });

const PICTURE = await readFile(fileURLToPath(new URL("../src/assets/brand-icon.png", import.meta.url)));
await start({
    extra: (req, res, path) => {
        if (!path.startsWith("/media/")) return false;
        // Videos never answer, so the viewer stays on the video frame.
        if (path.endsWith(".mp4")) return true;
        res.writeHead(200, { "Content-Type": "image/png" });
        res.end(PICTURE);
        return true;
    },
});

const GB = 1024 ** 3;
const flag = (cc) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
const node = (id, name, type, transport, address, extra = {}) => ({
    id: String(id),
    name,
    address,
    port: 443,
    type,
    transport,
    rawLink: `${type}://u@${address}:443`,
    ...extra,
});
const NODES = [
    node(0, `${flag("DE")} | Germany, Frankfurt am Main — Premium Unlimited 10 Gbit/s`, "vless", "Reality", "10.0.0.1"),
    node(1, `${flag("NL")} Amsterdam`, "vless", "XHTTP", "10.0.0.2"),
    node(2, `${flag("FI")} Финляндия, Хельсинки — резервный канал для игр и стриминга`, "trojan", "WS", "10.0.0.3"),
    node(3, "Plain server without a flag", "shadowsocks", "TCP", "10.0.0.4"),
    node(4, `${flag("US")} New York`, "hysteria2", "", "10.0.0.5", { protocol: "hysteria2" }),
    node(5, `${flag("JP")} Tokyo`, "tavrinoxel", "", "10.0.0.6"),
    node(6, `${flag("GB")} London`, "vmess", "gRPC", "10.0.0.7"),
    node(7, `${flag("SG")} Singapore`, "vless", "TCP", "10.0.0.8"),
];
const PINGS = { "10.0.0.1": 48, "10.0.0.2": 31, "10.0.0.3": 87, "10.0.0.5": 140, "10.0.0.7": 62, "10.0.0.8": 210 };
const b64 = (s) => Buffer.from(s, "utf8").toString("base64");
const alpha = () => ({
    id: "a",
    url: "https://alpha.test/sub/0123456789abcdef",
    addedAt: 1,
    profileTitle: "Alpha VPN — семейный тариф на пять устройств",
    traffic: {
        used: 40.5 * GB,
        total: 100 * GB,
        expire: Date.UTC(2026, 11, 31, 12) / 1000,
        leftDays: 30,
        usagePercent: 40.5,
        label: "",
    },
    announce: "base64:" + b64("Скидка 20% на продление до конца недели — успейте!"),
    publicWeb: "https://alpha.test/",
    botUrl: "https://t.me/alphabot",
    subscriptionPage: "https://alpha.test/my",
    supportTg: "https://t.me/alpha_help",
    deviceLimit: 5,
    stories: [
        {
            preview: `${base}/media/p1.png`,
            title: "Новости сервиса",
            frames: [`${base}/media/f1.png`, `${base}/media/v.mp4`],
            link: "https://alpha.test/news",
        },
        { preview: `${base}/media/p2.png`, title: "Акция", frames: [`${base}/media/f3.png`] },
        { preview: `${base}/media/p3.png`, title: "Очень длинное название истории", frames: [`${base}/media/f4.png`] },
    ],
    nodes: NODES,
});
const beta = () => ({
    id: "b",
    url: "https://beta.test/sub",
    addedAt: 2,
    profileTitle: "Beta",
    traffic: { used: 95 * GB, total: 100 * GB, expire: 0, leftDays: 5, usagePercent: 95, label: "" },
    nodes: [node(0, `${flag("FR")} Paris`, "vless", "TCP", "10.1.0.1")],
});
const gamma = () => ({ id: "c", url: "https://gamma.test/sub", addedAt: 3, customTitle: "Дом", nodes: [] });

async function open({
    width,
    theme,
    lang,
    subs = [alpha(), beta(), gamma()],
    active = "a",
    height = 820,
    panel,
    init = {},
}) {
    const { context, page, problems } = await newPage({ width, consoleErrors: true });
    await page.setViewportSize({ width, height });
    const seed = {
        theme,
        language: lang,
        ...(subs.length ? { subscriptions: JSON.stringify(subs), active_sub_id: active } : {}),
    };
    await page.addInitScript((seed) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    }, seed);
    await page.addInitScript((i) => (window.__qvFakeInit = i), init);
    await page.addInitScript(FAKE);
    if (panel) await scriptPanel(page, panel);
    await page.addInitScript((pings) => {
        window.__qv.on("tcp_ping", (a) => (a.host in pings ? pings[a.host] : Promise.reject("timeout")));
        window.__qv.on("quic_ping", (a) => (a.host in pings ? pings[a.host] : Promise.reject("timeout")));
    }, PINGS);
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.clock.resume();
    await page.goto(`${base}/index.html?platform=windows`);
    if (subs.length) {
        await page.locator("button.power-btn").waitFor();
        await page.waitForFunction(
            () =>
                document.querySelectorAll(".lat-text").length > 0 &&
                [...document.querySelectorAll(".lat-text")].some((e) => e.textContent !== "—"),
        );
    } else await page.getByTestId("welcome").waitFor();
    return { context, page, problems };
}

// Outside texts far longer than any screen shows: one word without a space, and words.
const LONG_WORD = "Безлимит".repeat(25_000);
const LONG_WORDS = "Очень длинный текст провайдера без конца и края. ".repeat(4_000);
const j = (status, v) => ({ status, body: JSON.stringify(v) });
const PANEL = {
    "POST https://panel.test/api/client/auth/by-subscription": j(200, {
        token: "t",
        client: { balance: 1250, preferredCurrency: "RUB", autoRenewEnabled: true, telegramUsername: LONG_WORD },
    }),
    "GET https://panel.test/api/public/tariffs": j(200, {
        tariffs: [
            { id: "t1", name: LONG_WORD, price: 300, durationDays: 30, deviceLimit: 3, description: LONG_WORDS },
            {
                id: "t2",
                name: "Стандарт",
                durationDays: 30,
                deviceLimit: 5,
                description: "Все серверы, без ограничений по скорости.",
                priceOptions: [
                    { id: "o1", price: 250, durationDays: 30 },
                    { id: "o2", price: 650, durationDays: 90 },
                ],
            },
            { id: "t3", name: LONG_WORDS, price: 2400, durationDays: 365 },
        ],
    }),
    "GET https://panel.test/api/public/config": j(200, { config: { yookassaEnabled: true } }),
    "GET https://panel.test/api/client/payments": j(200, [
        { id: 1, description: LONG_WORD, createdAt: "2026-11-20T10:00:00Z", status: LONG_WORDS, amount: 300 },
        { id: 2, tariffName: "Стандарт", createdAt: "2026-10-20T10:00:00Z", status: "paid", amount: 250 },
    ]),
    "POST https://panel.test/api/client/payments/balance": j(400, { message: LONG_WORDS }),
};
const longAlpha = () => ({
    ...alpha(),
    profileTitle: LONG_WORD,
    announce: LONG_WORDS,
    cabinetUrl: "panel.test",
    stories: alpha().stories.map((s, i) => ({ ...s, title: i === 0 ? LONG_WORD : LONG_WORDS })),
});

const nav = async (page, narrow, index) =>
    narrow ? page.locator(".tabbar .tab").nth(index).click() : page.locator(".nav-item").nth(index).click();

// Each scene leaves the page as it should be drawn; a scene may take several pictures through `snap`.
const SCENES = {
    welcome: { subs: [], run: async ({ snap }) => snap() },
    main: {
        run: async ({ page, snap, narrow }) => {
            await page.getByTestId("story-chip").last().locator("img").waitFor();
            await snap();
            if (narrow) {
                await page.getByTestId("conn-scroll").evaluate((e) => (e.scrollTop = e.scrollHeight));
                await snap("scrolled");
            }
        },
    },
    connected: {
        run: async ({ page, snap, narrow }) => {
            await page.locator('.servers-list .srow[data-id="0"]').click();
            await page.locator("button.power-btn").click();
            await page.waitForFunction(
                () => document.querySelector("button.power-btn")?.getAttribute("data-s") === "connected",
            );
            await page.waitForFunction(() => document.querySelector("[data-testid=speeds]"));
            await snap();
            if (narrow) {
                await page.getByTestId("conn-scroll").evaluate((e) => (e.scrollTop = 330));
                await snap("scrolled");
            }
        },
    },
    import: {
        run: async ({ page, snap, narrow }) => {
            if (narrow) {
                await nav(page, true, 1);
                await page.getByTestId("sub-chip-add").click();
            } else await page.locator(".add-sub").click();
            await page.getByTestId("import-field").waitFor();
            await snap();
        },
    },
    subs: {
        run: async ({ page, snap, narrow }) => {
            await nav(page, narrow, 1);
            await page.getByTestId("subs-summary").waitFor();
            await snap();
            await page.locator(".main").evaluate((e) => (e.scrollTop = e.scrollHeight));
            await snap("scrolled");
            await page.getByTestId("sub-chip").nth(1).click();
            await page.getByTestId("subs-summary").waitFor();
            await page.locator(".main").evaluate((e) => (e.scrollTop = 0));
            await snap("beta");
            await page.getByTestId("sub-chip").nth(2).click();
            await page.getByTestId("subs-copy").click();
            await page.locator(".toast").waitFor();
            await snap("gamma-copied");
        },
    },
    rename: {
        run: async ({ page, snap, narrow }) => {
            await nav(page, narrow, 1);
            await page.getByTestId("subs-rename").click();
            await page.getByTestId("rename-field").waitFor();
            await snap();
        },
    },
    delete: {
        run: async ({ page, snap, narrow }) => {
            await nav(page, narrow, 1);
            await page.getByTestId("subs-delete").click();
            await page.getByTestId("delete-confirm").waitFor();
            await snap();
        },
    },
    announcement: {
        subs: [
            {
                ...alpha(),
                announcement:
                    "Плановые работы ночью с 2:00 до 4:00 по Москве.\nВозможны кратковременные разрывы соединения.\n\nScheduled maintenance tonight from 2:00 to 4:00.",
                announcementImage: `${base}/media/banner.png`,
            },
            beta(),
        ],
        run: async ({ page, snap }) => {
            await page.getByTestId("announcement").locator("img").waitFor();
            await snap();
        },
    },
    story: {
        run: async ({ page, snap }) => {
            await page.clock.pauseAt(new Date("2026-12-01T12:01:00Z"));
            await page.getByTestId("story-chip").first().click();
            await page.clock.runFor(50);
            await page.getByTestId("story-viewer").locator("img").waitFor();
            await page.clock.runFor(3000);
            await snap();
            await page.clock.runFor(3100);
            await page.getByTestId("story-sound").waitFor();
            await snap("video");
        },
    },
    account: {
        subs: [{ ...alpha(), cabinetUrl: "panel.test" }, beta()],
        panel: PANEL,
        run: async ({ page, snap, narrow }) => {
            await nav(page, narrow, 2);
            await page.getByTestId("history-row").nth(1).waitFor();
            await snap();
            await page.locator(".main").evaluate((e) => (e.scrollTop = e.scrollHeight));
            await snap("scrolled");
            await page.locator(".tariff-buy").first().click();
            await page.locator(".toast").waitFor();
            await snap("refused");
        },
    },
    long: {
        subs: [longAlpha(), beta()],
        panel: PANEL,
        run: async ({ page, snap, narrow }) => {
            await page.getByTestId("story-chip").last().locator("img").waitFor();
            await snap();
            if (narrow) {
                await page.getByTestId("conn-scroll").evaluate((e) => (e.scrollTop = 330));
                await snap("scrolled");
            }
            await nav(page, narrow, 1);
            await page.getByTestId("subs-summary").waitFor();
            await snap("subs");
            await page.getByTestId("subs-rename").click();
            await page.getByTestId("rename-field").waitFor();
            await snap("rename");
        },
    },
    "long-story": {
        subs: [longAlpha(), beta()],
        run: async ({ page, snap }) => {
            await page.clock.pauseAt(new Date("2026-12-01T12:01:00Z"));
            await page.getByTestId("story-chip").first().click();
            await page.clock.runFor(50);
            await page.getByTestId("story-viewer").locator("img").waitFor();
            await snap();
        },
    },
    "long-banner": {
        subs: [longAlpha(), beta()],
        init: { update: { version: LONG_WORD, notes: LONG_WORDS } },
        run: async ({ page, snap }) => {
            await page.clock.fastForward(3500);
            await page.getByTestId("update-banner").waitFor();
            await snap();
        },
    },
    "long-announcement": {
        subs: [{ ...longAlpha(), announcement: LONG_WORDS, announcementImage: `${base}/media/banner.png` }, beta()],
        run: async ({ page, snap }) => {
            await page.getByTestId("announcement").locator("img").waitFor();
            await snap();
        },
    },
    settings: {
        run: async ({ page, snap, narrow }) => {
            await nav(page, narrow, 2);
            await page.locator(".main").evaluate(() => new Promise(requestAnimationFrame));
            const more = await page.locator(".main").evaluate((e) => e.scrollHeight - e.clientHeight);
            const { width, height } = page.viewportSize();
            await page.setViewportSize({ width, height: Math.min(6000, height + more) });
            await snap();
        },
    },
};

const failures = [];
for (const [name, scene] of Object.entries(SCENES))
    for (const width of [899, 900])
        for (const theme of ["dark", "light"])
            for (const lang of ["ru", "en"]) {
                const id = `${name}-${width}-${theme}-${lang}`;
                if (only && !only.test(id)) continue;
                const narrow = width < 900;
                const { context, page, problems } = await open({
                    width,
                    theme,
                    lang,
                    subs: scene.subs,
                    panel: scene.panel,
                    init: scene.init,
                });
                const snap = async (suffix) => {
                    const file = join(out, `${suffix ? `${name}-${suffix}` : name}-${width}-${theme}-${lang}.png`);
                    await page.screenshot({ path: file });
                    console.log(file);
                };
                try {
                    await scene.run({ page, snap, narrow });
                } catch (e) {
                    failures.push(`${id}: ${e.message.split("\n")[0]}`);
                }
                if (problems.length) failures.push(`${id}: ${problems.join("; ")}`);
                await context.close();
            }
await stop();
if (failures.length) {
    console.error(failures.join("\n"));
    process.exitCode = 1;
}
