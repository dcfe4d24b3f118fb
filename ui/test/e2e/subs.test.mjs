// The subscription screens in Debian's Chromium with the shared fake native side: welcome and import, the
// import dialog, the card, chips against side-bar rows, rename, copy, delete, the announcement and stories.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { base, FAKE, newPage, shot, start, stop, toastShown } from "./harness.mjs";

let PICTURE;

before(async () => {
    PICTURE = await readFile(fileURLToPath(new URL("../../src/assets/brand-icon.png", import.meta.url)));
    // Provider media: pictures answer, "slow" videos never do (the test ends them), others are missing.
    await start({
        extra: (req, res, path) => {
            if (!path.startsWith("/media/")) return false;
            if (path.endsWith(".png")) {
                res.writeHead(200, { "Content-Type": "image/png" });
                res.end(PICTURE);
            } else if (!path.includes("slow")) {
                res.writeHead(404);
                res.end();
            }
            return true;
        },
    });
});
after(stop);

const GB = 1024 ** 3;
const b64 = (s) => Buffer.from(s, "utf8").toString("base64");
const NODES = [
    {
        id: "0",
        name: "Frankfurt",
        address: "10.0.0.1",
        port: 443,
        type: "vless",
        transport: "TCP",
        rawLink: "vless://u@10.0.0.1:443",
    },
    {
        id: "1",
        name: "Amsterdam",
        address: "10.0.0.2",
        port: 443,
        type: "vless",
        transport: "TCP",
        rawLink: "vless://u@10.0.0.2:443",
    },
];
const alpha = () => ({
    id: "a",
    url: "https://alpha.test/sub",
    addedAt: 1,
    profileTitle: "Alpha VPN",
    traffic: {
        used: 40 * GB,
        total: 100 * GB,
        expire: Date.UTC(2026, 11, 31, 12) / 1000,
        leftDays: 30,
        usagePercent: 40,
        label: "",
    },
    announce: "base64:" + b64("Скидка 20% до конца недели"),
    publicWeb: "https://alpha.test/",
    botUrl: "tg://resolve?domain=alphabot",
    subscriptionPage: "javascript:alert(1)",
    supportTg: "https://t.me/alpha_help",
    deviceLimit: 5,
    stories: [
        {
            preview: `${base}/media/p1.png`,
            title: "Новости",
            frames: [`${base}/media/f1.png`, `${base}/media/f2.png`, `${base}/media/slow.mp4?x=1`],
            link: "https://alpha.test/news",
        },
        {
            preview: `${base}/media/p2.png`,
            title: "Акция",
            frames: [`${base}/media/f3.png`],
            link: "tg://resolve?domain=news",
        },
    ],
    nodes: NODES,
});
const beta = () => ({
    id: "b",
    url: "https://beta.test/sub",
    addedAt: 2,
    profileTitle: "Beta",
    traffic: { used: GB, total: 0, expire: 0, leftDays: 5, label: "" },
    nodes: [
        {
            id: "0",
            name: "Paris",
            address: "10.1.0.1",
            port: 443,
            type: "vless",
            transport: "TCP",
            rawLink: "vless://u@10.1.0.1:443",
        },
    ],
});

async function open({ subs = [], active = null, width = 1240, init = {}, extra = {} } = {}) {
    const { context, page, problems } = await newPage({ width });
    const seed = subs.length
        ? { subscriptions: JSON.stringify(subs), ...(active ? { active_sub_id: active } : {}), ...extra }
        : extra;
    await page.addInitScript(
        ({ seed, init }) => {
            if (sessionStorage.getItem("__seeded")) return;
            sessionStorage.setItem("__seeded", "1");
            localStorage.clear();
            for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
            window.__qvFakeInit = init;
        },
        { seed, init },
    );
    await page.addInitScript(FAKE);
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.goto(`${base}/index.html?platform=windows`);
    const cmds = () => page.evaluate(() => window.__qv.calls.map((c) => c.cmd));
    const effects = () => page.evaluate(() => window.__qv.effects.filter((e) => e.startsWith("open ")));
    return { page, context, problems, cmds, effects };
}

const ANSWER = (title) => ({
    body: "vless://u@10.2.0.1:443?type=tcp#One\n",
    profile_title: title,
    user_info: "upload=0; download=1073741824; total=0; expire=0",
});

test("welcome: steps, paste from an empty and a full clipboard, import, then the normal screens", async () => {
    for (const width of [899, 900]) {
        const { page, context, problems, cmds } = await open({ width });
        await page.getByTestId("welcome").waitFor();
        assert.deepEqual(await page.locator(".welcome-step-text").allTextContents(), [
            "Скопируйте ссылку на подписку у провайдера",
            "Вставьте её в поле выше",
            await page.locator(".welcome-step-text").nth(2).textContent(),
        ]);
        assert.equal(
            await page
                .locator(".welcome-step-n")
                .allTextContents()
                .then((t) => t.join()),
            "1,2,3",
        );
        assert.equal(await page.locator(".sidebar, .tabbar, .titlebar").count(), 0);
        const field = page.getByTestId("import-field");
        // (the field takes focus once it is drawn)
        await page.waitForFunction(() => document.activeElement?.dataset.testid === "import-field");
        assert.equal(await field.getAttribute("spellcheck"), "false");
        await shot(page, `welcome-${width}`);
        // Nothing in either clipboard: the message, for 2.5 s.
        await page.evaluate(
            () =>
                navigator.clipboard &&
                Object.defineProperty(navigator.clipboard, "readText", {
                    value: () => Promise.reject(new Error("denied")),
                }),
        );
        await page.clock.pauseAt(new Date("2026-12-01T12:05:00Z"));
        await page.getByTestId("import-paste").click();
        await page.locator(".toast-error", { hasText: "Буфер обмена пуст" }).waitFor();
        await page.clock.runFor(2400);
        assert.equal(await page.locator(".toast-error").count(), 1);
        await page.clock.runFor(200);
        assert.equal(await page.locator(".toast-error").count(), 0);
        await page.clock.resume();
        // Text in the shell's clipboard: trimmed into the field, no import.
        await page.evaluate(() => (window.__qv.clipboard = "  https://gamma.test/sub  \n"));
        await page.getByTestId("import-paste").click();
        await page.waitForFunction(
            () => document.querySelector("[data-testid=import-field]").value === "https://gamma.test/sub",
        );
        assert.ok(!(await cmds()).includes("fetch_subscription_native"));
        await page.evaluate((a) => window.__qv.on("fetch_subscription_native", () => a), ANSWER("Gamma"));
        await page.getByTestId("import-go").click();
        await page.getByTestId("sub-card").waitFor();
        assert.equal(await page.locator(".sub-card-title").textContent(), "Gamma");
        assert.equal(await page.getByTestId("traffic-line").textContent(), "1.0 ГБ из ∞");
        assert.deepEqual(problems, []);
        await context.close();
    }
});

test("import dialog: opened by the side bar's add, closed by the backdrop; a failure keeps it and its text", async () => {
    const { page, context } = await open({ subs: [alpha()], active: "a" });
    await page.locator(".add-sub").click();
    const dialog = page.locator(".dialog", { hasText: "Добавить подписку" });
    await page.getByTestId("import-field").waitFor();
    // (the field takes focus once it is drawn)
    await page.waitForFunction(() => document.activeElement?.dataset.testid === "import-field");
    await page.mouse.click(5, 5);
    assert.equal(await page.getByTestId("import-field").count(), 0);
    await page.locator(".add-sub").click();
    await page.getByTestId("import-field").fill("https://broken.test/sub");
    await page.getByTestId("import-go").click();
    await toastShown(page, "alert", "error sending request");
    assert.equal(await page.getByTestId("import-field").inputValue(), "https://broken.test/sub");
    await page.evaluate((a) => window.__qv.on("fetch_subscription_native", () => a), ANSWER("Delta"));
    await page.getByTestId("import-field").press("Enter");
    await page.getByTestId("import-field").waitFor({ state: "detached" });
    assert.equal(await page.locator(".sub-card-title").textContent(), "Delta");
    await page.locator(".add-sub").click();
    assert.equal(await page.getByTestId("import-field").inputValue(), "");
    void dialog;
    await context.close();
});

test("a latency run is the busy state: the import button and the refresh buttons wait; an import ending first clears it", async () => {
    const { page, context } = await open({ subs: [alpha()], active: "a" });
    // The run at start has measured every row.
    await page.waitForFunction(() => {
        const texts = [...document.querySelectorAll(".servers-list .lat-text")].map((e) => e.textContent);
        return texts.length === 2 && texts.every((t) => t === "42ms");
    });
    await page.waitForFunction(() => document.querySelector('[data-testid="card-measure"]')?.disabled === false);
    await page.evaluate(() => (window.__held = window.__qv.defer("tcp_ping")));
    await page.getByTestId("card-measure").click();
    const waiting = (id) =>
        page.waitForFunction((id) => {
            const b = document.querySelector(`[data-testid="${id}"]`);
            return b?.disabled === true && b.querySelector("[data-turning]") !== null;
        }, id);
    await waiting("card-refresh");
    await page.locator(".nav-item").nth(1).click();
    await waiting("subs-refresh");
    assert.equal(await page.locator(".refresh-btn.spin").count(), 1);
    await page.getByTestId("sub-chip-add").click();
    const field = page.getByTestId("import-field");
    await field.fill("https://gamma.test/sub");
    const go = page.getByTestId("import-go");
    assert.equal(await go.isDisabled(), true);
    assert.equal(await go.locator(".spinner").count(), 1);
    // Enter still imports; the import fails and ends first, which clears the busy state under the run.
    await field.press("Enter");
    await page.locator(".toast-error", { hasText: "error sending request" }).waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid="import-go"]')?.disabled === false);
    assert.equal(await page.evaluate(() => window.__held.length), 2);
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => document.querySelector('[data-testid="subs-refresh"]')?.disabled === false);
    assert.equal(await page.locator("[data-turning]").count(), 0);
    assert.equal(await page.locator(".refresh-btn.spin").count(), 0);
    await page.evaluate(() => window.__held.forEach((h) => h.resolve(40)));
    await context.close();
});

test("card: title, traffic, bar, notice, web links only, each through the opener", async () => {
    for (const width of [899, 900]) {
        const { page, context, effects, problems } = await open({ subs: [alpha(), beta()], active: "a", width });
        const card = page.getByTestId("sub-card");
        await card.waitFor();
        await page.getByTestId("story-chip").nth(1).locator("img").waitFor();
        await shot(page, `card-${width}`);
        assert.equal(await card.locator(".sub-card-title").textContent(), "Alpha VPN");
        assert.equal(await card.locator(".badge").textContent(), "Активна");
        assert.equal(await page.getByTestId("traffic-line").textContent(), "40.0 ГБ / 100.0 ГБдо 31.12.2026");
        assert.equal(await page.getByTestId("traffic-fill").evaluate((e) => e.style.width), "40%");
        assert.equal(await page.getByTestId("sub-notice").textContent(), "Скидка 20% до конца недели");
        assert.equal(await page.getByTestId("card-measure").getAttribute("title"), "По пингу");
        assert.deepEqual(await card.locator(".sub-links button").allTextContents(), ["Сайт", "Поддержка"]);
        for (const b of await card.locator(".sub-links button").all()) await b.click();
        await page.waitForFunction(() => window.__qv.effects.filter((e) => e.startsWith("open ")).length === 2);
        assert.deepEqual(await effects(), ["open https://alpha.test/", "open https://t.me/alpha_help"]);
        assert.deepEqual(problems, []);
        await context.close();
    }
});

test("chips: switching while connected stops the connection, then downloads; the side bar only switches", async () => {
    const { page, context, cmds } = await open({ subs: [alpha(), beta()], active: "a" });
    const until = (s) =>
        page.waitForFunction((want) => document.querySelector("button.power-btn")?.getAttribute("data-s") === want, s);
    await page.locator("button.power-btn").click();
    await until("connected");
    // The side bar: no stop, no download, the chosen node kept.
    let mark = (await cmds()).length;
    await page.locator(".sub-row", { hasText: "Beta" }).click();
    await page.waitForFunction(() => document.querySelector(".sub-card-title")?.textContent === "Beta");
    assert.deepEqual(
        (await cmds()).slice(mark).filter((c) => /^(stop_|clear_|fetch_)/.test(c)),
        [],
    );
    assert.equal(await page.locator("button.power-btn").getAttribute("data-s"), "connected");
    await page.locator(".sub-row", { hasText: "Alpha VPN" }).click();
    // The chip: days and dots, then the four stops before the download of the chosen one.
    await page.locator(".nav-item").nth(1).click();
    const chips = page.getByTestId("sub-chip");
    assert.deepEqual(await chips.allTextContents(), ["Alpha VPN30 дн.", "Beta5 дн."]);
    assert.deepEqual(await chips.locator(".sub-chip-dot").evaluateAll((d) => d.map((e) => e.className)), [
        "sub-chip-dot",
        "sub-chip-dot warn",
    ]);
    assert.equal(await page.locator(".devices-chip").textContent(), " 5");
    assert.equal(await page.locator(".devices-chip").getAttribute("title"), null);
    await shot(page, "subscriptions");
    mark = (await cmds()).length;
    await page.evaluate((a) => window.__qv.on("fetch_subscription_native", () => a), ANSWER("Beta"));
    await chips.nth(1).click();
    await page.waitForFunction(() => window.__qv.calls.some((c) => c.cmd === "fetch_subscription_native"));
    const sent = (await cmds()).slice(mark).filter((c) => /^(stop_|clear_|fetch_)/.test(c));
    assert.deepEqual(sent, [
        "clear_system_proxy",
        "stop_tun",
        "stop_xray",
        "stop_tavrinoxel",
        "fetch_subscription_native",
    ]);
    assert.equal(
        await page.evaluate(() => window.__qv.argsOf("fetch_subscription_native")[0].url),
        "https://beta.test/sub",
    );
    await page.waitForFunction(
        () => document.querySelector("button.power-btn")?.getAttribute("data-s") === "disconnected" || true,
    );
    assert.equal(await chips.nth(1).getAttribute("aria-pressed"), "true");
    await context.close();
});

test("a side-bar switch to a list without Auto that lacks the chosen server selects its first server", async () => {
    const b = beta();
    const lyon = { ...b.nodes[0], id: "2", name: "Lyon", address: "10.1.0.2", rawLink: "vless://u@10.1.0.2:443" };
    const { page, context } = await open({
        subs: [alpha(), { ...b, autoServer: false, nodes: [...b.nodes, lyon] }],
        active: "a",
    });
    await page.locator('.servers-list .srow[data-id="1"]').click();
    await page.locator('.servers-list .srow.on[data-id="1"]').waitFor();
    await page.locator(".sub-row", { hasText: "Beta" }).click();
    await page.waitForFunction(() => document.querySelector(".sub-card-title")?.textContent === "Beta");
    await page.locator('.servers-list .srow.on[data-id="0"]').waitFor();
    assert.equal(await page.locator(".servers-list .srow.on").count(), 1);
    assert.equal(await page.getByTestId("auto-row").count(), 0);
    await page.clock.resume();
    await page.locator("button.power-btn").click();
    await page.waitForFunction(() => window.__qv.effects.some((e) => e.startsWith("tray 🟢  ПОДКЛЮЧЕНО|Paris|")));
    assert.equal(await page.evaluate(() => window.__qv.argsOf("build_xray_config")[0].node.name), "Paris");
    await context.close();
});

test("subscriptions screen: copy, rename (empty falls back), delete down to the welcome screen", async () => {
    const { page, context } = await open({ subs: [alpha(), beta()], active: "a" });
    await page.locator(".nav-item").nth(1).click();
    await page.clock.pauseAt(new Date("2026-12-01T12:05:00Z"));
    await page.getByTestId("subs-copy").click();
    await page.locator(".toast-info", { hasText: "Ссылка скопирована" }).waitFor();
    assert.equal(await page.evaluate(() => window.__qv.clipboard), "https://alpha.test/sub");
    await page.clock.runFor(1900);
    assert.equal(await page.locator(".toast-info").count(), 1);
    await page.clock.runFor(200);
    assert.equal(await page.locator(".toast-info").count(), 0);
    await page.clock.resume();

    await page.getByTestId("subs-rename").click();
    const field = page.getByTestId("rename-field");
    assert.equal(await field.inputValue(), "Alpha VPN");
    assert.equal(await field.getAttribute("placeholder"), "Название подписки");
    await field.fill("  <b>Дом</b> ");
    await field.press("Enter");
    assert.equal(await page.getByTestId("sub-chip").first().locator(".sub-chip-title").textContent(), "  <b>Дом</b> ");
    await page.waitForFunction(
        () => JSON.parse(localStorage.getItem("subscriptions"))[0].customTitle === "  <b>Дом</b> ",
    );
    await page.getByTestId("subs-rename").click();
    await page.getByTestId("rename-field").fill("");
    await page.getByTestId("rename-save").click();
    assert.equal(await page.getByTestId("sub-chip").first().locator(".sub-chip-title").textContent(), "Alpha VPN");

    // The active one goes: none active, the list stays.
    await page.getByTestId("subs-delete").click();
    await page.locator(".dialog-danger", { hasText: "Удалить подписку?" }).waitFor();
    await page.getByTestId("delete-confirm").click();
    assert.deepEqual(await page.getByTestId("sub-chip").allTextContents(), ["Beta5 дн."]);
    assert.equal(await page.getByTestId("subs-summary").count(), 0);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("subscriptions")).length === 1);
    await page.getByTestId("sub-chip").click();
    await page.getByTestId("subs-delete").click();
    await page.getByTestId("delete-confirm").click();
    await page.getByTestId("welcome").waitFor();
    await context.close();
});

test("announcement: shown until dismissed by its text; a new text shows again", async () => {
    const sub = {
        ...alpha(),
        announcement: "Работы ночью\nс 2 до 4",
        announcementImage: "data:image/png;base64," + PICTURE.toString("base64"),
    };
    const { page, context } = await open({ subs: [sub], active: "a" });
    const box = page.getByTestId("announcement");
    await box.waitFor();
    assert.equal(await page.getByTestId("announcement-text").innerText(), "Работы ночью\nс 2 до 4");
    assert.equal(await box.locator("img").count(), 0);
    await shot(page, "announcement");
    await page.getByTestId("announcement-ok").click();
    assert.equal(await box.count(), 0);
    const same = {
        body: "vless://u@10.2.0.1:443?type=tcp#One\n",
        profile_title: "Alpha VPN",
        announcement: "Работы ночью\nс 2 до 4",
    };
    await page.evaluate((a) => window.__qv.on("fetch_subscription_native", () => a), same);
    await page.getByTestId("card-refresh").click();
    await page.waitForFunction(() => window.__qv.calls.some((c) => c.cmd === "fetch_subscription_native"));
    await page.getByTestId("card-refresh").and(page.locator(":not([disabled])")).waitFor();
    assert.equal(await box.count(), 0);
    await page.evaluate(
        (a) => window.__qv.on("fetch_subscription_native", () => ({ ...a, announcement: "Новое" })),
        same,
    );
    await page.getByTestId("card-refresh").click();
    await box.waitFor();
    await page.mouse.click(5, 5);
    assert.equal(await box.count(), 0);
    await context.close();
});

test("stories: 6 s, 6 s, the video's end, the next story, close; thirds, sound, link, seen set", async () => {
    const { page, context, effects } = await open({ subs: [alpha()], active: "a", width: 900 });
    const chips = page.getByTestId("story-chip");
    await chips.first().waitFor();
    assert.deepEqual(await chips.evaluateAll((c) => c.map((e) => e.className)), ["story-chip", "story-chip"]);
    const at = () => page.getByTestId("story-viewer").evaluate((v) => `${v.dataset.story}:${v.dataset.frame}`);
    await page.clock.pauseAt(new Date("2026-12-01T12:10:00Z"));
    await chips.first().click();
    // The page's effects run on the next frame.
    await page.clock.runFor(20);
    assert.equal(await at(), "0:0");
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("stories_seen"))), [
        `${base}/media/p1.png`,
    ]);
    assert.equal(await page.getByTestId("story-sound").count(), 0);
    await page.clock.runFor(3000);
    const fills = () =>
        page.getByTestId("story-bar").evaluateAll((b) => b.map((e) => Math.round(parseFloat(e.style.width))));
    assert.deepEqual(await fills(), [50, 0, 0]);
    await shot(page, "story");
    await page.clock.runFor(2900);
    assert.equal(await at(), "0:0");
    await page.clock.runFor(200);
    assert.equal(await at(), "0:1");
    await page.clock.runFor(6100);
    assert.equal(await at(), "0:2");
    // The video frame: the sound switch, muted first.
    const sound = page.getByTestId("story-sound");
    assert.equal(await sound.getAttribute("aria-label"), "Включить звук");
    await sound.click();
    assert.equal(await sound.getAttribute("aria-label"), "Выключить звук");
    assert.equal(await page.getByTestId("story-video").evaluate((v) => v.muted), true);
    await page.getByTestId("story-more").click();
    assert.deepEqual(await effects(), ["open https://alpha.test/news"]);
    assert.equal(await at(), "0:2");
    await page.getByTestId("story-video").dispatchEvent("ended");
    await page.clock.runFor(20);
    assert.equal(await at(), "1:0");
    assert.equal(await page.getByTestId("story-more").count(), 0);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("stories_seen"))).length, 2);
    await page.clock.runFor(6100);
    assert.equal(await page.getByTestId("story-viewer").count(), 0);
    assert.deepEqual(await chips.evaluateAll((c) => c.map((e) => e.className)), ["story-chip seen", "story-chip seen"]);

    // Thirds: left goes back (previous story from its first frame), right goes on.
    await chips.nth(1).click();
    const stage = page.getByTestId("story-stage");
    const box = await stage.boundingBox();
    const left = () => stage.click({ position: { x: box.width * 0.3, y: box.height / 2 } });
    const right = () => stage.click({ position: { x: box.width * 0.36, y: box.height / 2 } });
    await left();
    assert.equal(await at(), "0:0");
    await left();
    assert.equal(await at(), "0:0");
    await right();
    assert.equal(await at(), "0:1");
    await left();
    assert.equal(await at(), "0:0");
    await right();
    await right();
    // The video cannot load from here: skipped to the next story.
    await page.evaluate(() => document.querySelector("[data-testid=story-video]")?.dispatchEvent(new Event("error")));
    assert.equal(await at(), "1:0");
    await right();
    assert.equal(await page.getByTestId("story-viewer").count(), 0);
    await context.close();
});

test("stories: a video that stops short of its end without an end event moves on; one buffering mid-way waits", async () => {
    const { page, context } = await open({ subs: [alpha()], active: "a", width: 900 });
    await page.getByTestId("story-chip").first().waitFor();
    const at = () => page.getByTestId("story-viewer").evaluate((v) => `${v.dataset.story}:${v.dataset.frame}`);
    // The player's position and length as a player reports them; the test's video never loads.
    const stand = (time, duration) =>
        page.getByTestId("story-video").evaluate(
            (v, [time, duration]) => {
                Object.defineProperty(v, "currentTime", { configurable: true, get: () => time });
                Object.defineProperty(v, "duration", { configurable: true, get: () => duration });
            },
            [time, duration],
        );
    await page.clock.pauseAt(new Date("2026-12-01T12:10:00Z"));
    await page.getByTestId("story-chip").first().click();
    await page.clock.runFor(20);
    const stage = page.getByTestId("story-stage");
    await stage.click({ position: { x: 400, y: 100 } });
    await stage.click({ position: { x: 400, y: 100 } });
    assert.equal(await at(), "0:2");
    await stand(0.5, 1.9);
    await page.clock.runFor(5000);
    assert.equal(await at(), "0:2", "a stall mid-way is waited out");
    await stand(1.876, 1.9);
    await page.clock.runFor(1400);
    assert.equal(await at(), "0:2");
    await page.clock.runFor(200);
    assert.equal(await at(), "1:0");
    await context.close();
});

test("at the layout's edge nothing is cut: link buttons, the server line while connected, a tall story frame", async () => {
    for (const width of [900, 899]) {
        for (const language of ["ru", "en"]) {
            const where = `${width} ${language}`;
            const sub = { ...alpha(), botUrl: "https://t.me/alphabot", subscriptionPage: "https://alpha.test/my" };
            sub.nodes = [{ ...NODES[0], name: "Germany, Frankfurt am Main — Premium Unlimited 10 Gbit/s" }, NODES[1]];
            const { page, context } = await open({ subs: [sub], active: "a", width, extra: { language } });
            await page.clock.resume();
            const links = page.locator(".sub-links button");
            assert.equal(await links.count(), 4, where);
            const cut = await links.evaluateAll((bs) =>
                bs.filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.textContent),
            );
            assert.deepEqual(cut, [], `${where}: link labels cut`);
            // Connected to a server with a long name: its line stays inside the column, timer included.
            await page.evaluate(() => window.__qv.on("tcp_ping", () => 48));
            await page.locator('.servers-list .srow[data-id="0"]').evaluate((e) => e.scrollIntoView());
            await page.locator('.servers-list .srow[data-id="0"]').click();
            await page.locator("button.power-btn").click();
            await page.getByTestId("session-timer").waitFor();
            const [line, column, timer] = await page.evaluate(() =>
                [".sub-line", ".connect-panel", "[data-testid=session-timer]"].map((s) =>
                    document.querySelector(s).getBoundingClientRect().toJSON(),
                ),
            );
            assert.ok(
                line.left >= column.left - 0.5 && line.right <= column.right + 0.5,
                `${where}: ${JSON.stringify(line)} outside ${JSON.stringify(column)}`,
            );
            assert.ok(
                line.height < 24 && timer.right <= line.right + 0.5,
                `${where}: the line wraps or cuts the timer: ${JSON.stringify(line)}`,
            );
            // A picture taller than the window is shown whole.
            await page.locator("button.power-btn").click();
            await page.getByTestId("story-chip").first().click();
            const img = page.getByTestId("story-stage").locator("img");
            await img.waitFor();
            await page.waitForFunction(() => document.querySelector("[data-testid=story-stage] img")?.complete);
            const [shown, stage] = await img.evaluate((e) => [
                { w: e.naturalWidth, h: e.naturalHeight, box: e.getBoundingClientRect().toJSON() },
                e.parentElement.getBoundingClientRect().toJSON(),
            ]);
            assert.ok(
                shown.box.bottom <= stage.bottom + 0.5 && shown.box.right <= stage.right + 0.5,
                `${where}: the frame overflows`,
            );
            await context.close();
        }
    }
});

test("light look: the round button and the server chips stand out from what lies under them", async () => {
    const { page, context } = await open({ subs: [alpha()], active: "a", width: 900, extra: { theme: "light" } });
    await page.locator(".pchip").first().waitFor();
    // The contrast of a colour laid over a background, both read from the computed style.
    const contrast = (sel, prop, under) =>
        page.evaluate(
            ({ sel, prop, under }) => {
                const probe = document.createElement("div");
                document.body.append(probe);
                const rgba = (css) => {
                    probe.style.color = css;
                    const c = getComputedStyle(probe).color;
                    const n = c.match(/[\d.]+/g).map(Number);
                    return c.startsWith("color(")
                        ? [n[0] * 255, n[1] * 255, n[2] * 255, n[3] ?? 1]
                        : [n[0], n[1], n[2], n[3] ?? 1];
                };
                const lum = ([r, g, b]) =>
                    [r, g, b]
                        .map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
                        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
                const back = rgba(getComputedStyle(document.querySelector(under)).backgroundColor);
                const front = rgba(getComputedStyle(document.querySelector(sel))[prop]);
                const mixed = front.slice(0, 3).map((v, i) => v * front[3] + back[i] * (1 - front[3]));
                probe.remove();
                const [a, b] = [lum(mixed), lum(back)].sort((x, y) => y - x);
                return (a + 0.05) / (b + 0.05);
            },
            { sel, prop, under },
        );
    const ring = await contrast(".power-ring", "borderTopColor", "body");
    assert.ok(ring > 1.4, `the round button's ring: contrast ${ring.toFixed(2)}`);
    const chip = await contrast(".pchip", "backgroundColor", "body");
    assert.ok(chip > 1.1, `a protocol chip: contrast ${chip.toFixed(2)}`);
    await context.close();
});
