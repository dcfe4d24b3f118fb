// The link and subscription readers inside Chromium: the shared link fixture and the readings that rest on
// the browser's URL, atob, TextDecoder and Russian date formatting.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, test } from "node:test";
import { coreBundle } from "./core-bundle.mjs";
import { launch } from "./harness.mjs";

let browser;
let context;
let page;

before(async () => {
    const code = await coreBundle();
    browser = await launch();
    context = await browser.newContext({ locale: "ru-RU", timezoneId: "UTC" });
    page = await context.newPage();
    await page.setContent("<!doctype html><title>core</title>");
    await page.addScriptTag({ content: code });
});

after(async () => {
    await context?.close();
    await browser?.close();
});

test("the shared link fixture reads in Chromium as in Node", async () => {
    const rows = JSON.parse(
        await readFile(new URL("../../../tests/fixtures/share_links.json", import.meta.url), "utf8"),
    );
    const mismatches = await page.evaluate((r) => window.QvCore.fixture_mismatches(r), rows);
    assert.deepEqual(mismatches, []);
});

test("the direct reading of a link's parts agrees with Chromium's URL parser", async () => {
    assert.deepEqual(await page.evaluate(() => window.QvCore.link_parts_mismatches(30000)), []);
});

test("strict base64 takes exactly the canonical encodings in Chromium, whose own base64 reader it uses", async () => {
    assert.deepEqual(await page.evaluate(() => window.QvCore.strict_base64_mismatches(6000)), []);
});

test("forgiving base64 reads as atob in Chromium, whose own base64 reader it uses", async () => {
    assert.deepEqual(await page.evaluate(() => window.QvCore.forgiving_base64_mismatches(6000)), []);
});

test("base64 readers, percent-decoding and the traffic label", async () => {
    const got = await page.evaluate(() => {
        const C = window.QvCore;
        const text = "\uFEFFvless://u@a.test:443#A\n#profile-title: Про\n";
        const bytes = new TextEncoder().encode(text);
        let bin = "";
        for (const b of bytes) bin += String.fromCharCode(b);
        const body = btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
        const parsed = C.parse_subscription_response({ body: body.slice(0, 25) + "\n" + body.slice(25) });
        return {
            decoded: [
                C.decode_base64_text("0J_RgNC40LLQtdGC"),
                C.decode_base64_text("/w=="),
                C.decode_base64_text("no base64!"),
            ],
            title: parsed.profileTitle,
            nodes: parsed.nodes.map((n) => n.name),
            label: C.parse_user_info("upload=1024;total=2048;expire=1772323200").label,
            name: C.share_link_to_node("vless://u@h.test#%D0%AF%20%ZZ%E2%82", "0").name,
            hy: C.hysteria2_outbound_to_link(
                { settings: { address: "::1" }, streamSettings: { hysteriaSettings: { auth: "a b" } } },
                "Имя",
            ),
        };
    });
    assert.deepEqual(got, {
        decoded: ["Привет", "\u00ff", "no base64!"],
        title: "Про",
        nodes: ["A"],
        label: "Трафик: 1.0 КБ / 2.0 КБ | До 1 мар.",
        name: "Я %ZZ\uFFFD",
        hy: "hysteria2://a%20b@[::1]:443#%D0%98%D0%BC%D1%8F",
    });
});
