// Routing profiles and the sing-box builders in Debian's Chromium, where the browser's own URL, atob and
// TextDecoder decide. Run by scripts/test-ui.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { coreBundle } from "./core-bundle.mjs";
import { launch } from "./harness.mjs";

const bundle = (entry) => coreBundle(fileURLToPath(new URL(entry, import.meta.url)));

let browser;

before(async () => {
    browser = await launch();
});

after(async () => {
    await browser?.close();
});

test("Hysteria2 link rows give the same outbounds in Chromium", async () => {
    const code = await bundle("./singbox-entry.ts");
    const context = await browser.newContext({ locale: "ru-RU", timezoneId: "Europe/Moscow" });
    const page = await context.newPage();
    await page.goto("about:blank");
    await page.addScriptTag({ content: code });
    const rows = await page.evaluate(() => window.__qvHysteria2Rows);
    assert.ok(rows.length > 30);
    assert.deepEqual(
        rows.filter(([, golden, got]) => got !== golden),
        [],
    );
    await context.close();
});

test("routing profile rows read the same in Chromium", async () => {
    const code = await bundle("./routing-entry.ts");
    const context = await browser.newContext({ locale: "ru-RU", timezoneId: "Europe/Moscow" });
    const page = await context.newPage();
    await page.goto("about:blank");
    await page.addScriptTag({ content: code });
    const rows = await page.evaluate(() => window.__qvRoutingRows);
    assert.ok(rows.length > 15);
    assert.deepEqual(
        rows.filter(([, ok]) => !ok),
        [],
    );
    await context.close();
});
