// Importing through the page's form in Debian's Chromium, with the shared fake native side, served with the
// shell's content security policy. Run by scripts/test-ui (QV_UI_DIST names the page's build output).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { readFile } from "node:fs/promises";
import { coreBundle } from "./core-bundle.mjs";
import { base, browser, FAKE, newPage, start, stop, toastShown } from "./harness.mjs";

before(() => start());
after(stop);

async function open(storage = {}) {
    const { context, page, problems } = await newPage({ consoleErrors: true });
    await page.addInitScript((seed) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    }, storage);
    await page.addInitScript(FAKE);
    await page.clock.install({ time: new Date("2026-03-01T00:00:00Z") });
    await page.goto(`${base}/index.html?platform=windows`);
    return { page, problems, context };
}

// A page that starts with nothing stored saves its empty list once the store has been read: in local storage at
// once, in the store 2.5 s later on the page's clock. That clock is moved on past it here and the write waited
// for, so that the store writes a test counts are its own.
async function emptyListStored(page) {
    await page.waitForFunction(() => localStorage.getItem("subscriptions") === "[]");
    await page.clock.runFor(2500);
    await page.waitForFunction(() =>
        window.__qv.calls.some((c) => c.cmd === "store_set" && c.args.key === "subscriptions"),
    );
}

// The list local storage holds once an import on an empty start is saved (after its first frame; the empty
// list is saved before).
async function savedList(page) {
    await page.waitForFunction(() => (localStorage.getItem("subscriptions") ?? "[]") !== "[]");
    return page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions")));
}

// The import reader's workers, by their script (the store's writer has one of its own).
const READER = /\/assets\/import_worker-[\w-]+\.js$/;

const VLESS = "vless://u@a.test:443?type=ws#Alpha";
const TROJAN = "trojan://p@b.test:8443#Beta";
const URL1 = "https://provider.test/sub/t0ken";

test("welcome screen: an import through the form lands in local storage and, once, in the store", async () => {
    const { page, problems, context } = await open();
    await emptyListStored(page);
    await page.evaluate(() => (window.__held = window.__qv.defer("fetch_subscription_native")));
    const go = page.getByTestId("import-go");
    await page.getByTestId("import-field").waitFor();
    assert.equal(await go.isDisabled(), true);
    await page.getByTestId("import-field").fill(URL1);
    await go.click();
    await page.getByRole("progressbar").waitFor();
    assert.equal(await go.isDisabled(), true);
    const body = `${VLESS}\n${TROJAN}\n`;
    // The store's write waits 2.5 s on the page's clock, held still from here on.
    await page.clock.pauseAt(new Date("2026-03-01T00:05:00Z"));
    await page.evaluate(
        ([b]) =>
            window.__held[0].resolve(
                JSON.stringify({
                    body: btoa(b),
                    profile_title: "Провайдер",
                    user_info: "upload=0; download=1073741824; total=10737418240; expire=1773532800",
                }),
            ),
        [body],
    );
    // The list arrives in a task after a frame: the held clock moves a millisecond at a time until it is shown
    // (and not on to the next frame, after which the list is saved).
    while (!(await page.getByTestId("sidebar").isVisible())) await page.clock.runFor(1);
    // The list is saved once its first frame is drawn, not before: the clock is held, so no frame comes.
    const saved = () => page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions") ?? "[]").length);
    // (a few turns of the page's own tasks: a save queued at once would have run by then)
    for (let i = 0; i < 3; i++)
        await page.evaluate(
            () =>
                new Promise((resolve) => {
                    const c = new MessageChannel();
                    c.port1.onmessage = resolve;
                    c.port2.postMessage(null);
                }),
        );
    assert.equal(await saved(), 0);
    await page.clock.runFor(20);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("subscriptions") ?? "[]").length === 1);
    const list = await page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions")));
    assert.equal(list.length, 1);
    assert.deepEqual(
        [list[0].url, list[0].profileTitle, list[0].userInfo, list[0].nodes.map((n) => [n.id, n.name, n.transport])],
        [
            URL1,
            "Провайдер",
            "Трафик: 1.0 ГБ / 10.0 ГБ | До 15 мар.",
            [
                ["0", "Alpha", "WS"],
                ["1", "Beta", "TLS"],
            ],
        ],
    );
    assert.equal(await page.evaluate(() => localStorage.getItem("active_sub_id")), list[0].id);
    assert.deepEqual(await page.evaluate(() => window.__qv.argsOf("fetch_subscription_native")), [
        { url: URL1, sendHwid: true, userAgent: "" },
    ]);
    const storeWrites = () =>
        page.evaluate(
            () => window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions").length,
        );
    const before = await storeWrites();
    await page.clock.runFor(2400);
    assert.equal((await storeWrites()) - before, 0);
    await page.clock.runFor(200);
    // Its arguments' text is made in a worker first, and spliced into the shell's message.
    await page.waitForFunction(
        (n) => window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions").length > n,
        before,
    );
    assert.equal((await storeWrites()) - before, 1);
    assert.deepEqual(
        await page.evaluate(() => {
            const c = window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions").at(-1);
            return [c.argsText, c.args.value === localStorage.getItem("subscriptions")];
        }),
        [true, true],
    );
    await page.clock.runFor(5000);
    assert.equal((await storeWrites()) - before, 1);
    assert.deepEqual(problems, []);
    await context.close();
});

test("a downloaded subscription is read in a worker, into the list the page's own reader gives", async () => {
    const rows = JSON.parse(
        await readFile(new URL("../../../tests/fixtures/share_links.json", import.meta.url), "utf8"),
    );
    const answer = JSON.stringify({ body: rows.map((r) => r.link).join("\n"), profile_title: "Провайдер" });
    // The page's own reading, in a plain page of the same browser.
    const plain = await browser.newPage();
    await plain.setContent("<!doctype html><title>core</title>");
    await plain.addScriptTag({ content: await coreBundle() });
    const want = await plain.evaluate((a) => {
        console.warn = () => {};
        return JSON.parse(JSON.stringify(window.QvCore.parse_subscription_response(JSON.parse(a))));
    }, answer);
    await plain.close();

    const { page, problems, context } = await open();
    await page.addInitScript(() => {
        const Base = window.Worker;
        window.__workers = [];
        window.Worker = class extends Base {
            constructor(url, options) {
                super(url, options);
                window.__workers.push(String(url));
            }
        };
    });
    await page.reload();
    await page.evaluate((a) => window.__qv.on("fetch_subscription_native", () => a), answer);
    await page.getByTestId("import-field").fill(URL1);
    await page.getByTestId("import-go").click();
    await page.getByTestId("sidebar").waitFor();
    const list = await savedList(page);
    // The store's writes run on the page's clock, which runs on here: their worker may have come by now.
    const workers = await page.evaluate(() => window.__workers);
    const readers = workers.filter((w) => READER.test(w));
    for (const w of workers) if (!READER.test(w)) assert.match(w, /\/assets\/store_worker-[\w-]+\.js$/);
    // Two side by side, each reading its share, where the machine has more than two cores.
    const cores = await page.evaluate(() => navigator.hardwareConcurrency);
    assert.equal(readers.length, cores > 2 ? 2 : 1);
    assert.equal(list[0].profileTitle, "Провайдер");
    assert.ok(want.nodes.length > 40);
    assert.deepEqual(list[0].nodes, want.nodes);
    assert.deepEqual(problems, []);
    await context.close();
});

test("the download's answer crosses to the worker as the bridge's JSON text and is read there, not on the page", async () => {
    const { page, problems, context } = await open();
    await page.addInitScript((reader) => {
        // The page's thread only: the worker has a JSON of its own.
        const parse = JSON.parse;
        window.__answerReads = 0;
        JSON.parse = function (text, ...rest) {
            if (String(text).includes("profile_title")) window.__answerReads++;
            return parse.call(this, text, ...rest);
        };
        // What goes to the reader's workers (the store's writer, on the page's clock, may post by now too).
        const Base = window.Worker;
        const readers = new WeakSet();
        window.Worker = class extends Base {
            constructor(url, options) {
                super(url, options);
                if (new RegExp(reader).test(String(url))) readers.add(this);
            }
        };
        window.__posted = [];
        const post = Base.prototype.postMessage;
        Base.prototype.postMessage = function (message, ...rest) {
            const record = message !== null && typeof message === "object";
            if (readers.has(this))
                window.__posted.push(record ? Object.keys(message).map((k) => [k, typeof message[k]]) : typeof message);
            return post.call(this, message, ...rest);
        };
    }, READER.source);
    await page.reload();
    const links = Array.from({ length: 50 }, (_, i) => `vless://u@n${i}.test:443?type=ws#N${i}`);
    await page.evaluate(
        (body) => window.__qv.on("fetch_subscription_native", () => JSON.stringify({ body, profile_title: "P" })),
        links.join("\n"),
    );
    await page.getByTestId("import-field").fill(URL1);
    await page.getByTestId("import-go").click();
    await page.getByTestId("sidebar").waitFor();
    const list = await savedList(page);
    assert.deepEqual([list[0].profileTitle, list[0].nodes.map((n) => n.name)], ["P", links.map((_, i) => `N${i}`)]);
    // (one message a worker: two side by side where the machine has the cores)
    const cores = await page.evaluate(() => navigator.hardwareConcurrency);
    const text = [["answerText", "string"]];
    assert.deepEqual(await page.evaluate(() => [window.__posted, window.__answerReads]), [
        cores > 2 ? [text, text] : [text],
        0,
    ]);
    assert.deepEqual(problems, []);
    await context.close();
});

test("a server named with megabytes: its row shows the start of the name, cut; the stored name stays whole", async () => {
    const name = `Frankfurt ${"x".repeat(2_000_000)}`;
    const { page, problems, context } = await open();
    await page.evaluate(
        (n) => window.__qv.on("fetch_subscription_native", () => JSON.stringify({ body: `vless://u@a.test:443#${n}` })),
        name,
    );
    await page.getByTestId("import-field").fill(URL1);
    await page.getByTestId("import-go").click();
    const row = page.locator(".srow:not(.auto) .srow-name");
    await row.waitFor();
    const shown = await row.textContent();
    assert.ok(shown.length <= 256, `${shown.length} characters shown`);
    assert.match(shown, /^Frankfurt x+…$/);
    assert.equal((await savedList(page))[0].nodes[0].name, name);
    assert.deepEqual(problems, []);
    await context.close();
});

test("a list whose store text is longer than a part goes to the store a part a message, the value local storage holds", async () => {
    // Each letter of the name is a six-character escape in the store's text: millions of characters, two parts.
    const name = `Москва ${"я".repeat(500_000)}`;
    const { page, problems, context } = await open();
    await emptyListStored(page);
    const before = await page.evaluate(
        () => window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions").length,
    );
    await page.evaluate((n) => {
        window.__heads = [];
        window.__qv.posted = (m) =>
            window.__heads.push(/^part:\d+:(\d+):(more|last):/.exec(m.slice(0, 40))?.slice(1).join(" ") ?? "whole");
        window.__qv.on("fetch_subscription_native", () => JSON.stringify({ body: `vless://u@a.test:443#${n}` }));
    }, name);
    await page.getByTestId("import-field").fill(URL1);
    await page.getByTestId("import-go").click();
    await page.getByTestId("sidebar").waitFor();
    await savedList(page);
    await page.clock.runFor(2600);
    // (the import's write: the first after the empty list's)
    await page.waitForFunction(
        (n) => window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions").length > n,
        before,
    );
    const [heads, parts, same, stored] = await page.evaluate((n) => {
        const c = window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions")[n];
        return [
            window.__heads,
            c.parts,
            c.args.value === localStorage.getItem("subscriptions"),
            JSON.parse(c.args.value)[0].nodes[0].name,
        ];
    }, before);
    assert.ok(parts >= 2, `${parts} parts`);
    assert.deepEqual(
        heads,
        Array.from({ length: parts }, (_, i) => `${i} ${i < parts - 1 ? "more" : "last"}`),
    );
    assert.equal(same, true);
    assert.equal(stored, name);
    assert.deepEqual(problems, []);
    await context.close();
});

test("a pasted link whose server is named with megabytes: the title it gives is shown cut everywhere", async () => {
    const name = `Frankfurt ${"x".repeat(1_000_000)}`;
    const { page, problems, context } = await open();
    await page.getByTestId("import-field").fill(`vless://u@a.test:443#${name}`);
    await page.getByTestId("import-go").click();
    for (const where of [".brand-title", ".sub-row-title", ".sub-card-title", ".srow:not(.auto) .srow-name"]) {
        const el = page.locator(where).first();
        await el.waitFor();
        const shown = await el.textContent();
        assert.ok(shown.length <= 256, `${where}: ${shown.length} characters shown`);
        assert.match(shown, /^Frankfurt x+…$/, where);
    }
    assert.equal((await savedList(page))[0].profileTitle, name);
    assert.deepEqual(problems, []);
    await context.close();
});

test("dialog: pasted links keep their lines, Enter imports and closes; a failure keeps the dialog and its text", async () => {
    const sub = { id: "s1", url: URL1, addedAt: 1, profileTitle: "Old", nodes: [] };
    const { page, context } = await open({ subscriptions: JSON.stringify([sub]), active_sub_id: "s1" });
    await page.getByRole("button", { name: "+ Добавить подписку" }).click();
    const dialog = page.getByRole("dialog", { name: "Новая подписка" });
    await dialog.waitFor();
    await page.evaluate(() =>
        window.__qv.on("fetch_subscription_native", () => Promise.reject("Server returned error: 404 Not Found")),
    );
    await dialog.getByTestId("import-field").fill("https://bad.test/x");
    await dialog.getByTestId("import-field").press("Enter");
    await toastShown(page, "alert", "Server returned error: 404 Not Found");
    assert.equal(await dialog.getByTestId("import-field").inputValue(), "https://bad.test/x");
    await dialog.getByTestId("import-field").fill(`${VLESS}\n${TROJAN}`);
    assert.equal(await dialog.getByTestId("import-field").inputValue(), `${VLESS}\n${TROJAN}`);
    await dialog.getByTestId("import-field").press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("subscriptions")).length === 2);
    const list = await page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions")));
    assert.deepEqual(
        list.map((s) => [s.url, s.profileTitle, s.nodes.length]),
        [
            [URL1, "Old", 0],
            [`${VLESS}\n${TROJAN}`, "Alpha", 2],
        ],
    );
    assert.equal(await page.evaluate(() => localStorage.getItem("active_sub_id")), list[1].id);
    await page.getByRole("button", { name: "+ Добавить подписку" }).click();
    assert.equal(await dialog.getByTestId("import-field").inputValue(), "");
    await context.close();
});

test("local storage takes a list's text up to the page's bound with nothing else stored, and refuses one unit more", async () => {
    const { page, context } = await open();
    // The page offers no longer text (LOCAL_STORAGE_MAX_UNITS beside the key); the most generous text, one
    // byte a character where the engine counts so.
    const room = 5 * 1024 * 1024 - "subscriptions".length;
    const taken = await page.evaluate((room) => {
        const offer = (units) => {
            localStorage.clear();
            try {
                localStorage.setItem("subscriptions", "x".repeat(units));
                return localStorage.getItem("subscriptions").length === units;
            } catch (e) {
                return e.name;
            }
        };
        return [offer(room), offer(room + 1)];
    }, room);
    assert.deepEqual(taken, [true, "QuotaExceededError"]);
    await context.close();
});

test("a list of configurations none of which can be read is refused alike in the worker and on the page", async () => {
    // Its one configuration's main outbound holds a value nested 5,000 deep.
    const body = `[{"outbounds":[{"protocol":"vless","x":${"[".repeat(5000)}${"]".repeat(5000)}}]}]`;
    for (const worker of [true, false]) {
        const { page, problems, context } = await open();
        await page.addInitScript((worker) => {
            window.__workers = 0;
            if (!worker) return void delete window.Worker;
            const Base = window.Worker;
            window.Worker = class extends Base {
                constructor(...args) {
                    super(...args);
                    window.__workers++;
                }
            };
        }, worker);
        await page.reload();
        await page.evaluate(
            (b) => window.__qv.on("fetch_subscription_native", () => JSON.stringify({ body: b })),
            body,
        );
        await page.getByTestId("import-field").fill(URL1);
        await page.getByTestId("import-go").click();
        await toastShown(page, "alert", "No valid protocols found");
        assert.equal(await page.evaluate(() => window.__workers > 0), worker);
        assert.equal(await page.getByTestId("import-field").inputValue(), URL1);
        assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions") ?? "[]")), []);
        assert.deepEqual(problems, []);
        await context.close();
    }
});

test("300 links to 8 addresses in one event: 8 downloads, and a frame drawn between any two links run", async () => {
    const { page, problems, context } = await open();
    const links = Array.from({ length: 300 }, (_, i) => `quorvatide://add/https://p${i % 8}.example/s`);
    await page.evaluate((links) => {
        // The frames drawn so far when each link runs.
        window.__frames = 0;
        const tick = () => {
            window.__frames++;
            requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        window.__ran = [];
        const info = console.info;
        console.info = (...a) => {
            if (String(a[0]).startsWith("qv: deep link ")) window.__ran.push(window.__frames);
            return info.apply(console, a);
        };
        window.__qv.on("fetch_subscription_native", () => JSON.stringify({ body: "vless://u@a.test:443#A" }));
        window.__qv.emit("deep-link://new-url", links);
    }, links);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem("subscriptions") ?? "[]").length === 8);
    const urls = links.slice(0, 8).map((l) => l.slice("quorvatide://add/".length));
    assert.deepEqual(
        await page.evaluate(() => window.__qv.argsOf("fetch_subscription_native").map((a) => a.url)),
        urls,
    );
    const ran = await page.evaluate(() => window.__ran);
    assert.equal(ran.length, 8);
    for (let i = 1; i < ran.length; i++) assert.ok(ran[i] > ran[i - 1], `links ${i - 1} and ${i} ran in one frame`);
    assert.deepEqual(problems, []);
    await context.close();
});
