// Memory and the latency run's CPU time of the real program with ten thousand servers, beside a bare window
// (bench/bare_window.cpp: one WebKitGTK web view showing the same built page at the same origin and size,
// no bridge) showing the same list:
//   PSS of the process tree (the program or the bare window and its WebKit processes), each read after the
//   same settle time: the program after importing the list through its welcome form from a loopback
//   provider, the program started again on the same folders (the list read back at start), the bare window
//   with the same list in its local storage, and the bare window's welcome page;
//   a latency run over the list where every probe fails at once (each server's port refuses): the web
//   process's (and its main thread's, where the page's scripts run) and the program's CPU time, beside the
//   native probes' own time for the same probes in batches of 4 (bin/quorvatide-cmd, no page); the run
//   again with the page's animations stopped, which shows what drawing the busy spinners' frames costs.
// Run through bench/memory.sh (it builds what is needed and makes the namespaces and the display).
// QV_BENCH_N servers (10,000), QV_BENCH_SETTLE_MS before each reading (30,000).
import { spawn } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { descendants } from "../tests/e2e/lib/procs.mjs";
import { freePort, startProvider } from "../tests/e2e/lib/provider.mjs";
import { Program, PROGRAM, ROOT, TRAY } from "../tests/e2e/lib/road.mjs";
import { sleep, until } from "../tests/e2e/lib/wait.mjs";
import { Session } from "../tests/e2e/lib/webdriver.mjs";

const N = Number(process.env.QV_BENCH_N ?? 10_000);
const SETTLE_MS = Number(process.env.QV_BENCH_SETTLE_MS ?? 30_000);
const BUILD = path.join(ROOT, "build/default");
const BARE = path.join(BUILD, "bench/qv_bench_bare_window");
const CMD = path.join(BUILD, "bin/quorvatide-cmd");
const PAGE = path.join(BUILD, "ui-dist");
const LAUNCH = path.join(ROOT, "tests/e2e/lib/launch.sh");
const OUT = path.join(ROOT, "build/bench-memory");
const TICKS = 100; // USER_HZ

// The subscription: VLESS, Trojan and Shadowsocks links in turn, every one on a loopback port that refuses,
// so that every probe fails at once.
function links(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const host = "127.0.0.1:9";
    const sni = `node${i}.provider.example`;
    if (i % 3 === 0)
      out.push(`vless://0f3c2a9e-5d41-4b7a-9c11-2e8d7f6a5b40@${host}?type=ws&security=tls&sni=${sni}#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20${i}`);
    else if (i % 3 === 1) out.push(`trojan://secret${i}@${host}?type=grpc&serviceName=g&sni=${sni}#Amsterdam%20${i}`);
    else out.push(`ss://YWVzLTI1Ni1nY206cGFzcw@${host}#Moscow%20${i}`);
  }
  return out.join("\n") + "\n";
}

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
// PSS of a process and its descendants, in MiB: in all and anonymous, and in all by process (the first the
// root, then its web view's processes by name).
function treePss(pid) {
  const parts = {};
  let total = 0;
  let anon = 0;
  for (const [name, p] of [["root", pid], ...descendants(pid).map((c) => [c.comm, c.pid])]) {
    const m = pss(p);
    parts[name] = (parts[name] ?? 0) + m.all / 1024;
    total += m.all / 1024;
    anon += m.anon / 1024;
  }
  return { total, anon, parts };
}

// CPU time (user and system) of a process, in seconds.
function cpu(pid) {
  const rest = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(rest[11]) + Number(rest[12])) / TICKS;
}

const webProcess = (pid) => {
  const web = descendants(pid).find((c) => c.comm.startsWith("WebKitWebProces"));
  if (!web) throw new Error("no web process");
  return web.pid;
};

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

const pageUp = (s) => until("the page", () => s.execute("return !!document.querySelector('#root > *')"), { timeout: 60000 });
const listShown = (s) =>
  until(`${N} servers listed`, async () => Number(await s.execute("return document.querySelector('[data-testid=\"server-count\"]')?.textContent ?? 0")) >= N, {
    timeout: 300_000,
    interval: 250,
  });
// The CPU time of a process's main thread (the page's scripts run on the web process's), in seconds.
function mainThreadCpu(pid) {
  const rest = readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8").replace(/^.*\) /, "").split(" ");
  return (Number(rest[11]) + Number(rest[12])) / TICKS;
}
// The latency run has ended (and the page has drawn its results) when the web process's main thread and the
// program (its probes) have been quiet for two seconds in a row. The list's busy spinner is no sign: an
// import clears it when it ends, while the run it started goes on.
async function quiet(pid) {
  const web = webProcess(pid);
  const reads = () => [mainThreadCpu(web), cpu(pid)];
  let last = reads();
  let calm = 0;
  await until(
    "the page and the program to be quiet",
    async () => {
      await sleep(1000);
      const now = reads();
      calm = now.every((t, i) => t - last[i] < 0.05) ? calm + 1 : 0;
      last = now;
      return calm >= 2;
    },
    { timeout: 600_000, interval: 0 },
  );
}

// The native probes alone: the same probes as the run, 4 at a time, through the command driver.
async function nativeProbes(n) {
  const dir = path.join(OUT, "cmd");
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const child = spawn(CMD, [], { env: { ...process.env, XDG_DATA_HOME: dir, TEMP: dir }, stdio: ["pipe", "pipe", "inherit"] });
  let buffered = "";
  let waiting = null;
  let answered = 0;
  child.stdout.on("data", (d) => {
    buffered += d;
    const lines = buffered.split("\n");
    buffered = lines.pop();
    for (const line of lines) if (line.startsWith('{"id"')) answered++;
    if (waiting && answered >= waiting.want) waiting.resolve();
  });
  const t0 = performance.now();
  for (let i = 0; i < n; i += 4) {
    const batch = Math.min(4, n - i);
    const done = new Promise((resolve) => (waiting = { want: answered + batch, resolve }));
    for (let j = 0; j < batch; j++) child.stdin.write(JSON.stringify({ id: i + j, cmd: "tcp_ping", args: { host: "127.0.0.1", port: 9 } }) + "\n");
    await done;
  }
  const wall = (performance.now() - t0) / 1000;
  const time = cpu(child.pid);
  child.stdin.end();
  await new Promise((resolve) => child.on("exit", resolve));
  return { wall, cpu: time };
}

const mib = (x) => `${x.toFixed(0).padStart(5)} MiB`;
const memory = (m) =>
  `${mib(m.total)} ${mib(m.anon)} anon  (${Object.entries(m.parts)
    .filter(([, v]) => v >= 1)
    .map(([k, v]) => `${k} ${v.toFixed(0)}`)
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
  await listShown(first.session);
  await quiet(first.pid);
  await sleep(SETTLE_MS);
  figures.imported = treePss(first.pid);

  // The latency run, every probe failing at once; beside it, the same time idle (the reads cost the same).
  const web = webProcess(first.pid);
  const batches = Math.ceil(N / 4);
  const spinning = () => first.session.execute("return !!document.querySelector('.refresh-btn.spin')");
  const reads = () => ({ web: cpu(web), main: mainThreadCpu(web), program: cpu(first.pid), at: performance.now() });
  const since = (r) => {
    const now = reads();
    return { web: now.web - r.web, main: now.main - r.main, program: now.program - r.program, wall: (now.at - r.at) / 1000 };
  };
  const latencyRun = async () => {
    const before = reads();
    await first.session.execute("document.querySelector('.refresh-btn').click()");
    if (!(await spinning())) throw new Error("the latency run did not start");
    await until("the latency run to end", async () => !(await spinning()), { timeout: 600_000, interval: 250 });
    const taken = since(before);
    await quiet(first.pid);
    return taken;
  };
  const run = await latencyRun();
  // (the same reads of the page, as often, for as long)
  const idleBefore = reads();
  while (performance.now() - idleBefore.at < run.wall * 1000) {
    await spinning();
    await sleep(250);
  }
  const idle = since(idleBefore);
  // The same run with the page's animations stopped: what the busy spinners' frames cost the web process.
  await first.session.execute("const s = document.createElement('style'); s.id = 'bench-still'; s.textContent = '*, *::before, *::after { animation: none !important; }'; document.head.append(s);");
  const still = await latencyRun();
  await first.session.execute("document.getElementById('bench-still').remove();");

  await (await first.tray()).click(TRAY.quit);
  if ((await first.exitStatus()) !== 0) throw new Error("the program did not end well");
  first.watcher.stop();
  const again = new Program(path.join(OUT, "restarted"));
  programs.push(again);
  again.folders = { ...first.folders, state: again.folders.state };
  again.appData = first.appData;
  await again.start(["--automation"], env);
  await again.pageLoaded();
  await listShown(again.session);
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
    await listShown(bare.session);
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

  const native = await nativeProbes(N);

  console.log(`${PROGRAM}\nmemory with ${N} servers, process tree PSS after ${SETTLE_MS / 1000} s settled (under WebKitWebDriver and Xvfb)`);
  row("bare window, welcome page", memory(figures.bareWelcome));
  row("bare window, the same list in its local storage", memory(figures.bareList));
  row("program, after importing the list through the form", memory(figures.imported));
  row("program, started again with the same list", memory(figures.restarted));
  const ratio = (a, b) => `${(a.total / b.total).toFixed(2)}x (anon ${(a.anon / b.anon).toFixed(2)}x)`;
  row("program after the import / bare window with the list", `${ratio(figures.imported, figures.bareList)}, target <= 1.1x`);
  row("program after the import / program started again", `${ratio(figures.imported, figures.restarted)}, target <= 1.0x`);
  row("program started again / bare window with the list", ratio(figures.restarted, figures.bareList));
  console.log(`latency run over ${N} servers, every probe failing at once (${batches} batches of 4)`);
  row("run, wall time", `${run.wall.toFixed(2)} s`);
  row("web process CPU during the run", `${run.web.toFixed(2)} s (${((run.web * 1000) / batches).toFixed(3)} ms a batch)`);
  row("  of which its main thread (the page's scripts)", `${run.main.toFixed(2)} s (${((run.main * 1000) / batches).toFixed(3)} ms a batch)`);
  row("program CPU during the run", `${run.program.toFixed(2)} s (${((run.program * 1000) / batches).toFixed(3)} ms a batch)`);
  row("  the same time idle: web process / its main thread / program", `${idle.web.toFixed(2)} s / ${idle.main.toFixed(2)} s / ${idle.program.toFixed(2)} s`);
  row("native probes alone (command driver), wall time", `${native.wall.toFixed(2)} s (${((native.wall * 1000) / batches).toFixed(3)} ms a batch)`);
  row("native probes alone (command driver), CPU", `${native.cpu.toFixed(2)} s`);
  row("the same run with the page's animations stopped, wall time", `${still.wall.toFixed(2)} s`);
  row("  web process CPU / its main thread / program", `${still.web.toFixed(2)} s / ${still.main.toFixed(2)} s / ${still.program.toFixed(2)} s`);
  row("web process CPU / native probes' time", `${(run.web / native.wall).toFixed(2)}x (target <= 2x); animations stopped ${(still.web / native.wall).toFixed(2)}x`);
  row("  its main thread (the page's scripts) / native probes' time", `${(run.main / native.wall).toFixed(2)}x`);
} finally {
  for (const p of programs) await p.stop();
  await provider.stop();
}
