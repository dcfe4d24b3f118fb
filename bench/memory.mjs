// Memory and the latency run's CPU time of the real program with ten thousand servers, beside a bare window
// (bench/bare_window.cpp: one WebKitGTK web view showing the same built page at the same origin and size,
// no bridge) showing the same list:
//   PSS of the process tree (the program or the bare window and its WebKit processes), each read after the
//   same settle time: the program after importing the list through its welcome form from a loopback
//   provider, the program started again on the same folders (the list read back at start), the bare window
//   with the same list in its local storage, and the bare window's welcome page;
//   latency runs over the list where every probe fails at once (each server's port refuses), several in the
//   same program, each followed by the same run with the page's animations stopped (what drawing the busy
//   spinners' frames costs) and by the native probes' own time for the same probes in batches of 4
//   (bin/quorvatide-cmd, no page): the web process's (and its main thread's, where the page's scripts run)
//   and the program's CPU time, and the page's animation frames, as medians and ranges over the runs; beside
//   them the same time idle after the first run.
// Run through bench/memory.sh (it builds what is needed and makes the namespaces and the display).
// QV_BENCH_N servers (10,000), QV_BENCH_SETTLE_MS before each reading (30,000), QV_BENCH_RUNS latency runs
// of each kind (5); QV_BENCH_RENDERER=dmabuf or no-dmabuf forces the web engine's renderer of the program
// and the bare window (bench/renderer.mjs).
import { spawn } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { descendants } from "../tests/e2e/lib/procs.mjs";
import { cpu, latencyRun, links, listShown, mainThreadCpu, nativeProbes, quiet, spinning, webProcess } from "./latency.mjs";
import { freePort, startProvider } from "../tests/e2e/lib/provider.mjs";
import { Program, PROGRAM, ROOT, TRAY } from "../tests/e2e/lib/road.mjs";
import { sleep, until } from "../tests/e2e/lib/wait.mjs";
import { Session } from "../tests/e2e/lib/webdriver.mjs";
import { rendererOf, useRenderer } from "./renderer.mjs";

const RENDERER = useRenderer();
const N = Number(process.env.QV_BENCH_N ?? 10_000);
const SETTLE_MS = Number(process.env.QV_BENCH_SETTLE_MS ?? 30_000);
const RUNS = Math.max(1, Number(process.env.QV_BENCH_RUNS ?? 5));
const BUILD = path.join(ROOT, "build/default");
const BARE = path.join(BUILD, "bench/qv_bench_bare_window");
const CMD = path.join(BUILD, "bin/quorvatide-cmd");
const PAGE = path.join(BUILD, "ui-dist");
const LAUNCH = path.join(ROOT, "tests/e2e/lib/launch.sh");
const OUT = path.join(ROOT, "build/bench-memory");

// PSS of a process, and the part of it in anonymous memory (what the process's data hold; the rest is mostly
// the libraries' pages, which the kernel drops and reads again under pressure from elsewhere), in KiB.
function pss(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
    return { all: field("Pss"), anon: field("Pss_Anon") };
  } catch {
    return { all: 0, anon: 0 }; // gone meanwhile
  }
}
// PSS of a process and its descendants, in MiB: in all and anonymous, and both by process (the first the
// root, then its web view's processes by name). The anonymous part is the steadier figure: the libraries'
// share of PSS moves with whatever else on the machine maps them.
function treePss(pid) {
  const parts = {};
  let total = 0;
  let anon = 0;
  for (const [name, p] of [["root", pid], ...descendants(pid).map((c) => [c.comm, c.pid])]) {
    const m = pss(p);
    const part = (parts[name] ??= { all: 0, anon: 0 });
    part.all += m.all / 1024;
    part.anon += m.anon / 1024;
    total += m.all / 1024;
    anon += m.anon / 1024;
  }
  return { total, anon, parts };
}

// The bare window under WebKitWebDriver, started through the roads' launcher.
class Bare {
  constructor(dir) {
    this.dir = dir;
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(path.join(dir, "state"), { recursive: true });
  }
  async start() {
    const port = await freePort();
    const log = openSync(path.join(this.dir, "bare.log"), "a");
    this.driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", log, log] });
    closeSync(log);
    const base = `http://127.0.0.1:${port}`;
    await until("WebKitWebDriver to answer", async () => (await (await fetch(`${base}/status`)).json()).value?.ready);
    this.session = await Session.create(base, {
      "webkitgtk:browserOptions": { binary: LAUNCH, args: [path.join(this.dir, "state"), BARE, PAGE, this.dir, "--automation"] },
    });
    this.pid = Number(readFileSync(path.join(this.dir, "state/pid"), "utf8"));
  }
  async stop() {
    try {
      process.kill(this.pid, "SIGTERM");
    } catch {
      // gone
    }
    this.driver?.kill("SIGTERM");
    await sleep(500);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const figure = (xs) => `${median(xs).toFixed(2)} (${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)})`;
const pageUp = (s) => until("the page", () => s.execute("return !!document.querySelector('#root > *')"), { timeout: 60000 });
const mib = (x) => `${x.toFixed(0).padStart(5)} MiB`;
const memory = (m) =>
  `${mib(m.total)} ${mib(m.anon)} anon  (${Object.entries(m.parts)
    .filter(([, v]) => v.all >= 1)
    .map(([k, v]) => `${k} ${v.all.toFixed(0)}/${v.anon.toFixed(0)}`)
    .join(", ")})`;
const row = (label, value) => console.log(`${label.padEnd(62)} ${value}`);

mkdirSync(OUT, { recursive: true });
const provider = await startProvider(path.join(OUT, "provider"));
const body = Buffer.from(links(N)).toString("base64");
provider.body = () => body;
const figures = {};
const programs = [];
try {
  const env = { TZ: "UTC" };
  const first = new Program(path.join(OUT, "imported"));
  programs.push(first);
  await first.start(["--automation"], env);
  await first.pageLoaded();
  await (await first.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
  await (await first.button("Начать →")).click();
  await listShown(first.session, N);
  await quiet(first.pid);
  await sleep(SETTLE_MS);
  figures.imported = treePss(first.pid);
  figures.renderer = rendererOf(first.pid);

  // The latency run, every probe failing at once; beside it, the same time idle (the reads cost the same).
  const web = webProcess(first.pid);
  const batches = Math.ceil(N / 4);
  const reads = () => ({ web: cpu(web), main: mainThreadCpu(web), program: cpu(first.pid), at: performance.now() });
  const since = (r) => {
    const now = reads();
    return { web: now.web - r.web, main: now.main - r.main, program: now.program - r.program, wall: (now.at - r.at) / 1000 };
  };
  // Runs as built and with the page's animations stopped (what the busy spinners' frames cost the web
  // process) in turn, each pair followed by the native probes alone; after the first run, the same time
  // idle (the same reads of the page, as often, for as long).
  const runs = [];
  const stills = [];
  const natives = [];
  let idle = null;
  for (let k = 0; k < RUNS; k++) {
    const run = await latencyRun(first.session, first.pid);
    runs.push(run);
    console.error(`latency run ${k + 1}: web ${run.web.toFixed(2)} s, main ${run.main.toFixed(2)} s, program ${run.program.toFixed(2)} s, wall ${run.wall.toFixed(2)} s, frames ${run.frames}`);
    if (k === 0) {
      const idleBefore = reads();
      while (performance.now() - idleBefore.at < run.wall * 1000) {
        await spinning(first.session);
        await sleep(250);
      }
      idle = since(idleBefore);
    }
    await first.session.execute("const s = document.createElement('style'); s.id = 'bench-still'; s.textContent = '*, *::before, *::after { animation: none !important; }'; document.head.append(s);");
    const still = await latencyRun(first.session, first.pid);
    await first.session.execute("document.getElementById('bench-still').remove();");
    stills.push(still);
    console.error(`  animations stopped: web ${still.web.toFixed(2)} s, main ${still.main.toFixed(2)} s, wall ${still.wall.toFixed(2)} s, frames ${still.frames}`);
    natives.push(await nativeProbes(CMD, path.join(OUT, "cmd"), N));
  }

  await (await first.tray()).click(TRAY.quit);
  if ((await first.exitStatus()) !== 0) throw new Error("the program did not end well");
  first.watcher.stop();
  const again = new Program(path.join(OUT, "restarted"));
  programs.push(again);
  again.folders = { ...first.folders, state: again.folders.state };
  again.appData = first.appData;
  await again.start(["--automation"], env);
  await again.pageLoaded();
  await listShown(again.session, N);
  await quiet(again.pid);
  await sleep(SETTLE_MS);
  figures.restarted = treePss(again.pid);
  await again.stop();

  // The bare window: the stored list put into its local storage, then the page loaded again.
  const stored = readFileSync(path.join(first.appData, "store", "subscriptions.json"), "utf8");
  const activeId = JSON.parse(stored)[0].id;
  const bare = new Bare(path.join(OUT, "bare-list"));
  await bare.start();
  try {
    await pageUp(bare.session);
    await bare.session.execute(
      "localStorage.setItem('subscriptions', arguments[0]); localStorage.setItem('active_sub_id', arguments[1]); location.reload();",
      [stored, activeId],
    );
    await sleep(1000);
    await pageUp(bare.session);
    await listShown(bare.session, N);
    await quiet(bare.pid);
    await sleep(SETTLE_MS);
    figures.bareList = treePss(bare.pid);
  } finally {
    await bare.stop();
  }
  const welcome = new Bare(path.join(OUT, "bare-welcome"));
  await welcome.start();
  try {
    await pageUp(welcome.session);
    await sleep(SETTLE_MS);
    figures.bareWelcome = treePss(welcome.pid);
  } finally {
    await welcome.stop();
  }

  console.log(`${PROGRAM}\nweb engine's renderer (${RENDERER}): ${figures.renderer}`);
  console.log(`memory with ${N} servers, process tree PSS after ${SETTLE_MS / 1000} s settled (under WebKitWebDriver and Xvfb)`);
  row("bare window, welcome page", memory(figures.bareWelcome));
  row("bare window, the same list in its local storage", memory(figures.bareList));
  row("program, after importing the list through the form", memory(figures.imported));
  row("program, started again with the same list", memory(figures.restarted));
  const ratio = (a, b) => `${(a.total / b.total).toFixed(2)}x (anon ${(a.anon / b.anon).toFixed(2)}x)`;
  row("program after the import / bare window with the list", `${ratio(figures.imported, figures.bareList)}, target <= 1.1x`);
  row("program after the import / program started again", `${ratio(figures.imported, figures.restarted)}, target <= 1.0x`);
  row("program started again / bare window with the list", ratio(figures.restarted, figures.bareList));
  const of = (rs, key) => rs.map((r) => r[key]);
  const perBatch = (xs) => `${((median(xs) * 1000) / batches).toFixed(3)} ms a batch`;
  console.log(`latency runs over ${N} servers, every probe failing at once (${batches} batches of 4), ${RUNS} in the same program; medians (min–max)`);
  row("run, wall time", `${figure(of(runs, "wall"))} s`);
  row("web process CPU during the run", `${figure(of(runs, "web"))} s (${perBatch(of(runs, "web"))})`);
  row("  of which its main thread (the page's scripts)", `${figure(of(runs, "main"))} s (${perBatch(of(runs, "main"))})`);
  row("  by run", of(runs, "web").map((x) => x.toFixed(2)).join(", "));
  row("program CPU during the run", `${figure(of(runs, "program"))} s (${perBatch(of(runs, "program"))})`);
  row("the page's animation frames a second, during the run", figure(runs.map((r) => r.frames / r.wall)));
  row("  the same time idle: web process / its main thread / program", `${idle.web.toFixed(2)} s / ${idle.main.toFixed(2)} s / ${idle.program.toFixed(2)} s`);
  row("native probes alone (command driver), wall time", `${figure(of(natives, "wall"))} s (${perBatch(of(natives, "wall"))})`);
  row("native probes alone (command driver), CPU", `${figure(of(natives, "cpu"))} s`);
  row("the same runs with the page's animations stopped, wall time", `${figure(of(stills, "wall"))} s`);
  row("  web process CPU", `${figure(of(stills, "web"))} s`);
  row("  its main thread / program", `${figure(of(stills, "main"))} s / ${figure(of(stills, "program"))} s`);
  // Each run against the native probes' time of its own pair, so that a machine getting busier or quieter
  // moves both.
  const ratios = (rs, key) => rs.map((r, i) => r[key] / natives[i].wall);
  row("web process CPU / native probes' time", `${figure(ratios(runs, "web"))}x (target <= 2x); animations stopped ${figure(ratios(stills, "web"))}x`);
  row("  its main thread (the page's scripts) / native probes' time", `${figure(ratios(runs, "main"))}x`);
} finally {
  for (const p of programs) await p.stop();
  await provider.stop();
}
