// What the page keeps in memory in WebKitGTK (the program's engine), in a bare window (the engine's own
// MiniBrowser, no native side but the shared fake bridge), process tree PSS after the page has settled:
//   the welcome page (no list)
//   the same built page after importing a 10,000-server subscription through its form
//   the same list read from local storage at start (as after a restart)
// The import should keep no more than the restart. Run: node bench/page_memory.mjs (QV_BENCH_N servers).
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { TYPES } from "../test/e2e/harness.mjs";
import { withWebKit } from "./webkit.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const { build } = await import("vite");
const dist = resolve(here, "../../build/ui-bench-memory-dist");
await build({ root: resolve(here, ".."), logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
const fakeOut = await build({
    configFile: false,
    logLevel: "warn",
    build: {
        write: false,
        minify: false,
        lib: { entry: resolve(here, "../test/e2e/fake-entry.ts"), formats: ["iife"], name: "qvFake" },
    },
});
const FAKE = (Array.isArray(fakeOut) ? fakeOut[0] : fakeOut).output[0].code;
const N = Number(process.env.QV_BENCH_N ?? 10_000);

const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    // A blank page of the same origin, where local storage is filled before the page itself starts.
    if (path === "/seed.html") {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        return res.end("<!doctype html><title>seed</title>");
    }
    try {
        const body = readFileSync(join(dist, normalize(path === "/" ? "/index.html" : path)));
        res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream" });
        res.end(body);
    } catch {
        res.writeHead(404);
        res.end();
    }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;
const page = `${origin}/index.html?platform=windows`;

// PSS of the process tree under `root` (the WebDriver's: the MiniBrowser and its WebKit processes, the
// driver itself left out), in MiB.
function treePss(root) {
    const parent = new Map();
    for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
        try {
            parent.set(
                Number(pid),
                Number(
                    readFileSync(`/proc/${pid}/stat`, "utf8")
                        .replace(/^.*\) /, "")
                        .split(" ")[1],
                ),
            );
        } catch {
            // gone meanwhile
        }
    }
    const under = (pid) => {
        for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) if (p === root) return true;
        return false;
    };
    let kib = 0;
    for (const pid of parent.keys()) {
        if (!under(pid)) continue;
        try {
            const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
            if (m) kib += Number(m[1]);
        } catch {
            // gone meanwhile
        }
    }
    return kib / 1024;
}

const ANSWER = `(n) => {
  const lines = [];
  for (let i = 0; i < n; i++) {
    const host = "node" + i + ".provider.example";
    if (i % 3 === 0) lines.push("vless://0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40@" + host + ":443?type=ws&security=tls&sni=" + host + "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20" + i);
    else if (i % 3 === 1) lines.push("trojan://secret" + i + "@" + host + ":8443?type=grpc&serviceName=g#Amsterdam%20" + i);
    else lines.push("ss://YWVzLTI1Ni1nY206cGFzcw@" + host + ":8388#Moscow%20" + i);
  }
  return JSON.stringify({ body: lines.join("\\n"), profile_title: "Bench" });
}`;

// How long the page is left to settle (its collector and the allocator giving pages back) before reading.
const settle = `await new Promise((r) => setTimeout(r, ${Number(process.env.QV_BENCH_SETTLE_MS ?? 3000)}));`;
async function measure(name, steps, url = page) {
    const mib = await withWebKit(
        async (run, _version, driver) => {
            await steps(run);
            await run(settle);
            return treePss(driver);
        },
        { url },
    );
    console.log(`${name.padEnd(52)} ${mib.toFixed(0).padStart(6)} MiB`);
    return mib;
}

// QV_BENCH_NO_WORKER=1: the page reads the download itself, as it did before the worker.
const install = `(0, eval)(arguments[0]);${process.env.QV_BENCH_NO_WORKER ? " delete window.Worker;" : ""}
  window.__qv.on("fetch_subscription_native", () => window.__answer);
  for (const cmd of ["tcp_ping", "quic_ping"]) window.__qv.on(cmd, () => Promise.reject("refused"));`;
const waitFor = (
    sel,
) => `for (let i = 0; i < 6000 && !document.querySelector(${JSON.stringify(sel)}); i++) await new Promise((r) => setTimeout(r, 10));
  if (!document.querySelector(${JSON.stringify(sel)})) throw new Error(${JSON.stringify("no " + sel)});`;

try {
    console.log(`page memory in WebKitGTK, process tree PSS, ${N} servers`);
    const welcome = await measure("welcome page, no list", async (run) => {
        await run(waitFor('[data-testid="import-field"]'));
    });
    let stored = "";
    const imported = await measure(`after importing ${N} servers through the form`, async (run) => {
        await run(waitFor('[data-testid="import-field"]'));
        await run(install, FAKE);
        await run(`window.__answer = (${ANSWER})(${N});`);
        await run(`const f = document.querySelector('[data-testid="import-field"]');
      f.value = "https://provider.example/sub/abc"; f.dispatchEvent(new Event("input", { bubbles: true }));
      document.querySelector('[data-testid="import-go"]').click();
      ${waitFor('[data-testid="sidebar"]')}
      window.__answer = null;`);
        await run(settle);
        stored = await run(`return localStorage.getItem("subscriptions");`);
    });
    const restarted = await measure(
        `the same list read from local storage at start`,
        async (run) => {
            await run(
                `localStorage.setItem("subscriptions", arguments[0]); localStorage.setItem("active_sub_id", JSON.parse(arguments[0])[0].id); location.href = ${JSON.stringify(page)};`,
                stored,
            );
            await new Promise((r) => setTimeout(r, 1000));
            await run(waitFor('[data-testid="sidebar"]'));
            await run(install, FAKE);
        },
        `${origin}/seed.html`,
    );
    console.log(
        `import / restart: ${(imported / restarted).toFixed(2)}x (target ≤ 1.0x); import / welcome: ${(imported / welcome).toFixed(2)}x`,
    );
} finally {
    server.close();
}
