// The server list with ten thousand servers, measured in the built page in Debian's Chromium (fake native
// side, as the page tests use it). Reports the median of several runs against the targets:
//   first draw of the connection screen with 10,000 rows  ≤ 100 ms
//   one scroll frame                                       ≤ 16 ms
//   one search keystroke                                   ≤ 50 ms
//   recording one latency batch while sorted by latency    ≤ 16 ms
//   a latency run over every server with every probe failing at once: the web process's CPU time (the
//   renderer's, from Chromium's process list) and the main thread's task time, in all and per batch of 4;
//   beside them the native probes' own time a batch (3–7 ms when every probe fails), the target being the
//   page's within twice that
//   importing a downloaded subscription of 10,000 and 200,000 links and of one link with a 10 MB name: the
//   time from the click to the list, and the longest stall of the page's main thread meanwhile and in the
//   second after (the longest gap between drawn frames, and the longest task Chromium reports), read in
//   the import reader's worker and, for comparison, on the page (no worker)  stall ≤ 100 ms; beside it the
//   longest task of the list's write to the native store 2.5 s later (the fake does on the page what the
//   shell's script does: makes the message's JSON text, or splices the arguments' text the page made in a
//   worker into it, whole or a part at a time, and posts it, here to a worker that drops it, as the web view
//   copies it out to the program; without workers the page writes as it did before it had one), and the
//   same import of 30 links (rows enough to fill the view), whose stall is the first draw of the connection
//   screen alone; the download's answer comes as the shell gives it, as JSON text
//   a burst of 300 quorvatide:// links to 8 addresses, in one event and in one event each: the downloads and
//   the longest stall until every import has ended, beside one link's import alone
// Baseline: the same first draw with an empty search result, measured in the same run.
// Run: cd ui && npm run bench:page (QV_BENCH_N changes the number of servers). QV_BENCH_IMPORTS=10000,200000,line
// runs only those imports (in the worker), "links" the bursts of quorvatide:// links; QV_BENCH_ROUNDS=N runs them N times, in turn, and ends with each one's
// median and range (a busy or throttled machine moves single figures a long way); QV_BENCH_PROFILE=1 prints, for
// each, what the main thread's longest task held: the trace's events in it and the functions the CPU profile
// sampled there.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { TYPES } from "../test/e2e/harness.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const PROFILE = Boolean(process.env.QV_BENCH_PROFILE);
const { build } = await import("vite");
const dist = resolve(here, "../../build/ui-bench-dist");
await build({ root: resolve(here, ".."), logLevel: "warn", build: { outDir: dist, emptyOutDir: true, minify: !PROFILE } });
const fakeOut = await build({
  configFile: false,
  logLevel: "warn",
  build: { write: false, minify: false, lib: { entry: resolve(here, "../test/e2e/fake-entry.ts"), formats: ["iife"], name: "qvFake" } },
});
const FAKE = (Array.isArray(fakeOut) ? fakeOut[0] : fakeOut).output[0].code;

const server = createServer(async (req, res) => {
  const path = new URL(req.url, "http://127.0.0.1").pathname;
  const rel = normalize(path === "/" ? "/index.html" : path);
  try {
    const body = await readFile(join(dist, rel));
    res.writeHead(200, { "Content-Type": TYPES[extname(rel)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({ executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });

const N = Number(process.env.QV_BENCH_N ?? 10_000);
const CC = ["DE", "NL", "US", "FI", "SE", "PL", "GB", "FR", "JP", "SG"];
const flag = (cc) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
const nodes = Array.from({ length: N }, (_, i) => ({
  id: String(i),
  name: `${flag(CC[i % CC.length])} | Server ${i}`,
  address: `10.${i >> 16}.${(i >> 8) & 255}.${i & 255}`,
  port: 443,
  type: i % 5 === 0 ? "hysteria2" : "vless",
  transport: i % 3 === 0 ? "XHTTP" : "Reality",
  rawLink: "",
}));

async function open(sort, width = 1240) {
  const context = await browser.newContext({ locale: "ru-RU", timezoneId: "UTC", viewport: { width, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(
    ({ subs, sort }) => {
      localStorage.clear();
      localStorage.setItem("subscriptions", subs);
      localStorage.setItem("active_sub_id", "s1");
      localStorage.setItem("server_sort", sort);
    },
    { subs: JSON.stringify([{ id: "s1", url: "https://p.example/s", addedAt: 1, profileTitle: "Bench", nodes }]), sort },
  );
  await page.addInitScript(FAKE);
  // Probes are held so that the test decides when a batch ends.
  await page.addInitScript(() => {
    window.__held = [];
    for (const cmd of ["tcp_ping", "quic_ping"]) window.__qv.on(cmd, () => new Promise((r) => window.__held.push(r)));
  });
  await page.goto(`${base}/index.html?platform=windows`);
  await page.getByTestId("server-panel").waitFor();
  return { page, context };
}

// Helpers that run in the page. What is measured is the main thread's work for one change: the script, the
// render and the style and layout it causes (forced at the end), not the wait for the next frame, which
// on a loaded machine says more about the machine than about the page.
const IN_PAGE = `
  window.__frame = async () => { document.body.offsetHeight; };
  window.__macro = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = [];
function report(name, values, target) {
  const m = median(values);
  results.push({ name, m, target });
  console.log(`${name.padEnd(58)} median ${m.toFixed(1).padStart(6)} ms  (target ≤ ${target} ms)  ${m <= target ? "ok" : "OVER"}`);
}

async function firstDraw(sort, search = "") {
  const { page, context } = await open(sort);
  await page.evaluate(IN_PAGE);
  if (search) await page.locator(".servers-search").fill(search);
  const times = [];
  for (let i = 0; i < 7; i++) {
    await page.locator(".nav-item").nth(2).click(); // settings: the list goes away
    await page.getByTestId("server-panel").waitFor({ state: "detached" });
    times.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector(".nav-item").click();
        await window.__macro();
        await window.__frame();
        if (!document.querySelector('[data-testid="server-panel"]')) throw new Error("no panel");
        return performance.now() - t0;
      }),
    );
  }
  await context.close();
  return times;
}

// Answers the fake gives to the download, made in the page (a 200,000-link body is too long to pass in).
const MAKE_ANSWER = `(kind) => {
  if (kind === "line") return JSON.stringify({ body: "vless://u@line.example:443?type=ws#" + "x".repeat(10_000_000) });
  const lines = [];
  for (let i = 0; i < kind; i++) {
    const host = "node" + i + ".provider.example";
    if (i % 3 === 0) lines.push("vless://0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40@" + host + ":443?type=ws&security=tls&sni=" + host + "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20" + i);
    else if (i % 3 === 1) lines.push("trojan://secret" + i + "@" + host + ":8443?type=grpc&serviceName=g#Amsterdam%20" + i);
    else {
      const json = JSON.stringify({ v: "2", ps: "Москва " + i, add: host, port: "443", id: "u", net: "ws", tls: "tls" });
      lines.push("vmess://" + btoa(String.fromCharCode(...new TextEncoder().encode(json))));
    }
  }
  const bytes = new TextEncoder().encode(lines.join("\\n"));
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return JSON.stringify({ body: btoa(bin), profile_title: "Bench" });
}`;

// Watches the page's main thread from a call of `__stalls()` until the function it returns is called, which
// gives the gaps between drawn frames and the long tasks Chromium reports, each as [at, ms].
const STALLS = `window.__stalls = () => {
  const gaps = [];
  const tasks = [];
  let last = performance.now();
  let on = true;
  const tick = () => {
    const now = performance.now();
    gaps.push([now, now - last]);
    last = now;
    if (on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const observer = new PerformanceObserver((l) => l.getEntries().forEach((e) => tasks.push([e.startTime, e.duration])));
  observer.observe({ type: "longtask" });
  return () => {
    on = false;
    observer.disconnect();
    return { gaps, tasks };
  };
}`;

async function importStall(kind, worker) {
  const context = await browser.newContext({ locale: "ru-RU", timezoneId: "UTC", viewport: { width: 1240, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.clear());
  // The program's side of the shell's post, which the page's own workers do not stand for.
  await page.addInitScript(() => {
    const url = URL.createObjectURL(new Blob(["onmessage = () => {};"], { type: "text/javascript" }));
    window.__posted = new Worker(url);
  });
  if (!worker) await page.addInitScript(() => delete window.Worker);
  await page.addInitScript(FAKE);
  await page.goto(`${base}/index.html?platform=windows`);
  await page.getByTestId("import-field").fill("https://provider.example/sub/abc");
  // The download's value is the JSON text of its fields; the fake holds that value as the JSON text the
  // native side sends (made here, before the clock starts), which reaches the page as the shell's script
  // gives it: unread on the text road the import takes, read on the page on the ordinary one.
  await page.evaluate(`window.__answer = window.__qv.json(JSON.stringify((${MAKE_ANSWER})(${JSON.stringify(kind)})))`);
  await page.evaluate(() => {
    window.__qv.on("fetch_subscription_native", () => window.__answer);
    // The shell's script: the message made of the arguments (or with their text spliced in), then posted.
    const post = (message) => {
      window.__postedChars = Math.max(window.__postedChars ?? 0, message.length);
      window.__posted.postMessage(message);
    };
    window.__qv.on("store_set", (a) => (post(JSON.stringify({ id: 0, cmd: "store_set", args: a })), null));
    // Each message the script posts on the arguments' text roads (the whole, or each part); what the native
    // side reads of them is left to it.
    window.__qv.posted = post;
    window.__qv.readMessage = () => ({ cmd: "store_set", args: { key: "subscriptions", value: "" } });
    for (const cmd of ["tcp_ping", "quic_ping"]) window.__qv.on(cmd, () => new Promise(() => {}));
  });
  const cdp = PROFILE ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await browser.startTracing(page, { categories: ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "blink", "blink.user_timing"] });
    await cdp.send("Profiler.start");
  }
  await page.evaluate(STALLS);
  const r = await page.evaluate(async () => {
    const stop = window.__stalls();
    const listWrites = () => window.__qv.calls.filter((c) => c.cmd === "store_set" && c.args.key === "subscriptions").length;
    const listWritesBefore = listWrites();
    window.__postedChars = 0;
    const t0 = performance.now();
    document.querySelector('[data-testid="import-go"]').click();
    await new Promise((resolve) => {
      const check = () => (document.querySelector('[data-testid="sidebar"]') ? resolve() : setTimeout(check, 2));
      check();
    });
    const shown = performance.now();
    performance.mark("qv-list");
    const importMs = shown - t0;
    // The store's write comes 2.5 s after the list is saved (and its arguments' text takes the worker a while).
    await new Promise((resolve) => {
      const written = () => listWrites() > listWritesBefore;
      const check = () => (written() || performance.now() - shown > 30_000 ? setTimeout(resolve, 500) : setTimeout(check, 20));
      setTimeout(check, 2500);
    });
    const { gaps, tasks } = stop();
    const longest = (xs, from, to) => Math.max(0, ...xs.filter(([at]) => at >= from && at < to).map(([, d]) => d));
    const split = shown + 1000;
    return {
      importMs,
      gap: longest(gaps, 0, split),
      task: longest(tasks, 0, split),
      storeGap: longest(gaps, split, Infinity),
      storeTask: longest(tasks, split, Infinity),
      posted: window.__postedChars,
    };
  });
  if (cdp) {
    const { profile } = await cdp.send("Profiler.stop");
    printLongestTask(JSON.parse((await browser.stopTracing()).toString()).traceEvents, profile);
  }
  await context.close();
  return r;
}

// A burst of `count` quorvatide:// links to 8 addresses, in one event or in one event each (as later starts
// hand them over, a few milliseconds apart), on the welcome screen: the downloads started and the longest
// stall of the page's main thread from the first link until every import has ended, and a second after.
// One link alone is the baseline: its import's own work (the connection screen's first draw among it).
async function linkBurst(count, events) {
  const context = await browser.newContext({ locale: "ru-RU", timezoneId: "UTC", viewport: { width: 1240, height: 820 } });
  const page = await context.newPage();
  await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(FAKE);
  await page.goto(`${base}/index.html?platform=windows`);
  await page.getByTestId("import-field").waitFor();
  await page.evaluate(`window.__answer = window.__qv.json(JSON.stringify((${MAKE_ANSWER})(30)))`);
  await page.evaluate(STALLS);
  const r = await page.evaluate(
    async ([count, events]) => {
      // A download takes a moment, as a provider's does.
      window.__qv.on("fetch_subscription_native", () => new Promise((r) => setTimeout(() => r(window.__answer), 50)));
      for (const cmd of ["tcp_ping", "quic_ping"]) window.__qv.on(cmd, () => new Promise(() => {}));
      const stop = window.__stalls();
      const links = Array.from({ length: count }, (_, i) => `quorvatide://add/https://p${i % 8}.example/sub`);
      const downloads = () => window.__qv.calls.filter((c) => c.cmd === "fetch_subscription_native").length;
      const t0 = performance.now();
      if (events) for (const l of links) await new Promise((r) => setTimeout(() => r(window.__qv.emit("deep-link://new-url", [l])), 5));
      else window.__qv.emit("deep-link://new-url", links);
      // Every import ended: the downloads stay as they are and no spinner turns, for half a second.
      let seen = -1;
      let since = performance.now();
      while (performance.now() - since < 500) {
        await new Promise((r) => setTimeout(r, 20));
        const n = downloads();
        if (n !== seen || document.querySelector(".refresh-btn.spin, [role=progressbar]")) [seen, since] = [n, performance.now()];
      }
      const ms = since - t0;
      await new Promise((r) => setTimeout(r, 1000));
      const { gaps, tasks } = stop();
      const longest = (xs) => Math.max(0, ...xs.map(([, d]) => d));
      return { downloads: downloads(), ms, gap: longest(gaps), task: longest(tasks) };
    },
    [count, events],
  );
  await context.close();
  return r;
}

// The main thread's tasks over 50 ms of a trace, up to a second after the list is shown: their events, nested,
// and the functions sampled in them by self and total time (trace and profile share one clock).
function printLongestTask(events, profile) {
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const mine = events.filter((e) => e.ph === "X" && e.pid === main.pid && e.tid === main.tid && e.dur !== undefined);
  // Up to a second after the list is shown, as the bench's figure.
  const shown = events.find((e) => e.name === "qv-list")?.ts ?? Infinity;
  const tasks = mine.filter(
    (e) => (e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask") && e.ts < shown + 1e6 && e.dur >= 50_000,
  );
  if (process.env.QV_BENCH_PROFILE === "timeline") return printTimeline(mine, shown);
  let until = -Infinity;
  for (const task of tasks.sort((a, b) => a.ts - b.ts)) {
    if (task.ts < until) continue; // (a task inside one already printed)
    until = task.ts + task.dur;
    printTask(task, mine, profile, shown);
  }
}

// Every task of 1 ms or more from the click to a second after the list is shown, with what it ran, and the
// frames drawn (a task that paints).
function printTimeline(mine, shown) {
  const top = [];
  let until = -Infinity;
  for (const e of mine.filter((e) => e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask").sort((a, b) => a.ts - b.ts)) {
    if (e.ts < until) continue;
    until = e.ts + e.dur;
    top.push(e);
  }
  const click = mine.find((e) => e.name === "EventDispatch" && e.args?.data?.type === "click")?.ts ?? 0;
  console.log(`  timeline: ${top.length} tasks, click at ${((click - shown) / 1000).toFixed(1)} ms`);
  for (const task of top) {
    if (task.ts < click || task.ts > shown + 1e6) continue;
    const inside = mine.filter((e) => e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur);
    const painted = inside.some((e) => e.name === "Paint" || e.name === "PaintImage" || e.name === "LocalFrameView::RunPaintLifecyclePhase");
    const calls = inside.filter((e) => e.name === "FunctionCall").map((e) => e.args?.data?.functionName || "?");
    if (task.dur < 1000 && !painted) continue;
    console.log(
      `  ${((task.ts - shown) / 1000).toFixed(1).padStart(8)} ms ${(task.dur / 1000).toFixed(1).padStart(6)} ms ${painted ? "FRAME " : "      "}${[...new Set(calls)].join(",")}`,
    );
  }
}

function printTask(task, mine, profile, shown) {
  const end = task.ts + task.dur;
  const inside = mine.filter((e) => e !== task && e.ts >= task.ts && e.ts + e.dur <= end && e.dur >= 1000).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  console.log(`  task of ${(task.dur / 1000).toFixed(1)} ms, ${((task.ts - shown) / 1000).toFixed(0)} ms from the list shown:`);
  const open = [];
  for (const e of inside) {
    while (open.length && open.at(-1) <= e.ts) open.pop();
    const what = e.args?.data?.functionName || e.args?.data?.url?.split("/").at(-1) || e.args?.data?.type || "";
    console.log(`  ${"  ".repeat(open.length + 1)}${e.name} ${what} ${(e.dur / 1000).toFixed(1)} ms at +${((e.ts - task.ts) / 1000).toFixed(1)}`);
    open.push(e.ts + e.dur);
  }
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const self = new Map();
  const total = new Map();
  let t = profile.startTime;
  let prev = t;
  profile.samples.forEach((id, i) => {
    t += profile.timeDeltas[i];
    const dt = t - prev;
    prev = t;
    if (t < task.ts || t > end) return;
    const name = (n) => `${n.callFrame.functionName || "(anonymous)"} ${n.callFrame.url.split("/").at(-1)}:${n.callFrame.lineNumber + 1}`;
    self.set(name(byId.get(id)), (self.get(name(byId.get(id))) ?? 0) + dt);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const k = name(byId.get(at));
      if (seen.has(k)) continue;
      seen.add(k);
      total.set(k, (total.get(k) ?? 0) + dt);
    }
  });
  const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, 14);
  console.log("    self time:");
  for (const [k, v] of top(self)) console.log(`      ${(v / 1000).toFixed(1).padStart(6)} ms  ${k}`);
  console.log("    total time:");
  for (const [k, v] of top(total)) console.log(`      ${(v / 1000).toFixed(1).padStart(6)} ms  ${k}`);
}

const ONLY = process.env.QV_BENCH_IMPORTS?.split(",").map((k) => (k === "line" || k === "links" ? k : Number(k)));
const ROUNDS = Math.max(1, Number(process.env.QV_BENCH_ROUNDS ?? 1));
const IMPORTS = [[30, "30 links"], [10_000, "10,000 links"], [200_000, "200,000 links"], ["line", "one 10 MB line"]];

try {
  const runs = [];
  for (const [kind, name] of ONLY ? IMPORTS.filter(([k]) => ONLY.includes(k)) : IMPORTS)
    for (const worker of ONLY ? [true] : [true, false]) runs.push({ kind, name, worker, gaps: [] });
  for (let round = 0; round < ROUNDS; round++)
    for (const run of runs) {
      const { name, worker } = run;
      const r = await importStall(run.kind, worker);
      run.gaps.push(r.gap);
      const ok = r.gap <= 100 ? "ok" : "OVER";
      console.log(
        `import of ${name.padEnd(14)}, ${worker ? "in the worker" : "on the page "}: ${(r.importMs / 1000).toFixed(2).padStart(6)} s to the list; ` +
          `longest frame gap ${r.gap.toFixed(0).padStart(5)} ms, longest task ${r.task.toFixed(0).padStart(5)} ms (target ≤ 100 ms)  ${worker ? ok.padEnd(4) : "    "}` +
          `  store write: longest frame gap ${r.storeGap.toFixed(0).padStart(5)} ms, longest task ${r.storeTask.toFixed(0).padStart(5)} ms` +
          ` (longest message ${(r.posted / 1e6).toFixed(1)} M characters)`,
      );
    }
  if (ROUNDS > 1)
    for (const { name, worker, gaps } of runs) {
      const sorted = [...gaps].sort((a, b) => a - b);
      console.log(
        `import of ${name.padEnd(14)}, ${worker ? "in the worker" : "on the page "}: longest frame gap, median of ${ROUNDS} ` +
          `${median(gaps).toFixed(0).padStart(5)} ms (${sorted[0].toFixed(0)}–${sorted.at(-1).toFixed(0)})`,
      );
    }
  if (!ONLY || ONLY.includes("links"))
    for (let round = 0; round < ROUNDS; round++)
      for (const [count, events, name] of [
        [1, false, "one link (baseline)"],
        [300, false, "300 links, 8 addresses, one event"],
        [300, true, "300 links, 8 addresses, an event each"],
      ]) {
        const r = await linkBurst(count, events);
        console.log(
          `${name.padEnd(38)}: ${String(r.downloads).padStart(3)} downloads, all ended in ${(r.ms / 1000).toFixed(2).padStart(5)} s; ` +
            `longest frame gap ${r.gap.toFixed(0).padStart(4)} ms, longest task ${r.task.toFixed(0).padStart(4)} ms`,
        );
      }
  if (ONLY) {
    await browser.close();
    server.close();
    process.exit(0);
  }
  const baseline = await firstDraw("none", "no such server");
  report("baseline: connection screen, search matching nothing", baseline, 100);
  report("first draw of 10,000 rows, list order", await firstDraw("none"), 100);
  report("first draw of 10,000 rows, sorted by name", await firstDraw("name"), 100);
  report("first draw of 10,000 rows, sorted by latency", await firstDraw("ping"), 100);

  {
    const { page, context } = await open("none");
    await page.evaluate(IN_PAGE);
    const times = await page.evaluate(async () => {
      const el = document.querySelector(".vlist.own");
      const out = [];
      for (let i = 1; i <= 40; i++) {
        const t0 = performance.now();
        el.scrollTop = i * 4100;
        el.dispatchEvent(new Event("scroll"));
        await window.__macro();
        await window.__frame();
        out.push(performance.now() - t0);
      }
      return out;
    });
    report("scroll frame (jumps of ~80 rows, wide layout)", times, 16);
    const keys = await page.evaluate(async () => {
      const input = document.querySelector(".servers-search");
      const out = [];
      for (const text of ["S", "Se", "Ser", "Serv", "Server", "Server ", "Server 1", "Server 12", "Server 1", "", "de", "d", ""]) {
        const t0 = performance.now();
        input.value = text;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await window.__macro();
        await window.__frame();
        out.push(performance.now() - t0);
      }
      return out;
    });
    report("search keystroke", keys, 50);
    await context.close();
  }

  {
    // The start-up run is held at its first batch; from then on every probe fails at once.
    const { page, context } = await open("none");
    await page.waitForFunction(() => window.__held.length === 4);
    const cdp = await browser.newBrowserCDPSession();
    const pageCdp = await context.newCDPSession(page);
    await pageCdp.send("Performance.enable");
    const renderers = async () => {
      const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
      return processInfo.filter((p) => p.type === "renderer").reduce((t, p) => t + p.cpuTime, 0);
    };
    const taskTime = async () =>
      (await pageCdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    const cpu0 = await renderers();
    const task0 = await taskTime();
    const t0 = Date.now();
    await page.evaluate(() => {
      for (const cmd of ["tcp_ping", "quic_ping"]) window.__qv.on(cmd, () => Promise.reject("refused"));
      window.__held.splice(0).forEach((r) => r("refused"));
    });
    await page.locator(".refresh-btn.spin").waitFor({ state: "detached", timeout: 600_000 });
    const wall = Date.now() - t0;
    const cpu = (await renderers()) - cpu0;
    const task = ((await taskTime()) - task0) * 1000;
    const batches = Math.ceil(N / 4);
    console.log(
      `latency run over ${N} servers, every probe failing at once: ${(wall / 1000).toFixed(2)} s; web process CPU ` +
        `${cpu.toFixed(2)} s (${((cpu * 1000) / batches).toFixed(3)} ms a batch); main thread busy ${(task / 1000).toFixed(2)} s ` +
        `(${(task / batches).toFixed(3)} ms a batch); target: within 2x the native probes' 3–7 ms a batch`,
    );
    await cdp.detach();
    await context.close();
  }

  {
    const { page, context } = await open("ping", 899);
    await page.evaluate(IN_PAGE);
    await page.waitForFunction(() => window.__held.length === 4);
    await page.evaluate((n) => (window.__n = n), N);
    const times = await page.evaluate(async () => {
      const out = [];
      for (let b = 0; b < Math.min(30, Math.floor(window.__n / 4) - 2); b++) {
        const held = window.__held.splice(0, 4);
        const t0 = performance.now();
        held.forEach((r, i) => r(20 + ((b * 4 + i) * 37) % 300));
        while (window.__held.length < 4) await window.__macro();
        await window.__frame();
        out.push(performance.now() - t0);
      }
      return out;
    });
    report("one latency batch recorded, sorted by latency (narrow)", times, 16);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
const over = results.filter((r) => r.m > r.target);
console.log(over.length === 0 ? "all figures within their targets" : `${over.length} figure(s) over target`);
