// How long the real window goes unanswered while it imports one enormous subscription: one share link
// with a 10 MB name (QV_BENCH_LINE_MB), served by the loopback provider and imported through the welcome
// form. From the import's click until the list's write to the native store has landed, the bench sends the
// page a script through WebDriver every 20 ms: a round trip passes the program's main thread and the web
// process's, so the longest one is the longest the window did not answer. Beside it: the page's longest
// frame gap (requestAnimationFrame), the time to the server's row, and to the store write's landing.
// QV_BENCH_ROUNDS rounds (3), each starting the program once per renderer in turn (QV_BENCH_RENDERERS,
// "auto"; see bench/renderer.mjs). Run through bench/huge_import.sh. The provider serves from a thread of
// its own: sending the 13 MB body held this thread, and so its round trips, up to 190 ms.
import { mkdirSync, statSync } from "node:fs";
import path from "node:path";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";
import { startProvider } from "../tests/e2e/lib/provider.mjs";
import { IMPORT } from "../tests/e2e/lib/page.mjs";
import { Program, PROGRAM, ROOT } from "../tests/e2e/lib/road.mjs";
import { sleep } from "../tests/e2e/lib/wait.mjs";
import { RENDERERS, rendererOf, useRenderer } from "./renderer.mjs";

const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 3);
const NAMES = (process.env.QV_BENCH_RENDERERS ?? "auto").split(",");
const MB = Number(process.env.QV_BENCH_LINE_MB ?? 10);
const PING_MS = 20;
const LIMIT_MS = 120_000;
const OUT = path.join(ROOT, "build/bench-huge-import");

// (in base64, as providers serve a subscription)
const LINE = `vless://0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40@127.0.0.1:9?type=ws#${"x".repeat(MB * 1_000_000)}`;

// The store's copy of the list once it holds the line.
function stored(app) {
  try {
    return statSync(path.join(app.appData, "store", "subscriptions.json")).size > MB * 1_000_000;
  } catch {
    return false;
  }
}

async function round(provider, name) {
  const value = RENDERERS[name];
  const app = new Program(path.join(OUT, name));
  try {
    await app.start(["--automation"], value === undefined ? {} : { WEBKIT_DISABLE_DMABUF_RENDERER: value });
    await app.pageLoaded();
    await app.findText("Добро пожаловать");
    await app.session.execute("window.__frames = []; const f = () => { window.__frames.push(performance.now()); requestAnimationFrame(f); }; requestAnimationFrame(f);");
    const origin = await app.session.execute("return performance.timeOrigin");
    await (await app.textbox(IMPORT.field)).type(provider.subscriptionUrl);
    const start = await app.button(IMPORT.start);
    const clicked = Date.now();
    await start.click();
    const pings = [];
    let rows = null;
    let landed = null;
    while (Date.now() - clicked < LIMIT_MS) {
      const sent = Date.now();
      const n = await app.session.execute("return document.querySelectorAll('button.srow').length");
      pings.push({ at: sent - clicked, took: Date.now() - sent });
      if (n > 0 && rows === null) rows = Date.now() - clicked;
      if (landed === null && stored(app)) landed = Date.now() - clicked;
      // (a second more after the write: what the page and the program do once it has landed)
      if (landed !== null && Date.now() - clicked > landed + 1000) break;
      await sleep(PING_MS);
    }
    const frames = (await app.session.execute("return window.__frames")).map((t) => t + origin - clicked).filter((t) => t >= 0);
    let gap = { took: 0, at: 0 };
    for (let i = 1; i < frames.length; i++) if (frames[i] - frames[i - 1] > gap.took) gap = { took: frames[i] - frames[i - 1], at: frames[i - 1] };
    const worst = pings.reduce((a, b) => (b.took > a.took ? b : a));
    return { renderer: rendererOf(app.pid), rows, landed, worst, gap, over100: pings.filter((p) => p.took > 100).length };
  } finally {
    await app.stop();
  }
}

// The provider's thread: starts it, tells its address, and stops it when told.
async function serve() {
  const provider = await startProvider(workerData);
  const body = Buffer.from(LINE).toString("base64");
  provider.body = () => body;
  parentPort.once("message", () => provider.stop().then(() => parentPort.close()));
  parentPort.postMessage(provider.subscriptionUrl);
}

async function startServing() {
  const worker = new Worker(new URL(import.meta.url), { workerData: path.join(OUT, "provider") });
  const subscriptionUrl = await new Promise((resolve, reject) => worker.once("message", resolve).once("error", reject));
  return { subscriptionUrl, stop: () => new Promise((resolve) => worker.once("exit", resolve).postMessage("stop")) };
}

if (isMainThread) {
  useRenderer("auto");
  mkdirSync(OUT, { recursive: true });
  const provider = await startServing();
  const runs = Object.fromEntries(NAMES.map((n) => [n, []]));
  try {
    for (let i = 1; i <= ROUNDS; i++) {
      for (const name of NAMES) {
        const r = await round(provider, name);
        runs[name].push(r);
        const at = (ms) => (ms === null ? "never" : `${(ms / 1000).toFixed(1)} s`);
        console.log(
          `round ${i} ${name.padEnd(9)} longest unanswered ${r.worst.took} ms (at ${at(r.worst.at)}), longest frame gap ${r.gap.took.toFixed(0)} ms (at ${at(r.gap.at)}), ` +
            `${r.over100} round trips over 100 ms; row at ${at(r.rows)}, store written at ${at(r.landed)}`,
        );
      }
    }
  } finally {
    await provider.stop();
  }

  const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    const m = Math.floor(s.length / 2);
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  const fmt = (v) => `${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;
  console.log(`\n${PROGRAM}\nan import of one ${MB} MB line, ${ROUNDS} rounds (under WebKitWebDriver and Xvfb); median (range)`);
  for (const name of NAMES) {
    const r = runs[name];
    console.log(`${name}: ${[...new Set(r.map((x) => x.renderer))].join(", ")}`);
    console.log(`  longest the window did not answer (WebDriver round trip)  ${fmt(r.map((x) => x.worst.took))}`);
    console.log(`  longest frame gap on the page                            ${fmt(r.map((x) => x.gap.took))}`);
    console.log(`  click to the server's row                                ${fmt(r.map((x) => x.rows ?? LIMIT_MS))}`);
    console.log(`  click to the list in the native store                    ${fmt(r.map((x) => x.landed ?? LIMIT_MS))}`);
  }
} else {
  await serve();
}
