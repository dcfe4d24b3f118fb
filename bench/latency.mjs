// What the benchmarks that run the real program's latency run share: the subscription of servers whose
// every probe fails at once, the CPU readings of a process and of its threads, the wait for the program to
// be quiet, one latency run started from the list's refresh button, and the same probes through the
// command driver alone (no page).
import { spawn } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { descendants } from "../tests/e2e/lib/procs.mjs";
import { sleep, until } from "../tests/e2e/lib/wait.mjs";

const TICKS = 100; // USER_HZ

// The subscription: VLESS, Trojan and Shadowsocks links in turn, every one on a loopback port that refuses,
// so that every probe fails at once.
export function links(n) {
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

const ticks = (statText) => {
  const rest = statText.replace(/^.*\) /s, "").split(" ");
  return (Number(rest[11]) + Number(rest[12])) / TICKS;
};
// CPU time (user and system) of a process, in seconds.
export const cpu = (pid) => ticks(readFileSync(`/proc/${pid}/stat`, "utf8"));
// The CPU time of a process's main thread (the page's scripts run on the web process's), in seconds.
export const mainThreadCpu = (pid) => ticks(readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8"));
// CPU time by thread name, numbered pools counted as one ("llvmpipe-0", "llvmpipe-1" as "llvmpipe"), in s.
export function threadCpu(pid) {
  const out = {};
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${t}/stat`, "utf8");
      const name = text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")).replace(/[-:#]?\d+$/, "");
      out[name] = (out[name] ?? 0) + ticks(text);
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

export function webProcess(pid) {
  const web = descendants(pid).find((c) => c.comm.startsWith("WebKitWebProces"));
  if (!web) throw new Error("no web process");
  return web.pid;
}

// The latency run has ended (and the page has drawn its results) when the web process's main thread and the
// program (its probes) have been quiet for two seconds in a row. The list's busy spinner is no sign: an
// import clears it when it ends, while the run it started goes on.
export async function quiet(pid) {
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

export const listShown = (session, n) =>
  until(`${n} servers listed`, async () => Number(await session.execute("return document.querySelector('[data-testid=\"server-count\"]')?.textContent ?? 0")) >= n, {
    timeout: 300_000,
    interval: 250,
  });

export const spinning = (session) => session.execute("return !!document.querySelector('.refresh-btn.spin')");

// The page's animation frames, counted from its own requestAnimationFrame calls: every frame in which one
// of its callbacks runs counts once (they share the frame's time). A run asks for a frame at every batch it
// writes, so during a run that is every frame in which WebKit brings the page up to date (and paints what
// changed: the spinners). Nothing is asked for that the page does not ask for itself, so the count costs
// no frame. Installed once a page load; `pageFrames` reads the count.
const FRAME_COUNTER = `if (!window.__qvBenchFrames) {
  const request = window.requestAnimationFrame.bind(window);
  const count = { frames: 0, last: -1 };
  window.__qvBenchFrames = count;
  window.requestAnimationFrame = (fn) => request((t) => {
    if (t !== count.last) { count.last = t; count.frames++; }
    fn(t);
  });
}`;
export const countFrames = (session) => session.execute(FRAME_COUNTER);
export const pageFrames = (session) => session.execute("return window.__qvBenchFrames?.frames ?? 0");

// Threads of the web process that draw, by the renderer it runs: with the DMA-BUF renderer the GL compositor
// and Mesa's software rasteriser (llvmpipe), Skia's workers; without it WebKit draws no composited layers
// and paints on the main thread, with the page's scripts, and no thread of its own draws.
export const DRAWING_THREADS = /llvmpipe|Compositor|Skia|gallium|glthread/i;
export const drawingCpu = (threads) =>
  Object.entries(threads)
    .filter(([name]) => DRAWING_THREADS.test(name))
    .reduce((t, [, s]) => t + s, 0);
// The names of the web process's threads as they are now (numbered pools once each), with their CPU seconds.
export const threadNames = (pid) =>
  Object.entries(threadCpu(pid))
    .map(([name, s]) => `${name} ${s.toFixed(2)}`)
    .join(", ");

// One latency run started from the list's refresh button, over the program `pid` under `session`: CPU
// seconds of the web process, its main thread (the page's scripts, and without the DMA-BUF renderer its
// painting too), the program, and the web process by thread name; the frames the page drew (countFrames);
// wall seconds until the busy spinner stopped. `during`, where given, runs once the run is under way.
// Returns once the page and the program are quiet.
export async function latencyRun(session, pid, during) {
  const web = webProcess(pid);
  await countFrames(session);
  const reads = async () => ({
    web: cpu(web),
    main: mainThreadCpu(web),
    program: cpu(pid),
    threads: threadCpu(web),
    at: performance.now(),
    frames: await pageFrames(session),
  });
  const before = await reads();
  await session.execute("document.querySelector('.refresh-btn').click()");
  if (!(await spinning(session))) throw new Error("the latency run did not start");
  const seen = during?.();
  await until("the latency run to end", async () => !(await spinning(session)), { timeout: 600_000, interval: 250 });
  const now = await reads();
  await seen;
  const threads = {};
  for (const [name, t] of Object.entries(now.threads)) threads[name] = t - (before.threads[name] ?? 0);
  await quiet(pid);
  return {
    web: now.web - before.web,
    main: now.main - before.main,
    program: now.program - before.program,
    frames: now.frames - before.frames,
    wall: (now.at - before.at) / 1000,
    threads,
  };
}

// The native probes alone: the same probes as the run, 4 at a time, through the command driver `cmd`, with
// its data in `dir`. Wall and CPU seconds.
export async function nativeProbes(cmd, dir, n) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const child = spawn(cmd, [], { env: { ...process.env, XDG_DATA_HOME: dir, TEMP: dir }, stdio: ["pipe", "pipe", "inherit"] });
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
