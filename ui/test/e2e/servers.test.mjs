// The server list, the lines under the round button and quorvatide:// links in Debian's Chromium, on the
// shared fake native side. Run by scripts/test-ui: QV_UI_DIST names the page's build output; with
// QV_UI_SHOTS set, screenshots of both layouts go to that folder.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, shot, start, stop } from "./harness.mjs";

before(() => start());
after(stop);

const flag = (cc) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
const NODES = [
    {
        id: "0",
        name: `${flag("DE")} | Frankfurt`,
        address: "10.0.0.1",
        port: 443,
        type: "vless",
        transport: "Reality",
        rawLink: "vless://u@10.0.0.1:443",
    },
    {
        id: "1",
        name: `${flag("NL")} Amsterdam`,
        address: "10.0.0.2",
        port: 443,
        type: "vless",
        transport: "XHTTP",
        rawLink: "vless://u@10.0.0.2:443",
    },
    {
        id: "2",
        name: `${flag("QQ")} Nowhere`,
        address: "10.0.0.3",
        port: 8443,
        type: "trojan",
        transport: "TCP",
        rawLink: "trojan://p@10.0.0.3:8443",
    },
    {
        id: "3",
        name: "<b>Plain</b> server",
        address: "10.0.0.4",
        type: "shadowsocks",
        transport: "TCP",
        rawLink: "ss://x@10.0.0.4",
    },
];
const PINGS = { "10.0.0.1": 70, "10.0.0.2": 30, "10.0.0.3": 120 };
const sub = (nodes) => ({
    id: "s1",
    url: "https://provider.example/sub/abc",
    addedAt: 1760000000000,
    profileTitle: "Nebula VPN",
    nodes,
});

async function open({ storage = {}, nodes = NODES, width = 1240, init = {} } = {}) {
    const { context, page, problems } = await newPage({ width });
    await page.addInitScript(
        ({ seed, init }) => {
            localStorage.clear();
            for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
            window.__qvFakeInit = init;
        },
        { seed: { subscriptions: JSON.stringify([sub(nodes)]), active_sub_id: "s1", ...storage }, init },
    );
    await page.addInitScript(FAKE);
    await page.addInitScript((pings) => {
        window.__qv.on("tcp_ping", (a) => (a.host in pings ? pings[a.host] : Promise.reject("timeout")));
    }, PINGS);
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.clock.resume();
    await page.goto(`${base}/index.html?platform=windows`);
    await page.locator("button.power-btn").waitFor();
    await page.waitForFunction(() => window.__qv.listening("deep-link://new-url") === 1);
    const until = (s) =>
        page.waitForFunction((want) => document.querySelector("button.power-btn")?.getAttribute("data-s") === want, s);
    const rows = () =>
        page.$$eval(".servers-list .srow", (els) =>
            els.map((e) => ({
                id: e.dataset.id,
                name: e.querySelector(".srow-name").textContent,
                flag:
                    e.querySelector("img.flag")?.getAttribute("src") ??
                    e.querySelector(".flag-chip")?.textContent ??
                    (e.querySelector(".flag-globe") ? "globe" : ""),
                chips: [...e.querySelectorAll(".pchip")]
                    .map((c) => (c.classList.contains("hot") ? `*${c.textContent}` : c.textContent))
                    .join(" "),
                ms: e.querySelector(".lat-text").textContent,
                on: e.classList.contains("on"),
            })),
        );
    return { page, context, until, rows, problems };
}

test("rows: flags, the 404 chip, chips, latencies measured at start, sort by ping, both layouts", async () => {
    const { page, context, rows, problems } = await open();
    await page.waitForFunction(
        () =>
            document.querySelectorAll(".servers-list .lat-text").length === 4 &&
            ![...document.querySelectorAll(".servers-list .lat-text")].slice(0, 3).some((e) => e.textContent === "—"),
    );
    await page.waitForFunction(() => document.querySelector(".flag-chip"));
    assert.deepEqual(await rows(), [
        { id: "0", name: "Frankfurt", flag: "/flags/de.svg", chips: "VLESS REALITY", ms: "70ms", on: false },
        { id: "1", name: "Amsterdam", flag: "/flags/nl.svg", chips: "VLESS *XHTTP", ms: "30ms", on: false },
        { id: "2", name: "Nowhere", flag: "QQ", chips: "TROJAN TCP", ms: "120ms", on: false },
        { id: "3", name: "<b>Plain</b> server", flag: "globe", chips: "SS TCP", ms: "—", on: false },
    ]);
    // The node without a port was refused by the command's argument reading.
    assert.equal(
        await page.evaluate(
            () => window.__qv.calls.filter((c) => c.cmd === "tcp_ping" && c.args.host === "10.0.0.4").length,
        ),
        1,
    );
    assert.equal(await page.getByTestId("server-count").textContent(), "4");
    assert.equal(await page.locator(".servers-head .servers-title").textContent(), "СЕРВЕРЫ");
    // Auto: highlighted while nothing is selected, with the best node's latency.
    const auto = page.getByTestId("auto-row");
    assert.equal(await auto.getAttribute("class"), "srow auto on");
    assert.equal(await auto.locator(".lat-text").textContent(), "30ms");
    assert.equal(await page.locator(".servers-search").getAttribute("placeholder"), "Поиск локации…");
    await shot(page, "servers-900-wide");

    await page.getByTestId("sort-ping").click();
    // Settings are written after the next draw.
    await page.waitForFunction(() => localStorage.getItem("server_sort") === "ping");
    assert.deepEqual(
        (await rows()).map((r) => r.id),
        ["1", "0", "2", "3"],
    );
    await page.locator(".servers-search").fill("ams");
    assert.deepEqual(
        (await rows()).map((r) => r.id),
        ["1"],
    );
    assert.equal(await page.getByTestId("server-count").textContent(), "1");
    await page.locator(".servers-search").fill("10.0.0");
    await page.getByTestId("sort-ping").click();
    await page.waitForFunction(() => localStorage.getItem("server_sort") === "none");
    assert.deepEqual(
        (await rows()).map((r) => r.id),
        ["0", "1", "2", "3"],
    );

    for (const [width, narrow] of [
        [900, false],
        [899, true],
    ]) {
        await page.setViewportSize({ width, height: 820 });
        await page.waitForFunction((n) => !!document.querySelector(n ? ".conn-narrow" : ".conn-wide"), narrow);
        assert.equal(await page.locator(".servers-search").count(), narrow ? 0 : 1);
        const box = await page.getByTestId("server-panel").boundingBox();
        const button = await page.locator("button.power-btn").boundingBox();
        // Wide: the list beside the button; narrow: below it.
        assert.equal(narrow ? box.y > button.y + button.height : box.x > button.x + button.width, true);
        await shot(page, `servers-${width}`);
    }
    assert.deepEqual(problems, []);
    await context.close();
});

test("row clicks: disconnected selects and measures that node; connected reconnects; Auto reconnects with the best", async () => {
    const { page, context, rows, until } = await open();
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd === "tcp_ping").length === 4);
    const pings = () => page.evaluate(() => window.__qv.calls.filter((c) => c.cmd === "tcp_ping").length);
    await page.locator('.servers-list .srow[data-id="2"]').click();
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd === "tcp_ping").length === 5);
    assert.equal((await rows()).find((r) => r.id === "2").on, true);
    assert.equal(await page.getByTestId("auto-row").getAttribute("class"), "srow auto");
    assert.equal(await page.locator('.servers-list .srow[data-id="2"] .srow-check svg').count(), 1);
    assert.equal(await page.evaluate(() => window.__qv.calls.some((c) => c.cmd === "build_xray_config")), false);

    await page.locator("button.power-btn").click();
    await until("connected");
    const built = () =>
        page.evaluate(() => window.__qv.calls.filter((c) => c.cmd === "build_xray_config").map((c) => c.args.node.id));
    assert.deepEqual(await built(), ["2"]);
    await page.locator('.servers-list .srow[data-id="0"]').click();
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd === "build_xray_config").length === 2);
    await until("connected");
    await page.getByTestId("auto-row").click();
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd === "build_xray_config").length === 3);
    await until("connected");
    assert.deepEqual(await built(), ["2", "0", "1"]);
    // Connected: no latency run; the chosen node alone was measured.
    assert.equal(await pings(), 6);
    await context.close();
});

test("the lines through a connect: hints, the server with latency, the timer on the page clock, speeds", async () => {
    const { page, context, until } = await open();
    await page.waitForFunction(() =>
        [...document.querySelectorAll(".servers-list .lat-text")].some((e) => e.textContent === "30ms"),
    );
    const line = page.getByTestId("sub-line");
    assert.equal(await line.textContent(), "Нажмите, чтобы подключиться");
    await page.evaluate(() => {
        window.__held = window.__qv.defer("start_xray");
        let n = 0;
        window.__qv.on("xray_traffic", () => (n++, [n * 1000, n * 4000]));
    });
    await page.locator("button.power-btn").click();
    await until("connecting");
    assert.equal(await line.textContent(), "Подключаемся… нажмите, чтобы отменить");
    // The session's time is the page clock's, held still from the connect on.
    await page.clock.pauseAt(new Date("2026-12-01T12:05:00Z"));
    await page.evaluate(() => window.__held[0].resolve(null));
    await until("connected");
    // Auto connected to the fastest node.
    await page.waitForFunction(() =>
        document.querySelector('[data-testid="sub-line"]')?.textContent.startsWith("Amsterdam · 30 ms·00:00"),
    );
    assert.equal(await line.locator("img.flag").getAttribute("src"), "/flags/nl.svg");
    await page.clock.runFor(65_000);
    await page.waitForFunction(() => document.querySelector('[data-testid="session-timer"]')?.textContent === "01:05");
    // Hidden: the timer stands still; shown again: it is right at once.
    const visibility = (state) =>
        page.evaluate((v) => {
            Object.defineProperty(document, "visibilityState", { get: () => v, configurable: true });
            document.dispatchEvent(new Event("visibilitychange"));
        }, state);
    await visibility("hidden");
    await page.clock.runFor(10_000);
    assert.equal(await page.getByTestId("session-timer").textContent(), "01:05");
    await visibility("visible");
    await page.waitForFunction(() => document.querySelector('[data-testid="session-timer"]')?.textContent === "01:15");
    const speeds = await page.getByTestId("speeds").locator(".speed-chip").allTextContents();
    assert.equal(speeds.length, 3);
    assert.match(speeds[0], /^↓ \S+ .+\/s$/);
    assert.match(speeds[1], /^↑ \S+ .+\/s$/);
    await shot(page, "servers-connected");
    await page.locator("button.power-btn").click();
    await until("disconnected");
    assert.equal(await page.getByTestId("speeds").count(), 0);
    assert.equal(await line.textContent(), "Нажмите, чтобы подключиться");
    await context.close();
});

test("the sub line gives the server's latency only above 0", async () => {
    // 10.0.0.9 fails its probe at start (−1); then it answers 0.
    const { page, context, until } = await open({ nodes: [{ ...NODES[0], address: "10.0.0.9" }] });
    const latency = (text) =>
        page.waitForFunction((t) => document.querySelector(".servers-list .srow .lat-text")?.textContent === t, text);
    const line = page.getByTestId("sub-line");
    await latency("—");
    await page.locator("button.power-btn").click();
    await until("connected");
    await page.waitForFunction(() =>
        document.querySelector('[data-testid="sub-line"]')?.textContent.startsWith("Frankfurt"),
    );
    assert.doesNotMatch(await line.textContent(), /ms/);
    await page.evaluate(() => window.__qv.on("tcp_ping", () => 0));
    await page.locator(".servers-list .srow").first().click();
    await latency("0ms");
    await until("connected");
    assert.match(await line.textContent(), /^Frankfurt/);
    assert.doesNotMatch(await line.textContent(), /ms/);
    await context.close();
});

test("links: sent as events they connect to a node and disconnect; the start link acts once", async () => {
    const { page, context, until, rows } = await open();
    await page.evaluate(() =>
        window.__qv.emit("deep-link://new-url", ["https://x.example", "quorvatide://connect/%32?src=bot"]),
    );
    await until("connected");
    assert.equal(
        await page.evaluate(() => window.__qv.calls.find((c) => c.cmd === "build_xray_config").args.node.id),
        "2",
    );
    assert.equal((await rows()).find((r) => r.id === "2").on, true);
    await page.evaluate(() => window.__qv.emit("deep-link://new-url", ["quorvatide://close"]));
    await until("disconnected");
    await context.close();

    // The shell answers the start-up query and also sends the same link as an event: one toggle, connected.
    const second = await open({ init: { link: "quorvatide://toggle" } });
    await second.until("connected");
    await second.page.clock.runFor(1000);
    assert.equal(await second.page.locator("button.power-btn").getAttribute("data-s"), "connected");
    assert.equal(await second.page.evaluate(() => window.__qv.calls.filter((c) => c.cmd === "start_xray").length), 1);
    await second.context.close();
});

test("ten thousand servers: only the rows in view are drawn, in the narrow layout following the scroll area", async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => ({
        id: String(i),
        name: `${flag("DE")} Server ${i}`,
        address: `10.1.${i >> 8}.${i & 255}`,
        port: 443,
        type: "vless",
        transport: "TCP",
        rawLink: "",
    }));
    const { page, context } = await open({ nodes: many, width: 899 });
    await page.getByTestId("server-panel").waitFor();
    const drawn = () => page.$$eval(".servers-list .srow", (els) => els.map((e) => Number(e.dataset.id)));
    const first = await drawn();
    assert.ok(first.length > 5 && first.length < 60, `drew ${first.length} rows`);
    assert.equal(first[0], 0);
    await page.getByTestId("conn-scroll").evaluate((el) => (el.scrollTop = 52 * 5000));
    await page.waitForFunction(() =>
        [...document.querySelectorAll(".servers-list .srow")].some((e) => e.dataset.id === "5000"),
    );
    const later = await drawn();
    assert.ok(later.length < 60 && Math.min(...later) > 4900, `drew ${later.length} rows from ${Math.min(...later)}`);
    await context.close();
});

test("rows at the layout's edge: a long name ends in an ellipsis, the chips and the latency stay whole", async () => {
    const long = [
        {
            id: "0",
            name: `${flag("DE")} | Germany, Frankfurt am Main — Premium Unlimited 10 Gbit/s`,
            address: "10.0.0.1",
            port: 443,
            type: "vless",
            transport: "Reality",
            rawLink: "",
        },
        {
            id: "1",
            name: "Финляндия, Хельсинки — резервный канал для игр и стриминга",
            address: "10.0.0.2",
            port: 443,
            type: "vmess",
            transport: "HTTP/2",
            rawLink: "",
        },
        { id: "2", name: `${flag("JP")} Tokyo`, address: "10.0.0.3", port: 443, type: "tavrinoxel", rawLink: "" },
    ];
    for (const width of [900, 899]) {
        for (const [screen, lang] of [
            ["dashboard", "ru"],
            ["profiles", "en"],
        ]) {
            const { page, context } = await open({ nodes: long, width, storage: { language: lang } });
            if (screen === "profiles")
                await page
                    .locator(width < 900 ? ".tabbar .tab" : ".nav-item")
                    .nth(1)
                    .click();
            await page.getByTestId("server-panel").waitFor();
            if (width < 900 && screen === "dashboard")
                await page.getByTestId("conn-scroll").evaluate((e) => (e.scrollTop = e.scrollHeight));
            await page.waitForFunction(() => document.querySelectorAll(".servers .srow").length === 4);
            const rows = await page.$$eval(".servers .srow", (els) =>
                els.map((row) => {
                    const box = (e) => e.getBoundingClientRect();
                    const name = row.querySelector(".srow-name");
                    const chips = row.querySelector(".chips");
                    return {
                        row: box(row),
                        name: {
                            ...box(name).toJSON(),
                            cut: name.scrollWidth > name.clientWidth,
                            ellipsis: getComputedStyle(name).textOverflow,
                        },
                        chips: box(chips),
                        // Each chip with the box that would cut it: the chips' own, or the name's for the Auto badge.
                        chip: [...row.querySelectorAll(".pchip, .auto-badge")].map((c) => ({
                            ...box(c).toJSON(),
                            clip: box(c.closest(".chips, .srow-name")).toJSON(),
                            whole: c.scrollWidth <= c.clientWidth,
                        })),
                        lat: box(row.querySelector(".lat")),
                    };
                }),
            );
            const where = `${screen} at ${width}`;
            assert.equal(rows.length, 4, where);
            for (const [i, r] of rows.entries()) {
                const at = `${where}, row ${i}`;
                for (const c of r.chip) {
                    // Every chip lies inside its row, before the latency, not cut by the box around it nor in itself.
                    assert.ok(
                        c.left >= r.row.left && c.right <= r.lat.left + 0.5,
                        `${at}: chip ${JSON.stringify(c)} outside`,
                    );
                    assert.ok(
                        c.left >= c.clip.left - 0.5 && c.right <= c.clip.right + 0.5 && c.bottom <= c.clip.bottom + 0.5,
                        `${at}: chip ${JSON.stringify(c)} cut`,
                    );
                    assert.ok(c.top >= r.row.top && c.bottom <= r.row.bottom, `${at}: chip taller than its row`);
                    assert.ok(c.whole, `${at}: a chip's text is cut`);
                }
                // (a narrow list puts the chips on a line of their own under the name)
                assert.ok(
                    r.name.right <= r.chips.left + 0.5 || r.name.bottom <= r.chips.top + 0.5,
                    `${at}: the name runs under the chips`,
                );
                assert.ok(r.name.width >= 48, `${at}: the name is ${r.name.width}px wide`);
                if (r.name.cut) assert.equal(r.name.ellipsis, "ellipsis", at);
            }
            if (width === 900) assert.ok(rows[1].name.cut && rows[2].name.cut, `${where}: the long names fit whole?`);
            await context.close();
        }
    }
});

test("a row clicked as soon as the list is drawn, before the page's next frame, shows as the chosen one", async () => {
    const { page, context, rows, problems } = await open();
    await page.waitForFunction(() => document.querySelectorAll(".servers-list .srow").length === 4);
    // No frame and no timer from here on: the list drawn again is clicked before anything after its draw runs.
    await page.clock.pauseAt(new Date("2026-12-01T12:10:00Z"));
    const nav = page.getByTestId("sidebar");
    await nav.getByRole("button", { name: "Настройки" }).click();
    await nav.getByRole("button", { name: "Главная" }).click();
    await page.locator('.servers-list .srow[data-id="1"]').click();
    await page.waitForFunction(() =>
        document.querySelector('.servers-list .srow[data-id="1"]')?.classList.contains("on"),
    );
    assert.deepEqual(
        (await rows()).filter((r) => r.on).map((r) => r.id),
        ["1"],
    );
    assert.deepEqual(problems, []);
    await context.close();
});
