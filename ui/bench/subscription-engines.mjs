// The subscription readers in both engines the page meets: WebKitGTK (the program's) and Debian's Chromium.
// The bench entry is built as the page is built (the import reader's worker as its own file) and served on
// loopback, so that an import takes the program's own road: the native answer goes to the worker, which
// reads it and sends the servers and their stored text back in parts. Figures, medians of rounds run
// interleaved in one page (a burst of load elsewhere falls on all of them alike), with the quartiles:
//   floor: the platform's own base64 decoding and line split of the same 10,000-link body
//   parse_subscription_response of that body, on the page's thread
//   parse + import: from the native answer through import_and_activate until the list holds the servers,
//     read in the worker (what the user waits for before the list is drawn; the draw itself is in
//     bench:page)
//   save: the list's saving that follows in a task after the draw (its stored text and the local storage
//     write), and parse + import + save
//   parse + import when the download takes 100 ms, from its answer: the worker starts with the download
//   the same import and save read on the page, as where no worker starts
// Targets: parse + import ≤ 100 ms and ≤ 3× the floor of the same run. The machine's load moves every
// figure; the ratio to the floor moves less. Run: node bench/subscription-engines.mjs (QV_BENCH_ENGINES=
// chromium or webkit for one of them, QV_BENCH_ROUNDS the number of rounds, 15 unless given).
import { createServer } from "node:http";
import { extname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { TYPES } from "../test/e2e/harness.mjs";
import { webkitAvailable, withWebKit } from "./webkit.mjs";

const out = await build({
    configFile: false,
    logLevel: "warn",
    build: {
        write: false,
        minify: false,
        target: "es2022",
        lib: {
            entry: fileURLToPath(new URL("./subscription-entry.ts", import.meta.url)),
            formats: ["iife"],
            name: "QvCore",
            fileName: "core",
        },
    },
});
const files = new Map(
    (Array.isArray(out) ? out[0] : out).output.map((o) => ["/" + o.fileName, o.type === "chunk" ? o.code : o.source]),
);
files.set(
    "/index.html",
    `<!doctype html><meta charset="utf-8"><title>bench</title><script src="/core.iife.js"></script>`,
);
const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const body = files.get(path);
    if (body === undefined) {
        res.writeHead(404);
        return res.end();
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream" });
    res.end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/index.html`;

const engines = (process.env.QV_BENCH_ENGINES ?? "webkit,chromium").split(",");
const rounds = Number(process.env.QV_BENCH_ROUNDS ?? 15);

// Runs in the page with the bundle loaded; resolves with every round's figures.
const MEASURE = `
  const C = window.QvCore;
  const rounds = ${rounds};
  console.warn = console.info = () => {};
  const body = C.big_subscription_body(10000);
  const answer = JSON.stringify({ body, profile_title: "Provider", user_info: "upload=1; download=2; total=3; expire=0" });
  const PlatformWorker = window.Worker;
  // Counts the worker's messages, so that a round read on the page when the worker did not start is caught.
  let heard = 0;
  const CountingWorker = class extends PlatformWorker {
    constructor(...a) {
      super(...a);
      this.addEventListener("message", () => heard++);
    }
  };
  window.Worker = CountingWorker;
  const floor = () => {
    const bin = atob(body);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    new TextDecoder().decode(bytes).split("\\n");
  };
  const parse = () => C.parse_subscription_response({ body });
  // The download answers at once, or after \`wait\` ms; \`answered\` is when it did.
  let answered = 0;
  const importer = (wait = 0) => {
    const store = new C.SubscriptionStore();
    const actions = new C.SubscriptionActions({
      invoke: () =>
        new Promise((resolve) => {
          const give = () => {
            answered = performance.now();
            resolve(answer);
          };
          if (wait > 0) setTimeout(give, wait);
          else give();
        }),
      host: store,
      toast: { show() {}, close() {} },
      sendHwid: () => true,
      customUa: () => "",
    });
    return { store, actions };
  };
  // The save as the page runs it for a changed list: stored text, local storage, the store's write timed.
  const save = (store) => {
    const p = new C.SubscriptionPersistence(() => Promise.resolve(null), localStorage, [{ id: "x", url: "x", addedAt: 0, nodes: [] }]);
    p.persist(store.list(), store.activeId(), { language: "ru", theme: "dark", sendHwid: true });
    p.dispose();
  };
  const runs = { floor: [], parse: [], imported: [], saved: [], total: [], afterDownload: [], pageImported: [], pageSaved: [] };
  const time = async (k, fn) => {
    const t0 = performance.now();
    const v = await fn();
    const ms = performance.now() - t0;
    runs[k].push(ms);
    return [v, ms];
  };
  for (let r = 0; r < rounds; r++) {
    await time("floor", floor);
    await time("parse", parse);
    const w = importer();
    const before = heard;
    const [, a] = await time("imported", () => w.actions.import_and_activate("https://provider.example/sub/abc"));
    if (heard === before) throw new Error("the import did not read in the worker");
    if (w.store.list()[0].nodes.length !== 10000) throw new Error("import lost servers");
    const [, b] = await time("saved", () => save(w.store));
    runs.total.push(a + b);
    localStorage.clear();
    const d = importer(100);
    await d.actions.import_and_activate("https://provider.example/sub/abc");
    runs.afterDownload.push(performance.now() - answered);
    if (d.store.list()[0].nodes.length !== 10000) throw new Error("import lost servers");
    const p = importer();
    delete window.Worker;
    try {
      await time("pageImported", () => p.actions.import_and_activate("https://provider.example/sub/abc"));
    } finally {
      window.Worker = CountingWorker;
    }
    if (p.store.list()[0].nodes.length !== 10000) throw new Error("import lost servers");
    await time("pageSaved", () => save(p.store));
    localStorage.clear();
    await new Promise((r) => setTimeout(r, 0));
  }
  return runs;
`;

const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];

function print(engine, runs) {
    const floor = quantile(runs.floor, 0.5);
    const fmt = (xs) =>
        `${quantile(xs, 0.5).toFixed(1).padStart(6)} ms (${quantile(xs, 0.25).toFixed(1)}–${quantile(xs, 0.75).toFixed(1)})`;
    const row = (name, xs, target) => {
        const m = quantile(xs, 0.5);
        const ratio = m / floor;
        const ok = target ? (m <= target && ratio <= 3 ? "ok" : "OVER") : "";
        console.log(
            `  ${name.padEnd(50)} ${fmt(xs).padEnd(26)} ${ratio.toFixed(1).padStart(5)}x floor  ${target ? `target ≤ ${target} ms, ≤ 3x  ${ok}` : ""}`,
        );
    };
    console.log(`${engine}: medians of ${runs.floor.length} rounds (quartiles)`);
    console.log(`  ${"floor: base64 decoding and line split".padEnd(50)} ${fmt(runs.floor)}`);
    row("parse_subscription_response, 10,000 links", runs.parse);
    row("parse + import in the worker, to the list", runs.imported, 100);
    row("  save after the draw (stored text, local storage)", runs.saved);
    row("  parse + import + save", runs.total);
    row("  parse + import after a 100 ms download", runs.afterDownload);
    row("parse + import on the page (no worker)", runs.pageImported);
    row("  save after the draw", runs.pageSaved);
}

try {
    if (engines.includes("webkit")) {
        if (!webkitAvailable()) console.log("WebKitGTK: MiniBrowser or WebKitWebDriver missing, skipped");
        else await withWebKit(async (run, version) => print(`WebKitGTK ${version}`, await run(MEASURE)), { url });
    }
    if (engines.includes("chromium")) {
        const browser = await chromium.launch({
            executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
            args: ["--no-sandbox", "--disable-gpu"],
        });
        try {
            const page = await browser.newPage();
            await page.goto(url);
            print(`Chromium ${browser.version()}`, await page.evaluate(`(async () => { ${MEASURE} })()`));
        } finally {
            await browser.close();
        }
    }
} finally {
    server.close();
}
