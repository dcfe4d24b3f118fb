// Start-up figures of the real program: time from the process's start to the window on screen in the page's
// background colour, to the page's first draw (its first contentful paint) and to the first screen in the
// window (the shell's "qv: first frame"), how long the window showed a light area before that (the flash),
// and the resident memory of the program and of the web view's processes once the first screen is up and
// idle. Several starts, each with fresh folders; prints median, min and max. QV_BENCH_RENDERER=dmabuf or
// no-dmabuf forces the web engine's renderer (bench/renderer.mjs).
// Run through bench/startup.sh (it makes the namespaces and the display).
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { decodePng } from "../tests/e2e/lib/png.mjs";
import { Program, ROOT } from "../tests/e2e/lib/road.mjs";
import { sleep, until } from "../tests/e2e/lib/wait.mjs";
import { rendererOf, useRenderer } from "./renderer.mjs";

const STARTS = Number(process.env.QV_BENCH_STARTS ?? 5);
const IDLE_MS = Number(process.env.QV_BENCH_IDLE_MS ?? 3000);
const TICKS = 100; // USER_HZ: /proc's clock ticks per second on Linux
const run = promisify(execFile);
const RENDERER = useRenderer();

// A picture that is mostly light (the toolkit's grey or a white view), where the dark page has none.
function mostlyLight(picture) {
  let light = 0;
  for (let i = 0; i < picture.data.length; i += 4)
    if (Math.min(picture.data[i], picture.data[i + 1], picture.data[i + 2]) >= 0xc8) light++;
  return light > (picture.width * picture.height) / 2;
}

// A picture of the page's screen rather than of one background colour: text and pictures in many colours.
function drawn(picture) {
  const colours = new Set();
  for (let i = 0; i < picture.data.length && colours.size < 50; i += 4) colours.add(picture.data.readUInt32BE(i));
  return colours.size >= 50;
}

// Pictures of the window from the moment it is mapped until `done()`: when it was mapped, when a picture
// first showed the page's colour and the page's screen, and whether any picture before that was light.
async function watchWindow(done) {
  const seen = { mapped: null, colour: null, page: null, light: false };
  let wid = "";
  while (!done()) {
    if (!wid) {
      wid = (await run("xdotool", ["search", "--onlyvisible", "--name", "^QUORVATIDE$"]).catch(() => ({ stdout: "" }))).stdout.split("\n")[0];
      if (wid) seen.mapped = Date.now();
      else await sleep(5);
      continue;
    }
    const taken = Date.now();
    const shot = await run("import", ["-window", wid, "PNG24:-"], { encoding: "buffer", maxBuffer: 1 << 26 }).catch(() => null);
    if (!shot) continue;
    const picture = decodePng(shot.stdout);
    if (mostlyLight(picture)) seen.light = true;
    else if (seen.colour === null) seen.colour = taken;
    if (seen.page === null && drawn(picture)) seen.page = taken;
  }
  return seen;
}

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
    // The shell's line as soon as it is written (the log read every 10 ms from the start on).
    let firstFrame = null;
    const lineSeen = until("the shell's first-frame line", () => (firstFrame = /^qv: first frame$/m.test(app.log()) ? Date.now() : null), { timeout: 60000, interval: 10 });
    const watching = watchWindow(() => firstFrame !== null);
    await app.start(["--automation"], {});
    await app.pageLoaded();
    await lineSeen;
    const shown = await watching;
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
      colour: (shown.colour ?? firstFrame) - started,
      flash: shown.light ? (shown.colour ?? firstFrame) - shown.mapped : 0,
      firstScreen: firstFrame - started,
      pageSeen: (shown.page ?? firstFrame) - started,
      firstDraw,
      navigation,
      program: rssKiB(app.pid),
      web: web.reduce((sum, c) => sum + rssKiB(c.pid), 0),
      webNames: web.map((c) => c.comm).sort().join(", "),
      renderer: rendererOf(app.pid),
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
const row = (label, s, fmt, unit) => console.log(`${label.padEnd(50)} ${fmt(s.median).padStart(8)} ${fmt(s.min).padStart(8)} ${fmt(s.max).padStart(8)}  ${unit}`);

console.log(`start-up of the program, ${runs.length} starts (under WebKitWebDriver and Xvfb, idle ${IDLE_MS} ms)`);
console.log(`${"".padEnd(50)} ${"median".padStart(8)} ${"min".padStart(8)} ${"max".padStart(8)}`);
row("process start to the page's navigation start", stats(runs.map((r) => r.navigation)), (x) => x.toFixed(0), "ms");
row("process start to the window in the page's colour", stats(runs.map((r) => r.colour)), (x) => x.toFixed(0), "ms");
row("process start to first draw", stats(runs.map((r) => r.firstDraw)), (x) => x.toFixed(0), "ms");
row("process start to the first screen in the window", stats(runs.map((r) => r.firstScreen)), (x) => x.toFixed(0), "ms");
row("  (first picture of the window that shows it)", stats(runs.map((r) => r.pageSeen)), (x) => x.toFixed(0), "ms");
row("light window before the page's colour (flash)", stats(runs.map((r) => r.flash)), (x) => x.toFixed(0), "ms");
row("resident memory, program", stats(runs.map((r) => r.program)), mib, "MiB");
row("resident memory, web view processes", stats(runs.map((r) => r.web)), mib, "MiB");
row("resident memory, together", stats(runs.map((r) => r.program + r.web)), mib, "MiB");
console.log(`web view processes: ${runs[0]?.webNames}`);
console.log(`web engine's renderer (${RENDERER}): ${[...new Set(runs.map((r) => r.renderer))].join(", ")}`);
