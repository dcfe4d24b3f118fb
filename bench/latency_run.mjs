// The real program's latency run over ten thousand servers where every probe fails at once. Two modes:
//   rounds (the default): each round runs the native probes alone (bin/quorvatide-cmd, no page) and then one
//   latency run per form of the page's busy spinners (a style sheet laid over the page's own), in an order
//   that turns round by round so that a machine getting busier or quieter meets every form alike. Prints,
//   per form, the medians and the spread of the web process's CPU time, its main thread's, its drawing
//   threads', the page's animation frames a second, the program's and the run's wall time, and the web
//   process's time against the native probes' own time, whose target is 2x.
//   series (QV_BENCH_SERIES=N): N latency runs in a row in one program, one form, no native probes between
//   them, each run's figures as it ends: whether a run costs more for the runs before it.
// Where the drawing happens depends on the web engine's renderer (bench/renderer.mjs), which the output
// names: with the DMA-BUF renderer in threads of its own (the GL compositor, Mesa's llvmpipe rasteriser);
// without it (the program's choice where no GPU draws) on the web process's main thread, beside the page's
// scripts, so that there the drawing's part is the form's main thread time less that of the form "still"
// (no animation), measured in the same rounds. Frames are counted from the page's own requestAnimationFrame
// calls (bench/latency.mjs), which either renderer runs: the frames in which WebKit brought the page up to
// date (a run asks for one at every batch it writes), painted or not; WEBKIT_SHOW_FPS, which only the
// DMA-BUF renderer's compositor heeds, is printed beside where it logs anything.
// Run through bench/latency_run.sh (it builds what is needed and makes the namespaces and the display).
// QV_BENCH_N servers (10,000), QV_BENCH_ROUNDS rounds (3), QV_BENCH_FORMS the forms to run, by name (all of
// FORMS below; the series runs the first, by default "built"), QV_BENCH_SERIES runs in a row (none: rounds),
// QV_BENCH_RENDERER auto, dmabuf or no-dmabuf (auto: the program's choice); QV_BENCH_SHOTS=1 saves
// screenshots of the display during each form's first run.
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { startProvider } from "../tests/e2e/lib/provider.mjs";
import { Program, PROGRAM, ROOT } from "../tests/e2e/lib/road.mjs";
import { sleep } from "../tests/e2e/lib/wait.mjs";
import { drawingCpu, latencyRun, links, listShown, nativeProbes, quiet, spinning, threadNames, webProcess } from "./latency.mjs";
import { rendererOf, useRenderer } from "./renderer.mjs";

const RENDERER = useRenderer();
const N = Number(process.env.QV_BENCH_N ?? 10_000);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 3);
const SERIES = Number(process.env.QV_BENCH_SERIES ?? 0);
const CMD = path.join(ROOT, "build/default/bin/quorvatide-cmd");
const OUT = path.join(ROOT, "build/bench-latency");
const SPINNERS = ".refresh-btn.spin svg, .turning[data-turning]";
// The forms of the spinners, as style sheets laid over the page's own ("" keeps the page as built).
const FORMS = {
  built: "",
  // a turn in 8 or 6 steps: WebKit draws a frame a step instead of one a display frame
  steps8: `${SPINNERS} { animation-timing-function: steps(8) !important; }`,
  steps6: `${SPINNERS} { animation-duration: 1s !important; animation-timing-function: steps(6) !important; }`,
  // the list's spinner alone (the card's stands still)
  one: ".turning[data-turning] { animation: none !important; }",
  // no animation at all: the floor
  still: "*, *::before, *::after { animation: none !important; }",
};
const forms = (process.env.QV_BENCH_FORMS ?? (SERIES > 0 ? "built" : Object.keys(FORMS).join(","))).split(",");
for (const f of forms) if (!(f in FORMS)) throw new Error(`no form named ${f}`);
const run = promisify(execFile);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)}`;
const figure = (xs) => `${median(xs).toFixed(2)} (${spread(xs)})`;
const row = (label, value) => console.log(`${label.padEnd(50)} ${value}`);

mkdirSync(OUT, { recursive: true });
const provider = await startProvider(path.join(OUT, "provider"));
const body = Buffer.from(links(N)).toString("base64");
provider.body = () => body;
const app = new Program(path.join(OUT, "program"));
const results = Object.fromEntries(forms.map((f) => [f, []]));
const native = [];
let renderer = "";
let composited = false;
let threadsDrawing = "";
try {
  // (the DMA-BUF renderer's compositor then logs the frames it draws a second, which the program's log keeps)
  await app.start(["--automation"], { TZ: "UTC", WEBKIT_SHOW_FPS: "1" });
  await app.pageLoaded();
  await (await app.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
  await (await app.button("Начать →")).click();
  await listShown(app.session, N);
  await quiet(app.pid);
  renderer = rendererOf(app.pid);
  composited = renderer.startsWith("DMA-BUF");
  await app.session.execute("const s = document.createElement('style'); s.id = 'bench-form'; document.head.append(s);");
  const web = webProcess(app.pid);
  // The web process's threads, named, with their CPU time since it started, read 3 s into the first run.
  const sampleThreads = () => (threadsDrawing ? null : sleep(3000).then(() => (threadsDrawing = threadNames(web))));
  const oneRun = async (form, label) => {
    await app.session.execute("document.getElementById('bench-form').textContent = arguments[0];", [FORMS[form]]);
    const shots = process.env.QV_BENCH_SHOTS === "1" && results[form].length === 0;
    const logAt = app.log().length;
    const r = await latencyRun(app.session, app.pid, () => Promise.all([sampleThreads(), shots ? screenshots(form) : null]));
    r.fps = [...app.log().slice(logAt).matchAll(/FPS: ([\d.]+)/g)].map((m) => Number(m[1]));
    results[form].push(r);
    console.error(
      `${label}, ${form}: web ${r.web.toFixed(2)} s, main ${r.main.toFixed(2)} s, ${composited ? `drawing threads ${drawingCpu(r.threads).toFixed(2)} s, ` : ""}` +
        `wall ${r.wall.toFixed(2)} s, frames ${r.frames} (${(r.frames / r.wall).toFixed(1)} a second)` +
        (r.fps.length ? `, compositor's frames a second ${median(r.fps).toFixed(1)}` : ""),
    );
    return r;
  };
  if (SERIES > 0) {
    for (let k = 0; k < SERIES; k++) await oneRun(forms[0], `run ${k + 1}`);
  } else {
    for (let round = 0; round < ROUNDS; round++) {
      native.push(await nativeProbes(CMD, path.join(OUT, "cmd"), N));
      for (let k = 0; k < forms.length; k++) await oneRun(forms[(round + k) % forms.length], `round ${round + 1}`);
    }
  }
} finally {
  await app.stop();
  await provider.stop();
}

// Four screenshots of the display a fifth of a second apart, once the run is under way.
async function screenshots(form) {
  await sleep(1500);
  for (let i = 0; i < 4; i++) {
    if (!(await spinning(app.session))) return;
    await run("import", ["-window", "root", path.join(OUT, `${form}-${i}.png`)], { timeout: 10000 }).catch(() => {});
    await sleep(200);
  }
}

const batches = Math.ceil(N / 4);
console.log(`${PROGRAM}\nweb engine's renderer (${RENDERER}): ${renderer}`);
console.log(`web process's threads (CPU s since its start), 3 s into the first run: ${threadsDrawing}`);
console.log(
  composited
    ? "drawing threads: the GL compositor's, Mesa's rasteriser's and Skia's"
    : "drawing: on the web process's main thread, beside the page's scripts (no thread of its own draws)",
);

if (SERIES > 0) {
  const form = forms[0];
  const rs = results[form];
  console.log(`${SERIES} latency runs in a row in one program over ${N} servers, every probe failing at once (${batches} batches of 4), spinners: ${form}`);
  // (the drawing threads' column only where there are any)
  const drawn = (r) => (composited ? `  ${drawingCpu(r.threads).toFixed(2).padStart(15)}` : "");
  console.log(`run  web CPU  main thread${composited ? "  drawing threads" : ""}  program CPU   wall  frames  web CPU a second of the run  main thread a frame`);
  rs.forEach((r, i) =>
    console.log(
      `${String(i + 1).padStart(3)}  ${r.web.toFixed(2).padStart(7)}  ${r.main.toFixed(2).padStart(11)}${drawn(r)}  ` +
        `${r.program.toFixed(2).padStart(11)}  ${r.wall.toFixed(2).padStart(5)}  ${String(r.frames).padStart(6)}  ${(r.web / r.wall).toFixed(2).padStart(27)}  ` +
        `${r.frames ? `${((r.main * 1000) / r.frames).toFixed(2)} ms` : "—"}`.padStart(19),
    ),
  );
  const web = rs.map((r) => r.web);
  row("web process CPU, median (min–max), s", figure(web));
  row("  last run / first run", `${(web.at(-1) / web[0]).toFixed(2)}x (web CPU a second of the run ${(rs.at(-1).web / rs.at(-1).wall / (rs[0].web / rs[0].wall)).toFixed(2)}x)`);
} else {
  const nativeWall = median(native.map((n) => n.wall));
  console.log(`latency run over ${N} servers, every probe failing at once (${batches} batches of 4), ${ROUNDS} rounds; medians (min–max), s`);
  row("native probes alone (command driver), wall", `${figure(native.map((n) => n.wall))}, CPU ${figure(native.map((n) => n.cpu))}`);
  const stillMain = results.still ? median(results.still.map((r) => r.main)) : null;
  for (const f of forms) {
    const rs = results[f];
    const web = rs.map((r) => r.web);
    console.log(`spinners: ${f}`);
    row("  web process CPU", figure(web));
    row("    its main thread (the page's scripts)", figure(rs.map((r) => r.main)));
    if (composited) row("    its drawing threads (GL, compositor)", figure(rs.map((r) => drawingCpu(r.threads))));
    else if (stillMain !== null && f !== "still") row("    main thread beyond the form still (drawing)", `${(median(rs.map((r) => r.main)) - stillMain).toFixed(2)}`);
    row("  the page's animation frames a second", figure(rs.map((r) => r.frames / r.wall)));
    const fps = rs.flatMap((r) => r.fps);
    if (fps.length) row("  compositor's frames a second (WEBKIT_SHOW_FPS)", figure(fps));
    row("  program CPU", figure(rs.map((r) => r.program)));
    row("  run, wall", figure(rs.map((r) => r.wall)));
    row("  web process CPU / native probes' time", `${(median(web) / nativeWall).toFixed(2)}x (target <= 2x); main thread ${(median(rs.map((r) => r.main)) / nativeWall).toFixed(2)}x`);
  }
}
