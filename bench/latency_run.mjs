// The real program's latency run over ten thousand servers where every probe fails at once, in rounds: each
// round runs the native probes alone (bin/quorvatide-cmd, no page) and then one latency run per form of the
// page's busy spinners (a style sheet laid over the page's own), in an order that turns round by round so
// that a machine getting busier or quieter meets every form alike. Prints, per form, the medians and the
// spread of the web process's CPU time, its main thread's (the page's scripts), its drawing threads' (the
// software GL rasteriser and the compositor), the frames WebKit draws a second (WEBKIT_SHOW_FPS), the
// program's and the run's wall time, and the web process's time against the native probes' own time, whose
// target is 2x.
// Run through bench/latency_run.sh (it builds what is needed and makes the namespaces and the display).
// QV_BENCH_N servers (10,000), QV_BENCH_ROUNDS rounds (3), QV_BENCH_FORMS the forms to run, by name
// (all of FORMS below); QV_BENCH_SHOTS=1 saves screenshots of the display during each form's first run.
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { startProvider } from "../tests/e2e/lib/provider.mjs";
import { Program, PROGRAM, ROOT } from "../tests/e2e/lib/road.mjs";
import { sleep } from "../tests/e2e/lib/wait.mjs";
import { latencyRun, links, listShown, nativeProbes, quiet, spinning } from "./latency.mjs";

const N = Number(process.env.QV_BENCH_N ?? 10_000);
const ROUNDS = Number(process.env.QV_BENCH_ROUNDS ?? 3);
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
const forms = (process.env.QV_BENCH_FORMS ?? Object.keys(FORMS).join(",")).split(",");
for (const f of forms) if (!(f in FORMS)) throw new Error(`no form named ${f}`);
const run = promisify(execFile);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const spread = (xs) => `${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)}`;
const figure = (xs) => `${median(xs).toFixed(2)} (${spread(xs)})`;
// Threads that draw: the software GL rasteriser's pool, the compositor, Skia's workers.
const drawing = (threads) =>
  Object.entries(threads)
    .filter(([name]) => /llvmpipe|Compositor|Skia|gallium|glthread/i.test(name))
    .reduce((t, [, s]) => t + s, 0);

mkdirSync(OUT, { recursive: true });
const provider = await startProvider(path.join(OUT, "provider"));
const body = Buffer.from(links(N)).toString("base64");
provider.body = () => body;
const app = new Program(path.join(OUT, "program"));
const results = Object.fromEntries(forms.map((f) => [f, []]));
const native = [];
try {
  // (WebKit then logs the frames it draws a second, which the program's log keeps)
  await app.start(["--automation"], { TZ: "UTC", WEBKIT_SHOW_FPS: "1" });
  await app.pageLoaded();
  await (await app.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
  await (await app.button("Начать →")).click();
  await listShown(app.session, N);
  await quiet(app.pid);
  await app.session.execute("const s = document.createElement('style'); s.id = 'bench-form'; document.head.append(s);");
  for (let round = 0; round < ROUNDS; round++) {
    native.push(await nativeProbes(CMD, path.join(OUT, "cmd"), N));
    for (let k = 0; k < forms.length; k++) {
      const form = forms[(round + k) % forms.length];
      await app.session.execute("document.getElementById('bench-form').textContent = arguments[0];", [FORMS[form]]);
      const shots = process.env.QV_BENCH_SHOTS === "1" && results[form].length === 0;
      const taking = shots ? screenshots(form) : null;
      const logAt = app.log().length;
      const r = await latencyRun(app.session, app.pid);
      await taking;
      r.fps = [...app.log().slice(logAt).matchAll(/FPS: ([\d.]+)/g)].map((m) => Number(m[1]));
      results[form].push(r);
      console.error(`round ${round + 1}, ${form}: web ${r.web.toFixed(2)} s, main ${r.main.toFixed(2)} s, drawing ${drawing(r.threads).toFixed(2)} s, wall ${r.wall.toFixed(2)} s, frames a second ${r.fps.length ? median(r.fps).toFixed(1) : "none"}`);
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
const nativeWall = median(native.map((n) => n.wall));
const row = (label, value) => console.log(`${label.padEnd(50)} ${value}`);
console.log(`${PROGRAM}\nlatency run over ${N} servers, every probe failing at once (${batches} batches of 4), ${ROUNDS} rounds; medians (min–max), s`);
row("native probes alone (command driver), wall", `${figure(native.map((n) => n.wall))}, CPU ${figure(native.map((n) => n.cpu))}`);
for (const f of forms) {
  const rs = results[f];
  const web = rs.map((r) => r.web);
  console.log(`spinners: ${f}`);
  row("  web process CPU", figure(web));
  row("    its main thread (the page's scripts)", figure(rs.map((r) => r.main)));
  row("    its drawing threads (GL, compositor)", figure(rs.map((r) => drawing(r.threads))));
  const fps = rs.flatMap((r) => r.fps);
  row("  frames drawn a second, during and after the run", fps.length ? figure(fps) : "none logged");
  row("  program CPU", figure(rs.map((r) => r.program)));
  row("  run, wall", figure(rs.map((r) => r.wall)));
  row("  web process CPU / native probes' time", `${(median(web) / nativeWall).toFixed(2)}x (target <= 2x); main thread ${(median(rs.map((r) => r.main)) / nativeWall).toFixed(2)}x`);
}
