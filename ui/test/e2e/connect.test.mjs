// The connection screen's round button, status line, kill-switch banner and toasts in Debian's Chromium,
// on the shared fake native side. Run by scripts/test-ui: QV_UI_DIST names the page's build output.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, start, stop, toastShown } from "./harness.mjs";

before(() => start());
after(stop);

const SUB = {
    id: "s1",
    url: "https://provider.example/sub/abc",
    addedAt: 1760000000000,
    profileTitle: "Nebula VPN",
    nodes: [
        { id: "0", name: "Frankfurt", address: "1.2.3.4", port: 443, type: "vless", rawLink: "vless://u@1.2.3.4:443" },
    ],
};

async function open(storage = {}) {
    const { context, page, problems } = await newPage();
    await page.addInitScript(
        (seed) => {
            localStorage.clear();
            for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
        },
        { subscriptions: JSON.stringify([SUB]), active_sub_id: "s1", ...storage },
    );
    await page.addInitScript(FAKE);
    await page.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await page.clock.resume();
    await page.goto(`${base}/index.html?platform=windows`);
    const button = page.locator("button.power-btn");
    await button.waitFor();
    // The controller registers its three listeners together.
    await page.waitForFunction(() => window.__qv.listening("xray://exited") === 1);
    const state = () =>
        page.evaluate(() => ({
            s: document.querySelector("button.power-btn").getAttribute("data-s"),
            body: document.body.getAttribute("data-status"),
            line: document.querySelector('[data-testid="status-line"]').textContent,
        }));
    const until = (s) =>
        page.waitForFunction((want) => document.querySelector("button.power-btn")?.getAttribute("data-s") === want, s);
    const cmds = () =>
        page.evaluate(() =>
            window.__qv.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:") && c !== "update_tray"),
        );
    return { page, context, button, state, until, cmds, problems };
}

test("the round button connects and disconnects; data-s, data-status, label and tray follow", async () => {
    const { page, context, button, state, until, cmds, problems } = await open();
    assert.deepEqual(await state(), { s: "disconnected", body: "disconnected", line: "НЕ ПОДКЛЮЧЕНО" });
    assert.equal(await button.getAttribute("aria-label"), "НЕ ПОДКЛЮЧЕНО");
    await page.evaluate(() => (window.__held = window.__qv.defer("start_xray")));
    await button.click();
    await until("connecting");
    assert.deepEqual(await state(), { s: "connecting", body: "connecting", line: "ПОДКЛЮЧАЕМСЯ" });
    await page.evaluate(() => window.__held[0].resolve(null));
    await until("connected");
    assert.deepEqual(await state(), { s: "connected", body: "connected", line: "ПОДКЛЮЧЕНО" });
    assert.equal(await button.getAttribute("aria-label"), "ПОДКЛЮЧЕНО");
    await page.waitForFunction(() => window.__qv.effects.some((e) => e.startsWith("tray 🟢  ПОДКЛЮЧЕНО|Frankfurt|")));
    await button.click();
    await until("disconnected");
    const sent = await cmds();
    assert.deepEqual(
        sent.slice(sent.indexOf("set_system_proxy") + 1).filter((c) => c !== "xray_traffic"),
        ["clear_system_proxy", "stop_tun", "stop_xray", "stop_tavrinoxel"],
    );
    assert.deepEqual(problems, []);
    await context.close();
});

test("a failed tunnel check shows its toast and the error state", async () => {
    const { page, context, button, until, state } = await open();
    await page.evaluate(() =>
        window.__qv.on("check_connection", () => Promise.reject("Tunnel check failed after retries: x")),
    );
    await button.click();
    await until("error");
    await toastShown(page, "alert", "Не удалось установить соединение через сервер. Попробуйте другой сервер.");
    assert.equal((await state()).body, "error");
    await context.close();
});

test("a server named with megabytes: the line under the round button shows the start of its name, cut", async () => {
    const name = `Frankfurt ${"x".repeat(2_000_000)}`;
    const { page, context, button, until, problems } = await open({
        subscriptions: JSON.stringify([{ ...SUB, nodes: [{ ...SUB.nodes[0], name }] }]),
    });
    await button.click();
    await until("connected");
    const label = page.locator(".sub-line .sl-label");
    await label.waitFor();
    const shown = await label.textContent();
    assert.ok(shown.length <= 256, `${shown.length} characters shown`);
    assert.match(shown, /^Frankfurt x+…$/);
    assert.deepEqual(problems, []);
    await context.close();
});

test("kill switch: the banner appears on a loss, under the stories, and its Reconnect connects again", async () => {
    const stories = [{ preview: `${base}/missing/p.png`, frames: [`${base}/missing/f.png`] }];
    const flagged = { ...SUB, stories, nodes: [{ ...SUB.nodes[0], name: "\u{1F1E9}\u{1F1EA} Frankfurt" }] };
    const { page, context, button, until } = await open({
        kill_switch: "true",
        subscriptions: JSON.stringify([flagged]),
    });
    await button.click();
    await until("connected");
    // The flag under the round button wears the rows' outline.
    const outline = (sel) =>
        page
            .locator(sel)
            .first()
            .evaluate((e) => getComputedStyle(e).boxShadow);
    await page.locator(".sub-line .flag").waitFor();
    assert.equal(await outline(".sub-line .flag"), await outline(".srow .flag"));
    await page.evaluate(() => window.__qv.emit("xray://exited"));
    await until("error");
    const banner = page.getByTestId("ks-banner");
    await banner.getByText("Kill-switch активен").waitFor();
    const order = await page.evaluate(() => {
        const strip = document.querySelector('[data-testid="story-strip"]');
        const ks = document.querySelector('[data-testid="ks-banner"]');
        return strip && ks ? strip.compareDocumentPosition(ks) & Node.DOCUMENT_POSITION_FOLLOWING : -1;
    });
    assert.equal(order, 4, "the kill-switch banner follows the story strip"); // DOCUMENT_POSITION_FOLLOWING
    await toastShown(page, "alert", "Соединение потеряно. Трафик заблокирован (kill-switch).");
    await banner.getByRole("button", { name: "Переподключиться" }).click();
    await until("connected");
    assert.equal(await banner.count(), 0);
    await context.close();
});

test("a loss while offline waits for the network, then reconnects", async () => {
    const { page, context, button, until, cmds } = await open({ auto_reconnect: "true" });
    await button.click();
    await until("connected");
    await context.setOffline(true);
    const before = (await cmds()).length;
    await page.evaluate(() => window.__qv.emit("xray://exited"));
    await until("connecting");
    await page.clock.runFor(5000);
    assert.deepEqual(
        (await cmds()).slice(before).filter((c) => c !== "xray_traffic"),
        [],
    );
    await context.setOffline(false);
    await page.clock.runFor(1600);
    await until("connected");
    await toastShown(page, "status", "Соединение восстановлено");
    await context.close();
});

test("the tray's connect item toggles the connection", async () => {
    const { page, context, until } = await open();
    await page.evaluate(() => window.__qv.emit("tray://toggle"));
    await until("connected");
    await page.evaluate(() => window.__qv.emit("tray://toggle"));
    await until("disconnected");
    await context.close();
});

// Waits until the tray's newest texts name this server.
const trayNames = (page, name) =>
    page.waitForFunction(
        (want) =>
            window.__qv.effects
                .filter((e) => e.startsWith("tray "))
                .at(-1)
                ?.includes(`|${want}|`),
        name,
    );

// Node ids are positions: a provider that reorders its list puts another server at the chosen id.
for (const [when, id] of [
    ["connected", "3"],
    ["connecting", "2"],
]) {
    test(`a refresh while ${when} that moves another server to the chosen id: the line, the mark and the tray keep the server in use`, async () => {
        const server = (name, i) => ({
            id: String(i),
            name,
            address: `${name.toLowerCase()}.example`,
            port: 443,
            type: "vless",
            rawLink: `vless://u@${name.toLowerCase()}.example:443#${name}`,
        });
        const listed = { ...SUB, nodes: ["A-0", "A-1", "A-2", "A-3"].map(server) };
        const { page, context, button, until, problems } = await open({ subscriptions: JSON.stringify([listed]) });
        await page.evaluate(() =>
            window.__qv.on("fetch_subscription_native", () =>
                JSON.stringify({
                    body: ["B-0", "B-1", "B-2", "B-3"].map((n) => `vless://u@${n}.example:443#${n}`).join("\n"),
                }),
            ),
        );
        await page.locator(`.servers-list .srow[data-id="${id}"]`).click();
        await page.locator(`.servers-list .srow.on[data-id="${id}"]`).waitFor();
        if (when === "connecting") await page.evaluate(() => (window.__held = window.__qv.defer("start_xray")));
        await button.click();
        await until(when);
        await page.getByTestId("card-refresh").click();
        await page.locator(`.servers-list .srow[data-id="${id}"] .srow-name`).getByText(`B-${id}`).waitFor();
        if (when === "connecting") await page.evaluate(() => window.__held[0].resolve(null));
        await until("connected");
        await page.locator(".sub-line .sl-label").getByText(`A-${id}`, { exact: true }).waitFor();
        await trayNames(page, `A-${id}`);
        assert.equal(await page.locator(".servers-list .srow.on").count(), 0);
        assert.equal(await page.getByTestId("auto-row").getAttribute("class"), "srow auto");
        const built = await page.evaluate(() => window.__qv.argsOf("build_xray_config").map((a) => a.node.name));
        assert.deepEqual(built, [`A-${id}`]);
        // Until a disconnect: then the chosen id's server of the list, marked, as the tray says.
        await button.click();
        await until("disconnected");
        await page.locator(`.servers-list .srow.on[data-id="${id}"]`).getByText(`B-${id}`).waitFor();
        await trayNames(page, `B-${id}`);
        assert.deepEqual(problems, []);
        await context.close();
    });
}
