// Runs a script in WebKitGTK (the program's engine): the MiniBrowser that ships with it, driven through
// WebKitWebDriver, under Xvfb when there is no display. `withWebKit(fn)` gives `fn` a function that runs
// an async script body (its `arguments[0]` the argument) and resolves with its JSON result, the engine's
// version, the driver's process id (the browser's processes are its descendants) and a function that sends
// one WebDriver command of the session (`session("POST", "/url", { url })`).
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";

const BROWSER = process.env.QV_WEBKIT_BROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

function freePort() {
    return new Promise((resolve) => {
        const s = createServer().listen(0, "127.0.0.1", () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

async function until(what, fn, ms = 20_000) {
    const end = Date.now() + ms;
    for (;;) {
        try {
            return await fn();
        } catch (e) {
            if (Date.now() > end) throw new Error(`${what}: ${e.message}`);
            await new Promise((r) => setTimeout(r, 100));
        }
    }
}

export function webkitAvailable() {
    return existsSync(BROWSER) && existsSync("/usr/bin/WebKitWebDriver");
}

export async function withWebKit(fn, { url = "about:blank" } = {}) {
    const children = [];
    const env = { ...process.env };
    try {
        if (!env.DISPLAY) {
            const display = `:${90 + Math.floor(Math.random() * 400)}`;
            children.push(
                spawn("Xvfb", [display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"], { stdio: "ignore" }),
            );
            env.DISPLAY = display;
        }
        const port = await freePort();
        const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], { stdio: "ignore", env });
        children.push(driver);
        const base = `http://127.0.0.1:${port}`;
        const call = async (method, path, body) => {
            const r = await fetch(base + path, {
                method,
                headers: body ? { "content-type": "application/json" } : {},
                body: body ? JSON.stringify(body) : undefined,
            });
            const json = await r.json();
            if (!r.ok) throw new Error(`${path}: ${json.value?.message ?? r.status}`);
            return json.value;
        };
        const caps = { alwaysMatch: { "webkitgtk:browserOptions": { binary: BROWSER, args: ["--automation"] } } };
        const session = await until("WebKitWebDriver", () => call("POST", "/session", { capabilities: caps }));
        const sid = session.sessionId;
        try {
            await call("POST", `/session/${sid}/timeouts`, { script: 600_000 });
            await call("POST", `/session/${sid}/url`, { url });
            const run = (body, arg = null) =>
                call("POST", `/session/${sid}/execute/async`, {
                    script: `const done = arguments[arguments.length - 1];
            (async () => { ${body} })().then((v) => done({ ok: v }), (e) => done({ err: String(e && e.stack || e) }));`,
                    args: [arg],
                }).then((v) => {
                    if (v.err) throw new Error(v.err);
                    return v.ok;
                });
            const command = (method, path, body) => call(method, `/session/${sid}${path}`, body);
            return await fn(run, session.capabilities.browserVersion, driver.pid, command);
        } finally {
            await call("DELETE", `/session/${sid}`).catch(() => {});
        }
    } finally {
        for (const c of children.reverse()) c.kill();
    }
}
