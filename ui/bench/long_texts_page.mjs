// First draws of the screens that show a provider's texts when each of those texts is one word of 200,000
// characters (no space to break at), in the built page in Debian's Chromium and in WebKitGTK (its MiniBrowser,
// the program's engine), on the shared fake native side. Each figure is the median time from the click that
// shows the screen (or dialog, or toast) until its provider text is in the document and its style and layout
// are done (forced), the same measure as bench:page's first draw. Target ≤ 100 ms each; beside it the ratio to
// the same figure with texts of 24 characters, measured just before (a loaded machine moves both).
//   account, tariff name   the account screen with one tariff whose name is the long word
//   account, every text    tariff name, description, duration, device limit and option, the user's name, and
//                          15 payment rows with long titles and statuses (until the rows are drawn)
//   purchase message       the toast of a refused purchase whose message is the long word
//   connection screen      the card's title and notice and the story strip's title
//   story viewer           the viewer of a story with a long title
//   subscriptions screen   three chips and the summary with long titles
//   announcement           the dialog of a long announcement (on a switch from another one)
//   rename dialog          the dialog with the long title in its field
// Run: cd ui && node bench/long_texts_page.mjs. QV_BENCH_ENGINES=chromium or webkit for one engine,
// QV_BENCH_RUNS the runs a figure (5), QV_BENCH_LEN the long texts' length, QV_BENCH_WIDTHS the window widths
// (1240,899), QV_BENCH_ONLY a pattern of the figures' names; QV_UI_DIST a page built beforehand (to compare
// with an earlier build), else the page is built from these sources.
import { readFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { base, browser, FAKE, start, stop } from "../test/e2e/harness.mjs";
import { webkitAvailable, withWebKit } from "./webkit.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const LEN = Number(process.env.QV_BENCH_LEN ?? 200_000);
// The baseline: the same scene with texts of a usual length, measured in the same run.
const SHORT = 24;
const RUNS = Number(process.env.QV_BENCH_RUNS ?? 5);
const WIDTHS = (process.env.QV_BENCH_WIDTHS ?? "1240,899").split(",").map(Number);
const ENGINES = (process.env.QV_BENCH_ENGINES ?? "chromium,webkit").split(",");
const ONLY = process.env.QV_BENCH_ONLY ? new RegExp(process.env.QV_BENCH_ONLY) : null;

if (!process.env.QV_UI_DIST) {
  const dist = resolve(here, "../../build/ui-bench-dist");
  await build({ root: resolve(here, ".."), logLevel: "warn", build: { outDir: dist, emptyOutDir: true } });
  process.env.QV_UI_DIST = dist;
}

// Runs before the page's own script: the scene's stored list and fake answers, then the fake native side,
// then the panel's answers and the helpers the measurements use. The long texts are made here, in the page.
const SEED = `(() => {
  const scene = new URLSearchParams(location.search).get("scene");
  const L = Number(new URLSearchParams(location.search).get("len"));
  const long = (c) => c.repeat(L);
  const origin = location.origin;
  const sub = (id, extra) => ({ id, url: "https://provider.test/sub/" + id, addedAt: 1, nodes: [
    { id: "0", name: "Frankfurt", address: "10.0.0.1", port: 443, type: "vless", transport: "Reality", rawLink: "" },
  ], ...extra });
  const panelSub = sub("s1", { profileTitle: "Panel", cabinetUrl: "panel.test" });
  const tariffs = {
    "account-name": [{ id: "t1", name: long("x"), price: 100, durationDays: 30 }, { id: "t2", name: "Mini", price: 60 }],
    "account-all": [{
      id: "t1", name: long("x"), description: long("d"), durationDays: long("7"), deviceLimit: long("3"), price: 1,
      priceOptions: [{ id: "o1", price: 100, durationDays: 30 }, { id: "o2", price: 250, durationDays: long("9") }],
    }, { id: "t2", name: "Mini", price: 60 }],
    "toast": [{ id: "t1", name: "Mini", price: 60 }],
  }[scene];
  const payments = scene === "account-all"
    ? Array.from({ length: 15 }, (_, i) => ({ id: i, description: long(String(i % 10)), status: long("s"), amount: 1 }))
    : [];
  const story = (t) => ({ preview: origin + "/media/p.png", title: long(t), frames: [origin + "/media/f.png"] });
  const subs = tariffs ? [panelSub] : {
    "dashboard": [sub("s1", { profileTitle: long("t"), announce: long("n"), stories: [story("a"), story("b")],
      traffic: { used: 1, total: 2, expire: 0, leftDays: 3, usagePercent: 50, label: "" } })],
    "story": [sub("s1", { profileTitle: "Stories", stories: [story("a"), story("b")] })],
    "subs": [sub("s1", { profileTitle: long("a") }), sub("s2", { customTitle: long("b") }), sub("s3", { profileTitle: long("c") })],
    "announcement": [sub("s1", { profileTitle: "A", announcement: long("a") }), sub("s2", { profileTitle: "B", announcement: long("b") })],
    "rename": [sub("s1", { profileTitle: long("r") })],
  }[scene];
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem("subscriptions", JSON.stringify(subs));
  localStorage.setItem("active_sub_id", "s1");
  window.__qvBenchAfterFake = () => {
    const j = (status, v) => ({ status, body: JSON.stringify(v) });
    const client = { balance: 1500, preferredCurrency: "RUB", autoRenewEnabled: false,
      telegramUsername: scene === "account-all" ? long("u") : "user" };
    const panel = {
      "POST https://panel.test/api/client/auth/by-subscription": j(200, { token: "tok", client }),
      "GET https://panel.test/api/client/auth/me": j(200, client),
      "GET https://panel.test/api/public/tariffs": j(200, { tariffs }),
      "GET https://panel.test/api/public/config": j(200, { config: {} }),
      "GET https://panel.test/api/client/payments": j(200, payments),
      "POST https://panel.test/api/client/payments/balance": j(400, { message: long("m") }),
    };
    window.__qv.on("cabinet_request", (a) => panel[(a.method ?? "GET") + " " + a.url] ?? Promise.reject("no route"));
  };
  const q = (sel) => document.querySelector(sel);
  const wait = (sel) => new Promise((resolve, reject) => {
    if (q(sel)) return resolve(q(sel));
    const timer = setTimeout(() => { obs.disconnect(); reject(new Error("no " + sel)); }, 900000);
    const obs = new MutationObserver(() => {
      if (!q(sel)) return;
      obs.disconnect();
      clearTimeout(timer);
      resolve(q(sel));
    });
    obs.observe(document, { childList: true, subtree: true, characterData: true });
  });
  const gone = (sel) => new Promise((resolve) => {
    if (!q(sel)) return resolve();
    const obs = new MutationObserver(() => { if (!q(sel)) { obs.disconnect(); resolve(); } });
    obs.observe(document, { childList: true, subtree: true });
  });
  const navs = () => [...document.querySelectorAll(".nav-item, .tabbar .tab")];
  const nav = (i) => (i < 0 ? navs().at(i) : navs()[i]).click();
  // A task between runs, so that nothing of the last one is still to be done when the next one starts.
  const macro = () => new Promise((r) => setTimeout(r, 50));
  // The time from the click until the selector's element is in the document, its style and layout done.
  const time = async (click, sel) => {
    await macro();
    const t0 = performance.now();
    click();
    await wait(sel);
    document.body.offsetHeight;
    return performance.now() - t0;
  };
  window.__bench = { q, wait, gone, nav, time, navs };
})();`;

const AFTER_FAKE = `window.__qvBenchAfterFake?.();`;

// Each figure: the scene seeded, what is done before each run, and the run itself (in-page script bodies
// with \`__bench\` as \`B\`).
const PANEL_READY = `await B.wait("[data-testid=sub-card]");
  while (B.navs().length < 4) await new Promise((r) => setTimeout(r, 20));`;
const TO_SETTINGS = `B.nav(-1); await B.wait("[data-testid=screen-settings]");`;
const FIGURES = [
  {
    name: "account, tariff name",
    scene: "account-name",
    ready: PANEL_READY,
    before: TO_SETTINGS,
    run: `return B.time(() => B.nav(2), "[data-testid=tariff-card]");`,
  },
  {
    name: "account, every text",
    scene: "account-all",
    ready: PANEL_READY,
    before: TO_SETTINGS,
    run: `return B.time(() => B.nav(2), "[data-testid=history-row]");`,
  },
  {
    name: "purchase message",
    scene: "toast",
    ready: `${PANEL_READY} B.nav(2); await B.wait("[data-testid=tariff-card]");`,
    before: `B.q(".toast-close")?.click(); await B.gone(".toast"); await B.wait(".tariff-buy:not([disabled])");`,
    run: `return B.time(() => B.q(".tariff-buy").click(), ".toast-text");`,
  },
  {
    name: "connection screen",
    scene: "dashboard",
    ready: `await B.wait("[data-testid=sub-card]");`,
    before: TO_SETTINGS,
    run: `return B.time(() => B.nav(0), "[data-testid=story-chip]");`,
  },
  {
    name: "story viewer",
    scene: "story",
    ready: `await B.wait("[data-testid=story-chip]");`,
    before: `B.q("[data-testid=story-close]")?.click(); await B.gone("[data-testid=story-viewer]");`,
    run: `return B.time(() => B.q("[data-testid=story-chip]").click(), "[data-testid=story-viewer]");`,
  },
  {
    name: "subscriptions screen",
    scene: "subs",
    ready: `await B.wait("[data-testid=sub-card]");`,
    before: TO_SETTINGS,
    run: `return B.time(() => B.nav(1), "[data-testid=subs-summary]");`,
  },
  {
    name: "announcement",
    scene: "announcement",
    // Switched by the side bar's row, which only the wide layout has.
    wide: true,
    ready: `await B.wait("[data-testid=announcement-text]");`,
    before: `B.q("[data-testid=announcement-ok]")?.click(); await B.gone("[data-testid=announcement]");`,
    run: `return B.time(() => B.q(".sub-row:not(.active)").click(), "[data-testid=announcement-text]");`,
  },
  {
    name: "rename dialog",
    scene: "rename",
    ready: `await B.wait("[data-testid=sub-card]"); B.nav(1); await B.wait("[data-testid=subs-rename]");`,
    before: `B.q(".dialog-close")?.click(); await B.gone("[data-testid=rename-field]");`,
    run: `return B.time(() => B.q("[data-testid=subs-rename]").click(), "[data-testid=rename-field]");`,
  },
];

// The page tests' server (with the shell's policy), the page's index loading the scripts above first.
const INDEX = String(await readFile(join(process.env.QV_UI_DIST, "index.html"))).replace(
  "<script",
  '<script src="/__seed.js"></script><script src="/__fake.js"></script><script src="/__after.js"></script><script',
);
await start({
  extra: (req, res, path) => {
    const scripts = { "/__seed.js": SEED, "/__fake.js": FAKE, "/__after.js": AFTER_FAKE };
    const body = path === "/index.html" ? INDEX : scripts[path];
    if (body === undefined) return false;
    res.writeHead(200, { "Content-Type": path === "/index.html" ? "text/html; charset=utf-8" : "text/javascript" });
    res.end(body);
    return true;
  },
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const body = (s) => `const B = window.__bench; ${s}`;

// `go(url)` loads the page; `run(script)` runs an async script body in it and gives its result.
async function measure(engine, go, run) {
  for (const f of FIGURES)
    for (const width of WIDTHS) {
      const name = `${f.name}, ${width} px`;
      if ((ONLY && !ONLY.test(name)) || (f.wide && width < 900)) continue;
      const times = async (len) => {
        await go(`${base}/index.html?platform=windows&scene=${f.scene}&len=${len}`, width);
        await run(body(`while (!window.__bench) await new Promise((r) => setTimeout(r, 20)); ${f.ready}`));
        const out = [];
        for (let i = 0; i < RUNS; i++) {
          await run(body(f.before));
          out.push(await run(body(f.run)));
        }
        return out;
      };
      const short = median(await times(SHORT));
      const all = await times(LEN);
      const m = median(all);
      console.log(
        `${engine.padEnd(9)} ${name.padEnd(36)} median ${m.toFixed(1).padStart(9)} ms  ${m <= 100 ? "ok  " : "OVER"}  ` +
          `×${(m / short).toFixed(1)} of ${short.toFixed(1)} ms with ${SHORT}-character texts  ` +
          `(${all.map((t) => t.toFixed(0)).join(", ")})`,
      );
    }
}

if (ENGINES.includes("chromium")) {
  let context;
  let page;
  await measure(
    "chromium",
    async (url, width) => {
      await context?.close();
      context = await browser.newContext({ locale: "ru-RU", timezoneId: "UTC", viewport: { width, height: 820 } });
      page = await context.newPage();
      await page.goto(url);
    },
    (script) => page.evaluate(`(async () => { ${script} })()`),
  );
  await context?.close();
}

if (ENGINES.includes("webkit")) {
  if (!webkitAvailable()) console.log("webkit    not installed (MiniBrowser and WebKitWebDriver); skipped");
  else
    await withWebKit(async (run, version, _pid, session) => {
      console.log(`webkit    WebKitGTK ${version}`);
      await measure(
        "webkit",
        async (url, width) => {
          await session("POST", "/window/rect", { width, height: 820 });
          await session("POST", "/url", { url });
        },
        (script) => run(script),
      );
    });
}
await stop();
