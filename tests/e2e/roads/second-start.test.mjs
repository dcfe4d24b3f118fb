// Starting the program while it runs: a quorvatide:// link goes to the running copy, which imports it as
// it would a link of its own and shows its window, and the later start ends without touching the running
// copy's connection; a start without a link brings the running copy's window up.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, openSync, readFileSync } from "node:fs";
import path from "node:path";
import { getThroughProxy, PROXY_SOURCE } from "../lib/provider.mjs";
import { importOnWelcome } from "../lib/page.mjs";
import { quit, startAgain } from "../lib/restart.mjs";
import { PROGRAM, road } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const CONNECTED = "ПОДКЛЮЧЕНО";
const DISCONNECTED = "НЕ ПОДКЛЮЧЕНО";
const PATHS = ["/sub/one", "/sub/two", "/sub/three", "/sub/four", "/sub/five"];

// A start of the program by the desktop, on the running copy's folders; resolves with its exit status.
// Its output goes to later-<n>.log beside the running copy's log.
let started = 0;
function startWith(app, args) {
  return new Promise((resolve, reject) => {
    const log = openSync(path.join(app.dir, `later-${++started}.log`), "w");
    const child = spawn(PROGRAM, args, {
      stdio: ["ignore", log, log],
      env: {
        ...process.env,
        XDG_DATA_HOME: app.folders.data,
        XDG_CONFIG_HOME: app.folders.config,
        XDG_CACHE_HOME: app.folders.cache,
        TEMP: app.folders.temp,
      },
    });
    closeSync(log);
    child.on("error", reject);
    child.on("exit", (code, signal) => resolve(signal ?? code));
  });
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
    const ended = Promise.all(links.map((link, i) => startWith(app, [link]).then((c) => (codes[i] = c))));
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
    assert.equal(await startWith(app, []), 0);
    await until("the window to be shown", () => app.windowShown());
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
  await quit(r, again);
}, { timeout: 180000 });
