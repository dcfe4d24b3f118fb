// The one Chromium harness the page tests share: the built page (QV_UI_DIST) served on loopback with the
// shell's content security policy, the shared fake native side bundled into one script, and Debian's Chromium.
import { mkdir, readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { coreBundle } from "./core-bundle.mjs";

// Keep in step with the shell's policy (app/src/shell/serve.cpp).
const CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
    "img-src 'self' http: https: data:; media-src 'self' http: https:; font-src 'self' data:; " +
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
// Content types of the built page's files (also served by the page's benchmarks).
export const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".png": "image/png",
};

/** The fake native side (test/fake-bridge.ts) as one script to inject before the page's own. */
export let FAKE;
/** Where the page is served, e.g. `${base}/index.html`. */
export let base;
export let browser;
let server;

export function launch() {
    return chromium.launch({
        executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
        args: ["--no-sandbox", "--disable-gpu"],
    });
}

// Serves the page; `extra(req, res, path)` may answer a request itself by returning true.
export async function start({ extra } = {}) {
    const dist = process.env.QV_UI_DIST;
    if (!dist) throw new Error("QV_UI_DIST is not set");
    server = createServer(async (req, res) => {
        const path = new URL(req.url, "http://127.0.0.1").pathname;
        if (extra?.(req, res, path)) return;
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
    FAKE = await coreBundle(fileURLToPath(new URL("./fake-entry.ts", import.meta.url)));
    browser = await launch();
}

export async function stop() {
    await browser?.close();
    server?.closeAllConnections?.();
    server?.close();
}

// A fresh context and page the way the page tests want them: Russian locale, UTC, a fixed hardware report,
// and `problems` collecting uncaught errors (and with `consoleErrors`, console errors other than 404s).
export async function newPage({ width = 1240, reducedMotion, consoleErrors = false } = {}) {
    const context = await browser.newContext({
        locale: "ru-RU",
        timezoneId: "UTC",
        ...(reducedMotion ? { reducedMotion } : {}),
        viewport: { width, height: 820 },
    });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    if (consoleErrors)
        page.on("console", (m) => {
            if (m.type() === "error" && !m.text().includes("404")) problems.push(m.text());
        });
    await page.addInitScript(() => {
        // Every toast drawn, as "<role>: <text>": a toast lives a few seconds, which on a busy machine can pass
        // between two looks, so tests that only ask whether it was shown read this list (see `toastShown`).
        window.__qvToasts = [];
        const look = () => {
            for (const t of document.querySelectorAll(".toast")) {
                const entry = `${t.getAttribute("role")}: ${t.querySelector(".toast-text")?.textContent ?? ""}`;
                if (t.getClientRects().length && window.__qvToasts.at(-1) !== entry) window.__qvToasts.push(entry);
            }
        };
        new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
    });
    await page.addInitScript(() => {
        for (const [k, v] of [
            ["hardwareConcurrency", 8],
            ["deviceMemory", 8],
        ])
            Object.defineProperty(Navigator.prototype, k, { get: () => v, configurable: true });
    });
    return { context, page, problems };
}

// The account panel behind the fake native side: each `METHOD url` of the table gives its answer, any other
// request fails as an unreachable panel does.
export function scriptPanel(page, routes) {
    return page.addInitScript((r) => {
        window.__qv.on("cabinet_request", (a) => r[`${a.method ?? "GET"} ${a.url}`] ?? Promise.reject("no route"));
    }, routes);
}

// Waits until the page has shown a toast with this role ("alert" for errors, "status" otherwise) whose text
// contains `text`, however briefly it stayed.
export function toastShown(page, role, text) {
    return page.waitForFunction(
        ([r, t]) => window.__qvToasts.some((e) => e.startsWith(`${r}: `) && e.includes(t)),
        [role, text],
        { timeout: 30_000 },
    );
}

// A screenshot into QV_UI_SHOTS, when it is set.
export async function shot(page, name) {
    const dir = process.env.QV_UI_SHOTS;
    if (!dir) return;
    await mkdir(dir, { recursive: true });
    await page.screenshot({ path: join(dir, `${name}.png`) });
}
