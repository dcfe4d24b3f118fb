// Starting the program while it runs: a quorvatide:// link goes to the running copy, which imports it as
// it would a link of its own and shows its window, and the later start ends without touching the running
// copy's connection; a start without a link brings the running copy's window up. A link that is not UTF-8
// is refused, and so is a start beside a copy that holds the program's name without answering; a quit
// while handed-over links download ends the program all the same.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import { getThroughProxy, PROXY_SOURCE, serverCertificate } from "../lib/provider.mjs";
import { importOnWelcome } from "../lib/page.mjs";
import { quit, startAgain } from "../lib/restart.mjs";
import { PROGRAM, road } from "../lib/road.mjs";
import { blockedSignals, holdsExitSignals, threads } from "../lib/procs.mjs";
import { until } from "../lib/wait.mjs";

const CONNECTED = "ПОДКЛЮЧЕНО";
const DISCONNECTED = "НЕ ПОДКЛЮЧЕНО";
const PATHS = ["/sub/one", "/sub/two", "/sub/three", "/sub/four", "/sub/five"];

// A start of the program by the desktop, on the running copy's folders (`command` runs it, the program
// itself by default): the child, and its exit status once it has ended. Its output goes to later-<n>.log
// beside the running copy's log.
let started = 0;
function startWith(app, args, command = PROGRAM) {
  const log = path.join(app.dir, `later-${++started}.log`);
  const fd = openSync(log, "w");
  const child = spawn(command, args, {
    stdio: ["ignore", fd, fd],
    env: {
      ...process.env,
      XDG_DATA_HOME: app.folders.data,
      XDG_CONFIG_HOME: app.folders.config,
      XDG_CACHE_HOME: app.folders.cache,
      TEMP: app.folders.temp,
    },
  });
  closeSync(fd);
  const ended = new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code, signal) => resolve(signal ?? code));
  });
  return { child, ended, output: () => readFileSync(log, "utf8") };
}

// An HTTPS server on loopback that takes requests and never answers them.
async function stallingServer(dir) {
  mkdirSync(dir, { recursive: true });
  const paths = [];
  const server = https.createServer(await serverCertificate(dir), (req) => paths.push(req.url));
  await new Promise((resolve, reject) => server.listen(0, "127.0.0.1", resolve).on("error", reject));
  return {
    paths,
    url: (p) => `https://127.0.0.1:${server.address().port}${p}`,
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The system-proxy switch as the running copy's record holds it.
function proxySwitch(app) {
  let entries = {};
  try {
    entries = JSON.parse(readFileSync(path.join(app.appData, "host-registry.json"), "utf8"));
  } catch {
    return null;
  }
  const entry = Object.values(entries).find((e) => String(e.name).toLowerCase() === "proxyenable");
  return entry ? String(entry.data) : null;
}

const storedUrls = (app) => app.session.execute("return JSON.parse(localStorage.getItem('subscriptions') || '[]').map((s) => s.url)");

road("links opened while the program runs reach the running copy, which stays connected", async (r) => {
  const provider = await r.provider();
  const app = await r.start();
  const links = PATHS.map((p) => `quorvatide://import/${provider.subscriptionUrl.replace("/sub/e2e", p)}`);

  await r.step("import the provider's subscription", () => importOnWelcome(app, provider));
  const switchedOn = await r.step("connect with the round button", async () => {
    await (await app.button(DISCONNECTED, 20000)).click();
    await app.button(CONNECTED, 30000);
    return until("the system proxy to be switched on", () => {
      const v = proxySwitch(app);
      return v !== null && !/^(0x)?0+$/.test(v) && v;
    });
  });

  await r.step("close the window: the program lives on in the tray", async () => {
    await app.invoke("plugin:window|close");
    await until("the window to be hidden", async () => !(await app.windowShown()));
  });

  await r.step("five links opened at once: each start hands its link over and ends with status 0", async () => {
    const codes = links.map(() => "running");
    const ended = Promise.all(links.map((link, i) => startWith(app, [link]).ended.then((c) => (codes[i] = c))));
    await until("the five starts to end", () => codes.every((c) => c !== "running"), {
      timeout: 45000,
      detail: () => `exit statuses: ${codes.join(", ")}`,
    });
    await ended;
    assert.deepEqual(codes, [0, 0, 0, 0, 0]);
    // As a new start would, the running copy shows its window for a link.
    await until("the window to be shown", () => app.windowShown());
  });

  await r.step("the running copy imported all five", async () => {
    await until("the provider to be asked for the five addresses", () => PATHS.every((p) => provider.requests.some((q) => q.path === p)), { timeout: 30000 });
    await until("six subscriptions in the page's list", async () => (await storedUrls(app)).length === 6, {
      timeout: 30000,
      detail: async () => JSON.stringify(await storedUrls(app)),
    });
  });

  await r.step("the running copy is still connected, its system proxy still on", async () => {
    assert.ok(app.running(), "the running copy ended");
    await app.button(CONNECTED);
    assert.equal(proxySwitch(app), switchedOn);
    const answer = await getThroughProxy(provider.target.url("/still-connected"));
    assert.equal(answer.status, 200, answer.body);
    assert.deepEqual(provider.target.hits.at(-1), { path: "/still-connected", peer: PROXY_SOURCE });
  });

  await r.step("a start without a link brings the hidden window up and ends", async () => {
    await app.invoke("plugin:window|close");
    await until("the window to be hidden", async () => !(await app.windowShown()));
    assert.equal(await startWith(app, []).ended, 0);
    await until("the window to be shown", () => app.windowShown());
    assert.ok(app.running(), "the running copy ended");
  });

  await r.step("a link that is not UTF-8 is refused: that start ends with status 1 and says why", async () => {
    const later = startWith(app, ["-c", `exec "$0" "$(printf 'quorvatide://import/\\377\\376')"`, PROGRAM], "sh");
    assert.equal(await later.ended, 1);
    assert.match(later.output(), /start refused: the link given is not UTF-8 text/);
    assert.ok(app.running(), "the running copy ended");
  });

  // As while a copy finishes its shut-down: its loop has ended, its name is still held until it exits.
  await r.step("beside a copy that holds the name but does not answer, a start ends with status 1", async () => {
    process.kill(app.pid, "SIGSTOP");
    const later = startWith(app, [links[0]]);
    try {
      // (the bus gives up on the running copy's answer after 25 s)
      await until("the later start to end", () => later.child.exitCode !== null || later.child.signalCode !== null, {
        timeout: 60000,
        detail: () => later.output(),
      });
      assert.equal(later.child.exitCode, 1);
      assert.match(later.output(), /start refused: a copy of the program holds its name on the session bus but does not answer/);
      // Such a start ends at a TERM while it waits, as one that runs no loop of its own should: while it
      // waits for the copy's answer (its bus thread made), its main thread lets the exit signals act.
      const termed = startWith(app, [links[1]]);
      await until(
        "the later start to wait for the copy with its exit signals acting",
        () => threads(termed.child.pid) > 1 && !holdsExitSignals(blockedSignals(termed.child.pid) ?? "4003"),
        { detail: () => `its main thread blocks ${blockedSignals(termed.child.pid)}` },
      );
      termed.child.kill("SIGTERM");
      assert.equal(await termed.ended, "SIGTERM");
      // It ended of the TERM while it waited, not once the bus had given up on the copy.
      assert.doesNotMatch(termed.output(), /start refused/);
    } finally {
      later.child.kill("SIGKILL");
      process.kill(app.pid, "SIGCONT");
    }
    assert.ok(app.running(), "the running copy ended");
  });

  await quit(r, app);
  const again = await startAgain(r, app);
  await r.step("after a restart: all five imports are there", async () => {
    const urls = await until("the list to be read", async () => {
      const list = await storedUrls(again);
      return list.length > 0 && list;
    });
    assert.deepEqual([...urls].sort(), [provider.subscriptionUrl, ...links.map((l) => l.slice("quorvatide://import/".length))].sort());
  });

  // The downloads under way end with the program rather than at their time limits.
  const stalling = await r.step("start a server that never answers", () => stallingServer(path.join(again.dir, "stalling")));
  try {
    await r.step("twelve links handed over at once, whose downloads stall: each start ends with status 0", async () => {
      const starts = Array.from({ length: 12 }, (_, i) => startWith(again, [`quorvatide://import/${stalling.url(`/sub/stall-${i}`)}`]));
      assert.deepEqual(await Promise.all(starts.map((s) => s.ended)), Array(12).fill(0));
      await until("the running copy to ask for them", () => stalling.paths.length > 0);
    });
    await quit(r, again);
    // (work that ignored the stop would hold the end a few seconds, and say so)
    await r.step("the stalled downloads ended with the stop", () => assert.doesNotMatch(again.log(), /qv: work still running at the end/));
  } finally {
    await stalling.stop();
  }
}, { timeout: 240000 });
