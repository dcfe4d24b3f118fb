// The page end to end in Debian's Chromium, with a mocked native side, served the way the shell serves it
// (same content security policy). Run by scripts/test-ui: QV_UI_DIST names the page's build output.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const dist = process.env.QV_UI_DIST;
if (!dist) throw new Error("QV_UI_DIST is not set");

// Keep in step with the shell's policy (app/src/shell/serve.cpp).
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' http: https: data:; media-src 'self' http: https:; font-src 'self' data:; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The shared fake native side (test/fake-bridge.ts), bundled into one script injected before the page's.
async function buildFake() {
  const { build } = await import("vite");
  const out = await build({
    configFile: false,
    logLevel: "warn",
    build: {
      write: false,
      minify: false,
      lib: { entry: fileURLToPath(new URL("./fake-entry.ts", import.meta.url)), formats: ["iife"], name: "qvFake" },
    },
  });
  return (Array.isArray(out) ? out[0] : out).output[0].code;
}

let FAKE;
let server;
let base;
let browser;

before(async () => {
  server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const rel = normalize(path === "/" ? "/index.html" : path);
    try {
      const body = await readFile(join(dist, rel));
      res.writeHead(200, {
        "Content-Type": TYPES[extname(rel)] ?? "application/octet-stream",
        "Content-Security-Policy": CSP,
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  FAKE = await buildFake();
  browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function open({ link } = {}) {
  const context = await browser.newContext({ locale: "ru-RU", timezoneId: "Europe/Moscow" });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => {
    // The unknown flag's image (and the favicon) are expected to fail to load.
    if (m.type() === "error" && !m.text().includes("404")) problems.push(m.text());
  });
  await page.addInitScript((init) => (window.__qvFakeInit = init), { link: link ?? null });
  await page.addInitScript(FAKE);
  await page.addInitScript(() =>
    document.addEventListener("securitypolicyviolation", (e) => console.error("csp: " + e.violatedDirective)),
  );
  await page.goto(`${base}/index.html?platform=windows`);
  return { page, problems, context };
}

test("first screen shows what the native side answers", async () => {
  const { page, problems, context } = await open();
  await page.getByTestId("platform").getByText("windows").waitFor();
  await page.getByTestId("version").getByText("3.0.5").waitFor();
  assert.equal(await page.title(), "QUORVATIDE");
  const cmds = (await page.evaluate(() => window.__qv.calls.map((c) => c.cmd))).sort();
  assert.deepEqual(cmds, [
    "get_platform",
    "plugin:app|version",
    "plugin:deep-link|get_current",
    "plugin:event|listen",
    "plugin:event|listen",
  ]);
  assert.deepEqual(problems, []);
  await context.close();
});

test("tray toggle events reach the page", async () => {
  const { page, context } = await open();
  await page.waitForFunction(() => window.__qv.listening("tray://toggle") === 1);
  await page.evaluate(() => {
    window.__qv.emit("tray://toggle", null);
    window.__qv.emit("tray://toggle", null);
    window.__qv.emit("xray://exited", null);
  });
  await page.getByTestId("toggles").getByText("2").waitFor();
  await context.close();
});

test("deep link at start and as an event", async () => {
  const { page, context } = await open({ link: "quorvatide://import/one" });
  await page.getByTestId("deep-link").getByText("quorvatide://import/one").waitFor();
  await page.waitForFunction(() => window.__qv.listening("deep-link://new-url") === 1);
  await page.evaluate(() => window.__qv.emit("deep-link://new-url", ["quorvatide://import/two"]));
  await page.getByTestId("deep-link").getByText("quorvatide://import/two").waitFor();
  await context.close();
});

test("flags load from the embedded set and fall back to a badge", async () => {
  const { page, context } = await open();
  const de = page.locator('img.flag[alt="DE"]');
  await de.waitFor();
  await page.waitForFunction(() => document.querySelector('img.flag[alt="DE"]')?.naturalWidth > 0);
  await page.locator(".flag-badge", { hasText: "AA" }).waitFor();
  await context.close();
});

test("title bar buttons call the window commands (loaded on demand, under the policy)", async () => {
  const { page, problems, context } = await open();
  await page.getByTestId("version").getByText("3.0.5").waitFor();
  await page.getByRole("button", { name: "minimize" }).click();
  await page.getByRole("button", { name: "maximize" }).click();
  await page.getByRole("button", { name: "close" }).click();
  await page.waitForFunction(() => window.__qv.calls.some((c) => c.cmd === "plugin:window|close"));
  const cmds = await page.evaluate(() => window.__qv.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:window")));
  assert.deepEqual(cmds, ["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
  assert.deepEqual(problems, []);
  await context.close();
});
