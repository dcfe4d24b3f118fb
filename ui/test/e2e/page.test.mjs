// The page end to end in Debian's Chromium, with the shared fake native side, served the way the shell
// serves it (same content security policy). Run by scripts/test-ui: QV_UI_DIST names the page's build
// output; with QV_UI_SHOTS set, screenshots of the frame go to that folder.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { base, FAKE, newPage, shot as shotOf, start, stop, toastShown } from "./harness.mjs";

before(() => start());
after(stop);

const SUB = {
    id: "s1",
    url: "https://provider.example/sub/abc",
    addedAt: 1760000000000,
    profileTitle: "Nebula VPN",
    traffic: { used: 1, total: 0, expire: 1767225600, leftDays: 17, label: "x" },
    updateInterval: 12,
    nodes: [{ id: "0", name: "Frankfurt", address: "1.2.3.4", port: 443, type: "vless" }],
};
const START = new Date("2026-12-01T12:00:00Z");
// A moment well after start-up, for holding the page's clock still while a test looks at something timed.
const LATER = new Date("2026-12-01T12:05:00Z");
const SUB2 = { id: "s2", url: "https://other.example/x", addedAt: 1760000000001, customTitle: "Backup", nodes: [] };

/**
 * Opens the page with the fake native side. `storage` seeds local storage once (a reload keeps what the page
 * wrote), `init` seeds the fake, `width` sets the window width. With `paused` the page's clock stands at its
 * start until the test moves it, for tests that count time from the page's first moments.
 */
async function open({
    storage = {},
    init = {},
    width = 1240,
    query = "?platform=windows",
    reducedMotion = "no-preference",
    paused = false,
} = {}) {
    const { context, page, problems } = await newPage({ width, reducedMotion, consoleErrors: true });
    await page.addInitScript((seed) => {
        if (sessionStorage.getItem("__qv_seeded")) return;
        sessionStorage.setItem("__qv_seeded", "1");
        localStorage.clear();
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    }, storage);
    await page.addInitScript(() => {
        // Every local-storage write, in order, for tests that care what was written when.
        window.__qvWrites = [];
        const set = Storage.prototype.setItem;
        Storage.prototype.setItem = function (k, v) {
            if (this === window.localStorage) window.__qvWrites.push([k, String(v)]);
            return set.call(this, k, v);
        };
    });
    await page.addInitScript((i) => (window.__qvFakeInit = i), init);
    await page.addInitScript(FAKE);
    await page.addInitScript(() =>
        document.addEventListener("securitypolicyviolation", (e) => console.error("csp: " + e.violatedDirective)),
    );
    // The installed clock runs from the moment it is installed, and a pause may not go back in time: a paused
    // page's clock is installed a minute early (nothing is loaded yet to see it) and stopped at its start.
    await page.clock.install({ time: paused ? new Date(START.getTime() - 60_000) : START });
    if (paused) await page.clock.pauseAt(START);
    else await page.clock.resume();
    await page.goto(`${base}/index.html${query}`);
    const calls = (prefix = "") => page.evaluate((p) => window.__qv.calls.filter((c) => c.cmd.startsWith(p)), prefix);
    const shot = (name) => shotOf(page, name);
    return { page, problems, context, calls, shot };
}

// Controls write their keys from the page's effects, right after the next paint.
const stored = (page, key, value) =>
    page.waitForFunction(([k, v]) => localStorage.getItem(k) === v, [key, value], { timeout: 30_000 });

const withSub = (extra = {}) => ({ subscriptions: JSON.stringify([SUB, SUB2]), active_sub_id: "s1", ...extra });

test("welcome screen without a frame: theme and language buttons, kept over a reload", async () => {
    const { page, problems, context, shot } = await open();
    await page.getByTestId("welcome").waitFor();
    assert.equal(await page.getByTestId("titlebar").count(), 0);
    await page.getByText("Добро пожаловать").waitFor();
    await shot("welcome-1240");
    await page.getByTestId("welcome-language").click();
    await page.getByText("Welcome", { exact: true }).waitFor();
    assert.equal(await page.getByTestId("welcome-language").textContent(), "EN");
    await page.getByTestId("welcome-theme").click();
    await page.waitForFunction(() => document.documentElement.classList.contains("light"));
    await shot("welcome-light-en");
    await stored(page, "language", "en");
    await stored(page, "theme", "light");
    await page.reload();
    await page.getByText("Welcome", { exact: true }).waitFor();
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("light")));
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains("pro")));
    assert.equal(await page.evaluate(() => document.body.dataset.status), "disconnected");
    assert.deepEqual(problems, []);
    await context.close();
});

test("a stored light theme is on the page from its first frame", async () => {
    const { context, page, problems } = await newPage({ width: 1240, consoleErrors: true });
    await page.addInitScript(() => {
        localStorage.clear();
        localStorage.setItem("theme", "light");
        // What the first frame with the page's content in it shows: read in the frame's own callback.
        new MutationObserver((_, observer) => {
            if (!document.getElementById("root")?.firstChild) return;
            observer.disconnect();
            requestAnimationFrame(() => {
                window.__qvFirstFrame = document.documentElement.classList.contains("light");
            });
        }).observe(document, { childList: true, subtree: true });
    });
    await page.addInitScript(FAKE);
    await page.goto(`${base}/index.html?platform=windows`);
    await page.waitForFunction(() => window.__qvFirstFrame !== undefined, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.__qvFirstFrame), true);
    assert.deepEqual(problems, []);
    await context.close();
});

test("the font list leads with a family the machine has; the text keeps the font the stylesheet's list gives", async () => {
    const { page, context, problems } = await open({ storage: withSub() });
    await page.getByTestId("server-panel").waitFor();
    const cdp = await context.newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const fontOf = async (selector) => {
        const { root } = await cdp.send("DOM.getDocument");
        const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
        return (await cdp.send("CSS.getPlatformFontsForNode", { nodeId })).fonts.map((f) => f.familyName).sort();
    };
    const used = await fontOf(".status-line");
    const first = await page.evaluate(() =>
        getComputedStyle(document.documentElement).fontFamily.split(",")[0].trim().replace(/^"|"$/g, ""),
    );
    assert.ok(["system-ui", "sans-serif"].includes(first) || used.includes(first), `"${first}" ahead of ${used}`);
    await page.evaluate(() => document.documentElement.style.removeProperty("font-family"));
    assert.deepEqual(await fontOf(".status-line"), used);
    assert.deepEqual(problems, []);
    await context.close();
});

test("900 pixels and up: title bar and sidebar; below: header and tab bar, followed on resize", async () => {
    const { page, context, shot, problems } = await open({ storage: withSub(), width: 900 });
    await page.getByTestId("titlebar").waitFor();
    await page.getByTestId("sidebar").waitFor();
    assert.equal(await page.getByTestId("tabbar").count(), 0);
    const bar = await page.getByTestId("titlebar").boundingBox();
    assert.equal(bar.height, 44);
    assert.equal((await page.getByTestId("sidebar").boundingBox()).width, 232);
    assert.equal((await page.getByRole("button", { name: "Close" }).boundingBox()).width, 46);
    await page.getByText("Nebula VPN", { exact: true }).first().waitFor();
    await page.getByText("via QUORVATIDE").waitFor();
    await page.getByText("17 дн.").first().waitFor();
    // no account panel: no cabinet entry
    assert.equal(await page.getByRole("button", { name: "Кабинет" }).count(), 0);
    await shot("main-900");
    await page.setViewportSize({ width: 899, height: 820 });
    await page.getByTestId("tabbar").waitFor();
    assert.equal(await page.getByTestId("titlebar").count(), 0);
    assert.equal(await page.getByTestId("sidebar").count(), 0);
    await page.getByTestId("narrow-header").getByText("Nebula VPN").waitFor();
    await shot("main-899");
    await page.getByTestId("tabbar").getByRole("button", { name: "Настройки" }).click();
    await page.getByTestId("screen-settings").waitFor();
    await shot("settings-899");
    await page.setViewportSize({ width: 900, height: 820 });
    await page.getByTestId("titlebar").waitFor();
    await shot("settings-900");
    assert.deepEqual(problems, []);
    await context.close();
});

test("title bar: window commands, drag only on the bar, double click, names and tooltips by language", async () => {
    const { page, context, calls, problems } = await open({ storage: withSub({ language: "en" }) });
    await page.getByTestId("titlebar").waitFor();
    const min = page.getByRole("button", { name: "Minimize" });
    assert.equal(await min.getAttribute("title"), "Minimize");
    await min.click();
    await page.getByRole("button", { name: "Maximize" }).click();
    await page.getByRole("button", { name: "Close" }).click();
    const box = await page.getByTestId("titlebar").boundingBox();
    await page.mouse.move(box.x + 400, box.y + 20);
    await page.mouse.down();
    await page.mouse.up();
    await page.getByText("QUORVATIDE", { exact: true }).first().click(); // the title: no move
    await page.mouse.dblclick(box.x + 400, box.y + 20);
    await page.mouse.click(box.x + 400, box.y + 20, { button: "right" }); // not the left button: no move
    await page.waitForFunction(
        () => window.__qv.calls.filter((c) => c.cmd === "plugin:window|toggle_maximize").length === 2,
    );
    const cmds = (await calls("plugin:window")).map((c) => c.cmd.slice("plugin:window|".length));
    assert.deepEqual(cmds, [
        "minimize",
        "toggle_maximize",
        "close",
        "start_dragging",
        "start_dragging",
        "start_dragging",
        "toggle_maximize",
    ]);
    // A failing window command is ignored.
    await page.evaluate(() => window.__qv.on("plugin:window|minimize", () => Promise.reject("no window")));
    await min.click();
    await page.getByTestId("sidebar").getByRole("button", { name: "Settings" }).click();
    await page.getByTestId("language-row").click();
    assert.equal(await page.getByRole("button", { name: "Minimize" }).getAttribute("title"), "Свернуть");
    assert.equal(await page.getByRole("button", { name: "Close" }).getAttribute("title"), "Закрыть");
    assert.deepEqual(problems, []);
    await context.close();
});

test("window commands run in the order they were clicked while their code is still loading", async () => {
    const { page, context, calls, problems } = await open({ storage: withSub({ language: "en" }) });
    await page.getByTestId("titlebar").waitFor();
    let release;
    const loaded = new Promise((r) => (release = r));
    await page.route(/\/assets\/window-[^/]*\.js$/, async (route) => {
        await loaded;
        await route.continue();
    });
    for (const name of ["Minimize", "Maximize", "Close", "Minimize"]) await page.getByRole("button", { name }).click();
    release();
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd.startsWith("plugin:window")).length === 4);
    const cmds = (await calls("plugin:window")).map((c) => c.cmd.slice("plugin:window|".length));
    assert.deepEqual(cmds, ["minimize", "toggle_maximize", "close", "minimize"]);
    assert.deepEqual(problems, []);
    await context.close();
});

test("no context menu outside editable elements", async () => {
    const { page, context } = await open({ storage: withSub({ tunnel_mode: "tun" }), init: { apps: [] } });
    await page.getByRole("button", { name: "Настройки" }).click();
    const prevented = (sel) =>
        page.evaluate((s) => {
            const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
            document.querySelector(s).dispatchEvent(ev);
            return ev.defaultPrevented;
        }, sel);
    await page.getByPlaceholder("Поиск приложения…").waitFor();
    assert.equal(await prevented(".screen-title"), true);
    assert.equal(await prevented("input.input"), false);
    await context.close();
});

test("settings: every control writes its key at once; language changes every text; version and footer", async () => {
    const { page, context, shot } = await open({
        storage: withSub({ route_direct_sites: "a.ru", kill_switch: "true" }),
        init: { hwid: "ABCDEFGHIJKLMNOPQRSTUVWXYZ" },
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByTestId("version").getByText("3.0.5").waitFor();
    await page.getByTestId("footer").getByText("QUORVATIDE 3.0.5 · sing-box + xray-core").waitFor();
    await page.getByTestId("hwid").getByText("ABCDEFGHIJKLMNOPQR", { exact: true }).waitFor();
    await page.getByTestId("auto-update-every").getByText("Интервал от провайдера: 12 ч").waitFor();
    // The deferred read filled the state before anything was saved: no default ever replaced a stored value.
    assert.deepEqual(
        await page.evaluate(() => window.__qvWrites.filter(([k]) => k === "kill_switch" || k === "route_direct_sites")),
        [
            ["kill_switch", "true"],
            ["route_direct_sites", "a.ru"],
        ],
    );
    await page.getByRole("switch", { name: "Mux (мультиплексирование)" }).click();
    assert.equal(
        await page.getByRole("switch", { name: "Mux (мультиплексирование)" }).getAttribute("aria-checked"),
        "true",
    );
    await page.getByRole("radio", { name: "HEAD" }).click();
    await page.getByRole("radio", { name: "IPv6" }).click();
    await page.getByRole("switch", { name: "Отправлять HWID" }).click();
    await stored(page, "send_hwid", "false");
    const values = await page.evaluate(() =>
        ["mux", "ping_type", "ip_pref", "send_hwid", "route_direct_sites", "kill_switch", "auto_update"].map((k) =>
            localStorage.getItem(k),
        ),
    );
    assert.deepEqual(values, ["true", "head", "ipv6", "false", "a.ru", "true", "true"]);
    await shot("settings-1240");
    await page.getByTestId("language-row").click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByText("Version", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Home" }).waitFor();
    await page.getByText("Interval from provider: 12 h").waitFor();
    assert.equal(await page.getByText("Настройки").count(), 0);
    await stored(page, "language", "en");
    await context.close();
});

test("reset keeps TUN mode and its apps and shows its toast; start at login moves only on success", async () => {
    const { page, context } = await open({
        storage: withSub({
            tunnel_mode: "tun",
            tun_apps: '["a.exe","b.exe"]',
            kill_switch: "true",
            send_hwid: "false",
            frag_packets: "9-9",
        }),
        init: {
            autostartError: "cannot write /x",
            apps: [{ name: "Alpha", exec: "a.exe", bundle_id: "", path: "/a" }],
        },
    });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByRole("button", { name: "Сбросить настройки" }).click();
    await toastShown(page, "status", "Настройки сброшены");
    await stored(page, "kill_switch", "false");
    const values = await page.evaluate(() =>
        ["tunnel_mode", "tun_apps", "kill_switch", "send_hwid", "frag_packets"].map((k) => localStorage.getItem(k)),
    );
    assert.deepEqual(values, ["tun", '["a.exe","b.exe"]', "false", "true", "1-3"]);
    const autostart = page.getByRole("switch", { name: "Запуск при старте ОС" });
    // The error toast lives on the page's clock: held still until the toast has been seen.
    await page.clock.pauseAt(LATER);
    await autostart.click();
    await page.getByRole("alert").getByText("Не удалось изменить автозапуск").waitFor();
    assert.equal(await autostart.getAttribute("aria-checked"), "false");
    await page.evaluate(() => (window.__qv.autostartError = null));
    await autostart.click();
    await page.waitForFunction(
        () => document.querySelector('[aria-label="Запуск при старте ОС"]').getAttribute("aria-checked") === "true",
    );
    // the toast's timer hides it
    await page.clock.runFor(2500);
    assert.equal(await page.getByRole("alert").count(), 1);
    await page.clock.runFor(200);
    await page.getByRole("alert").waitFor({ state: "detached" });
    await context.close();
});

test("app picker: asked only in TUN mode while empty; search in any case; select, count and clear", async () => {
    const apps = [
        { name: "Zeta Browser", exec: "zeta.exe", bundle_id: "", path: "/z" },
        { name: "alpha chat", exec: "Alpha.EXE", bundle_id: "", path: "/a" },
        { name: "Mail", exec: "mail.exe", bundle_id: "", path: "/m" },
    ];
    const { page, context, calls } = await open({ storage: withSub(), init: { apps: [] } });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByTestId("screen-settings").waitFor();
    assert.equal((await calls("list_installed_apps")).length, 0);
    await page.getByRole("radio", { name: "TUN (полный VPN)" }).click();
    await page.getByText("Загрузка списка приложений…").waitFor();
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd === "list_installed_apps").length === 1);
    await page.evaluate((a) => window.__qv.on("list_installed_apps", () => a), apps);
    await page.getByRole("button", { name: "Главная" }).click();
    await page.getByRole("button", { name: "Настройки" }).click();
    const rows = page.getByTestId("app-picker").getByRole("checkbox");
    await rows.first().waitFor();
    assert.deepEqual(await rows.allTextContents(), ["Zeta Browser", "alpha chat", "Mail"]);
    await page.getByPlaceholder("Поиск приложения…").fill("ALPHA");
    assert.deepEqual(await rows.allTextContents(), ["alpha chat"]);
    await rows.first().click();
    await page.getByPlaceholder("Поиск приложения…").fill("");
    await page.getByRole("checkbox", { name: "Mail" }).click();
    await stored(page, "tun_apps", '["Alpha.EXE","mail.exe"]');
    await page.getByTestId("app-picker").locator(".count").getByText("2").waitFor();
    await page.getByRole("button", { name: "Сбросить", exact: true }).click();
    await stored(page, "tun_apps", "[]");
    assert.equal(await page.getByRole("button", { name: "Сбросить", exact: true }).count(), 0);
    await page.getByRole("button", { name: "Главная" }).click();
    await page.getByRole("button", { name: "Настройки" }).click();
    await rows.first().waitFor();
    assert.equal((await calls("list_installed_apps")).length, 2); // not asked again once filled
    await context.close();
});

test("update banner: found 3.5 s after the platform answer, installs with progress and restarts", async () => {
    const { page, context, calls, shot } = await open({
        storage: withSub(),
        init: { update: { version: "3.1.0", notes: "Faster <b>connects</b>" } },
        paused: true,
    });
    await page.getByTestId("main").waitFor();
    // The platform answers at once, at the clock's start.
    await page.clock.runFor(3400);
    assert.equal((await calls("plugin:updater")).length, 0);
    await page.clock.runFor(100);
    await page.clock.resume();
    const banner = page.getByTestId("update-banner");
    await banner.getByText("Доступно обновление · 3.1.0").waitFor();
    await banner.getByText("Faster <b>connects</b>").waitFor();
    await shot("banner-1240");
    await page.setViewportSize({ width: 899, height: 820 });
    await shot("banner-899");
    await page.setViewportSize({ width: 1240, height: 820 });
    await page.evaluate(() => {
        const f = window.__qv;
        f.on("plugin:updater|download_and_install", (a) => {
            const send = f.channel(a.onEvent);
            send({ event: "Started", data: { contentLength: 200 } });
            send({ event: "Progress", data: { chunkLength: 50 } });
            return new Promise((r) => (window.__qvFinish = () => (send({ event: "Finished" }), r(null))));
        });
    });
    await banner.getByRole("button", { name: "Обновить" }).click();
    await banner.getByText("25%").waitFor();
    await shot("banner-downloading");
    assert.equal(await banner.getByRole("button", { name: "Обновить" }).count(), 0);
    await page.evaluate(() => window.__qvFinish());
    await page.waitForFunction(() => window.__qv.effects.includes("restart"));
    await banner.getByText("Установка, перезапуск…").waitFor();
    await context.close();
});

test("update banner: empty notes, dismiss, failed install toast, nothing on an unreachable server", async () => {
    const { page, context } = await open({ storage: withSub(), init: { update: { version: "3.2.0", notes: "" } } });
    await page.getByTestId("main").waitFor();
    await page.clock.fastForward(3500);
    const banner = page.getByTestId("update-banner");
    await banner.getByText("Доступно обновление · 3.2.0").waitFor();
    assert.equal(await banner.locator(".update-notes").count(), 0);
    await page.evaluate(() =>
        window.__qv.on("plugin:updater|download_and_install", () => Promise.reject("bad signature")),
    );
    // The toast lives on the page's clock: held still until it has been seen.
    await page.clock.pauseAt(LATER);
    await banner.getByRole("button", { name: "Обновить" }).click();
    await page.getByRole("alert").getByText("Не удалось обновить").waitFor();
    await banner.getByRole("button", { name: "Close" }).click();
    await banner.waitFor({ state: "detached" });
    await page.evaluate(() => window.__qv.on("plugin:updater|check", () => Promise.reject("error sending request")));
    await page.clock.fastForward(21_600_000);
    await page.waitForFunction(() => window.__qv.calls.filter((c) => c.cmd === "plugin:updater|check").length === 2);
    assert.equal(await banner.count(), 0);
    await context.close();
});

test("a provider theme recolours the page, keeps it dark and hides the theme choice; lite mode apart", async () => {
    // A picture the policy would let load: only http(s) logos are taken.
    const png1x1 =
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
    const themed = { ...SUB, theme: "Ocean", logoUrl: png1x1, cabinetUrl: "https://panel.example" };
    const { page, context } = await open({
        storage: { subscriptions: JSON.stringify([themed]), active_sub_id: "s1", theme: "light" },
    });
    await page.getByTestId("main").waitFor();
    const look = () =>
        page.evaluate(() => ({
            light: document.documentElement.classList.contains("light"),
            lite: document.documentElement.classList.contains("lite"),
            themed: document.body.hasAttribute("data-themed"),
            accent: document.documentElement.style.getPropertyValue("--accent"),
        }));
    assert.deepEqual(await look(), { light: false, lite: false, themed: true, accent: "#3b82f6" });
    // a logo address that is not http(s) is not loaded: the brand icon stands in
    assert.equal(await page.getByTestId("sidebar").locator(".brand-img").getAttribute("alt"), "QUORVATIDE");
    // an account panel adds the cabinet to the sidebar and to the tab bar
    await page.getByTestId("sidebar").getByRole("button", { name: "Кабинет" }).waitFor();
    await page.setViewportSize({ width: 899, height: 820 });
    await page.getByTestId("tabbar").getByRole("button", { name: "Кабинет" }).click();
    await page.getByTestId("screen-cabinet").waitFor();
    await page.setViewportSize({ width: 1240, height: 820 });
    await page.getByRole("button", { name: "Настройки" }).click();
    await page.getByTestId("screen-settings").waitFor();
    assert.equal(await page.getByTestId("theme-choice").count(), 0);
    await context.close();
    const lite = await open({ storage: withSub(), query: "?platform=windows&lite" });
    await lite.page.getByTestId("main").waitFor();
    assert.ok(await lite.page.evaluate(() => document.documentElement.classList.contains("lite")));
    await lite.context.close();
});

test("subscriptions: the store's list is taken when local storage has none; rows switch the active one", async () => {
    const { page, context } = await open({
        init: { store: { subscriptions: JSON.stringify([SUB, SUB2]), active_sub_id: "s2" } },
    });
    await page.getByTestId("sidebar").waitFor();
    await page.getByTestId("sidebar").locator(".brand-title").getByText("Backup").waitFor();
    await page
        .getByTestId("sidebar")
        .getByRole("button", { name: /Nebula VPN/ })
        .click();
    await page.getByTestId("sidebar").locator(".brand-title").getByText("Nebula VPN").waitFor();
    await stored(page, "active_sub_id", "s1");
    await page.waitForFunction(() => window.__qv.store.get("active_sub_id") === "s1");
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("subscriptions")).length), 2);
    await page.getByRole("button", { name: "+ Добавить подписку" }).click();
    await page.getByRole("dialog", { name: "Новая подписка" }).waitFor();
    await page.locator(".dialog-backdrop").click({ position: { x: 5, y: 5 } });
    await page.getByRole("dialog").waitFor({ state: "detached" });
    await context.close();
});

test("the page listens to URL-scheme links", async () => {
    const { page, context } = await open({ init: { link: "quorvatide://import/one" } });
    await page.waitForFunction(() => window.__qv.listening("deep-link://new-url") === 1);
    await context.close();
});

test("flags are served from the embedded set; an unknown code is missing", async () => {
    const { page, context } = await open();
    const status = (code) => page.evaluate((c) => fetch(`/flags/${c}.svg`).then((r) => r.status), code);
    assert.equal(await status("de"), 200);
    assert.equal(await status("aa"), 404);
    await context.close();
});

test("the active subscription's routing profile is applied at load, without a toast, and again after a reload", async () => {
    const profile = {
        GlobalProxy: false,
        DomainStrategy: "AsIs",
        DirectSites: ["a.example", "b.example"],
        BlockIp: ["10.0.0.1"],
    };
    const routing = Buffer.from(JSON.stringify(profile)).toString("base64");
    const storage = withSub({ route_direct_sites: "old.example", route_order: "proxy-direct" });
    storage.subscriptions = JSON.stringify([{ ...SUB, routing }, SUB2]);
    const { page, problems, context } = await open({ storage });
    const route = {
        route_global_proxy: "false",
        route_domain_strategy: "AsIs",
        route_order: "block-proxy-direct",
        route_direct_sites: "a.example\nb.example",
        route_direct_ip: "",
        route_proxy_sites: "",
        route_proxy_ip: "",
        route_block_sites: "",
        route_block_ip: "10.0.0.1",
    };
    const routeNow = () =>
        page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, localStorage.getItem(k)])), Object.keys(route));
    await stored(page, "route_direct_sites", "a.example\nb.example");
    await page.getByTestId("sidebar").waitFor();
    assert.deepEqual(await routeNow(), route);
    assert.equal(await page.locator(".toast").count(), 0);

    await page.evaluate(() => localStorage.setItem("route_direct_sites", "changed.example"));
    await page.reload();
    await page.getByTestId("sidebar").waitFor();
    await stored(page, "route_direct_sites", "a.example\nb.example");
    assert.deepEqual(await routeNow(), route);
    assert.equal(await page.locator(".toast").count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
});
