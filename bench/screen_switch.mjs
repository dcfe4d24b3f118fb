// The switch from the welcome screen to the main screen after an import, as the window itself shows it (the
// X server's picture of the window, not the web view's own), with each renderer of the web engine (see
// bench/renderer.mjs): the time from the first server's row on the page to the window's first picture of
// the main screen, how many runs showed anything else 1 s and 2 s after the rows, and the web process's CPU
// time from the rows to that picture and over the whole watch.
// QV_BENCH_ROUNDS rounds (10), each starting the program once per renderer in turn (QV_BENCH_RENDERERS,
// "auto,dmabuf,no-dmabuf"); each run watches the window for QV_BENCH_WATCH_MS after the rows (12,000).
// Run through bench/screen_switch.sh (it builds what is needed and makes the namespaces and the display).
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startProvider } from "../tests/e2e/lib/provider.mjs";
import { Program, PROGRAM, ROOT } from "../tests/e2e/lib/road.mjs";
import { importAsShown } from "../tests/e2e/lib/window.mjs";
import { cpu, webProcess } from "./latency.mjs";
import { RENDERERS, rendererOf, useRenderer } from "./renderer.mjs";

const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 10);
const WATCH_MS = Number(process.env.QV_BENCH_WATCH_MS ?? 12_000);
const NAMES = (process.env.QV_BENCH_RENDERERS ?? "auto,dmabuf,no-dmabuf").split(",");
const OUT = path.join(ROOT, "build/bench-screen-switch");

// Each run's renderer comes from its own environment, not this process's.
useRenderer("auto");
mkdirSync(OUT, { recursive: true });
const provider = await startProvider(path.join(OUT, "provider"));
const runs = Object.fromEntries(NAMES.map((n) => [n, []]));
try {
  for (let round = 1; round <= ROUNDS; round++) {
    for (const name of NAMES) {
      if (!(name in RENDERERS)) throw new Error(`QV_BENCH_RENDERERS: ${name} is none of ${Object.keys(RENDERERS).join(", ")}`);
      const app = new Program(path.join(OUT, `${name}-${round}`));
      const value = RENDERERS[name];
      try {
        await app.start(["--automation"], value === undefined ? {} : { WEBKIT_DISABLE_DMABUF_RENDERER: value });
        await app.pageLoaded();
        const web = webProcess(app.pid);
        const { taken, shown } = await importAsShown(app, provider, { ms: WATCH_MS, also: () => cpu(web) });
        const rows = taken[0].also;
        const run = {
          renderer: rendererOf(app.pid),
          shown: shown?.at ?? null,
          cpuToShown: (shown ?? taken.at(-1)).also - rows,
          cpuWatch: taken.at(-1).also - rows,
        };
        runs[name].push(run);
        const when = run.shown === null ? `not within ${WATCH_MS} ms` : `${run.shown} ms`;
        console.log(`round ${round} ${name.padEnd(10)} main screen in the window ${when} after the rows; web process CPU ${run.cpuToShown.toFixed(2)} s to it, ${run.cpuWatch.toFixed(2)} s over the watch`);
      } finally {
        await app.stop();
      }
    }
  }
} finally {
  await provider.stop();
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return { median: v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2, min: v[0], max: v.at(-1) };
}
const spread = (s, fmt) => `${fmt(s.median)} (${fmt(s.min)}–${fmt(s.max)})`;
console.log(`\n${PROGRAM}\nthe main screen in the window after an import, ${ROUNDS} rounds (under WebKitWebDriver and Xvfb); median (range)`);
for (const name of NAMES) {
  const r = runs[name];
  const late = (ms) => r.filter((x) => x.shown === null || x.shown > ms).length;
  // (a run that never showed it counts as the watch's length)
  const shown = stats(r.map((x) => x.shown ?? WATCH_MS));
  console.log(`${name}: ${[...new Set(r.map((x) => x.renderer))].join(", ")}`);
  const line = (label, value) => console.log(`  ${label.padEnd(52)} ${value}`);
  line("rows on the page to the main screen in the window", spread(shown, (x) => `${x.toFixed(0)} ms`));
  line("runs not showing it 1 s / 2 s after the rows", `${late(1000)} / ${late(2000)} of ${r.length}`);
  line("web process CPU, rows to the main screen shown", spread(stats(r.map((x) => x.cpuToShown)), (x) => `${x.toFixed(2)} s`));
  line(`web process CPU, rows to the watch's end (${WATCH_MS / 1000} s)`, spread(stats(r.map((x) => x.cpuWatch)), (x) => `${x.toFixed(2)} s`));
}
