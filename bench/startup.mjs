// Start-up figures of the real program: time from the process's start to the page's first draw (its first
// contentful paint), and the resident memory of the program and of the web view's processes once the first
// screen is up and idle. Several starts, each with fresh folders; prints median, min and max.
// Run through bench/startup.sh (it makes the namespaces and the display).
import { readFileSync } from "node:fs";
import path from "node:path";
import { Program, ROOT } from "../tests/e2e/lib/road.mjs";
import { sleep, until } from "../tests/e2e/lib/wait.mjs";

const STARTS = Number(process.env.QV_BENCH_STARTS ?? 5);
const IDLE_MS = Number(process.env.QV_BENCH_IDLE_MS ?? 3000);
const TICKS = 100; // USER_HZ: /proc's clock ticks per second on Linux

// When the process started, in milliseconds since the epoch (10 ms resolution).
function processStart(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const startTicks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  const boot = Date.now() - uptime * 1000;
  return boot + (startTicks * 1000) / TICKS;
}

function rssKiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : 0;
}

const runs = [];
for (let i = 0; i < STARTS; i++) {
  const app = new Program(path.join(ROOT, "build/bench-startup", `start-${i + 1}`));
  try {
    await app.start(["--automation"], {});
    await app.pageLoaded();
    const [origin, paint] = await until("the page's first paint", async () => {
      const v = await app.session.execute(
        "const p = performance.getEntriesByName('first-contentful-paint')[0]; return p ? [performance.timeOrigin, p.startTime] : null;",
      );
      return v;
    });
    const started = processStart(app.pid);
    const firstDraw = origin + paint - started;
    const navigation = origin - started;
    await sleep(IDLE_MS);
    const web = app.children().filter((c) => c.comm.startsWith("WebKit"));
    runs.push({
      firstDraw,
      navigation,
      program: rssKiB(app.pid),
      web: web.reduce((sum, c) => sum + rssKiB(c.pid), 0),
      webNames: web.map((c) => c.comm).sort().join(", "),
    });
  } finally {
    await app.stop();
  }
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  const median = v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return { median, min: v[0], max: v.at(-1) };
}
const mib = (kib) => (kib / 1024).toFixed(1);
const row = (label, s, fmt, unit) => console.log(`${label.padEnd(44)} ${fmt(s.median).padStart(8)} ${fmt(s.min).padStart(8)} ${fmt(s.max).padStart(8)}  ${unit}`);

console.log(`start-up of the program, ${runs.length} starts (under WebKitWebDriver and Xvfb, idle ${IDLE_MS} ms)`);
console.log(`${"".padEnd(44)} ${"median".padStart(8)} ${"min".padStart(8)} ${"max".padStart(8)}`);
row("process start to the page's navigation start", stats(runs.map((r) => r.navigation)), (x) => x.toFixed(0), "ms");
row("process start to first draw", stats(runs.map((r) => r.firstDraw)), (x) => x.toFixed(0), "ms");
row("resident memory, program", stats(runs.map((r) => r.program)), mib, "MiB");
row("resident memory, web view processes", stats(runs.map((r) => r.web)), mib, "MiB");
row("resident memory, together", stats(runs.map((r) => r.program + r.web)), mib, "MiB");
console.log(`web view processes: ${runs[0]?.webNames}`);
