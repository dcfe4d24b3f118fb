// Routing profiles and the sing-box builders in Debian's Chromium, where the browser's own URL, atob and
// TextDecoder decide. Run by scripts/test-ui.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

async function bundle(entry) {
  const { build } = await import("vite");
  const out = await build({
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL(entry, import.meta.url)), formats: ["iife"], name: "qvRows" },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

let browser;

before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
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
  assert.deepEqual(rows.filter(([, golden, got]) => got !== golden), []);
  await context.close();
});
