// Quitting through the tray, or a TERM, INT or HUP from outside: status 0, no process of the program's left
// (web view processes, the core), the TUN lock file removed; also while a core carries traffic, and a list
// still waiting for the store is written first.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { getThroughProxy, portOpen, PROXY_SOURCE } from "../lib/provider.mjs";
import { road, TRAY, TUN_LOCK } from "../lib/road.mjs";
import { alive, blockedSignals, holdsExitSignals, threadsBlockedSignals } from "../lib/procs.mjs";
import { importOnWelcome, stubBrowser } from "../lib/page.mjs";
import { quit, startAgain } from "../lib/restart.mjs";
import { until } from "../lib/wait.mjs";

// A signal from outside ends the program through the same exit as the tray's quit item (lib/restart.mjs).
const bySignal = (signal) => (r, app) =>
  r.step(`send ${signal}`, async () => {
    process.kill(app.pid, signal);
    assert.equal(await app.exitStatus(), 0);
  });

async function endCleanly(r, app, children, end = quit) {
  const lock = path.join(app.folders.temp, TUN_LOCK);
  writeFileSync(lock, "7");
  await end(r, app);
  await r.step("no process of the program's is left", async () => {
    const names = () => children.filter((c) => alive(c.pid)).map((c) => `${c.pid} ${c.cmdline}`);
    await until("the program's processes to end", () => names().length === 0, { detail: () => `still running: ${names().join("; ")}` });
  });
  await r.step("the TUN lock file is removed", () => assert.ok(!existsSync(lock), `${lock} is still there`));
}

road("quitting through the tray ends the program cleanly", async (r) => {
  // What an earlier run may have left: start-up removes both, as in a normal start.
  const stale = [TUN_LOCK, "quorvatide_tun_4242.pid"];
  const app = await r.start({ prepare: (p) => stale.forEach((f) => writeFileSync(path.join(p.folders.temp, f), "4242")) });
  await r.step("start-up removed the stale TUN lock and pid file", () =>
    until("the stale files to go", () => stale.every((f) => !existsSync(path.join(app.folders.temp, f)))),
  );
  const children = await r.step("the web view's processes run", () =>
    until("the program's child processes", () => app.children().length > 0 && app.children()),
  );
  await endCleanly(r, app, children);
});

road("TERM, INT and HUP from outside end the program as the tray's quit does", async (r) => {
  let app = null;
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    app = app ? await startAgain(r, app) : await r.start();
    const children = await r.step("the web view's processes run", () =>
      until("the program's child processes", () => app.children().length > 0 && app.children()),
    );
    await endCleanly(r, app, children, bySignal(signal));
  }
});

const TYPES = { "vmess://": "vmess", "vless://": "vless", "ss://": "shadowsocks" };

async function connect(r, app, provider, link) {
  const [prefix, type] = Object.entries(TYPES).find(([p]) => link.startsWith(p));
  const kind = prefix.slice(0, -3);
  const server = provider.servers[kind];
  await r.step(`connect through the ${kind} server and send a request`, async () => {
    assert.equal(link, server.link);
    const built = await app.invoke("build_xray_config", {
      node: { rawLink: link, type },
      opts: { routing: { domainStrategy: "AsIs" } },
      socksPort: 10808,
      httpPort: 10809,
      listenAddr: "127.0.0.1",
      apiPort: 10085,
      tunnel: false,
    });
    assert.ok("ok" in built, `build_xray_config: ${built.err}`);
    assert.deepEqual(await app.invoke("start_xray", { configJson: JSON.stringify(built.ok) }), { ok: null });
    await until("the core's HTTP port 10809", () => portOpen(10809));
    const answer = await getThroughProxy(provider.target.url(`/via-${kind}`));
    assert.equal(answer.status, 200, answer.body);
    // The target saw the request come from the servers' address, and this server's log has it.
    assert.deepEqual(provider.target.hits.at(-1), { path: `/via-${kind}`, peer: PROXY_SOURCE });
    assert.equal(server.accepted().length, 1, `the ${kind} server's access log`);
  });
}

road("each server of the subscription carries traffic; quitting with a core running stops it", async (r) => {
  const provider = await r.provider();
  const app = await r.start();

  // The program's own HTTP client over TLS to the provider (trusting the suite's CA), as an import does.
  const links = await r.step("download the subscription through the page's bridge", async () => {
    const got = await app.invoke("fetch_subscription_native", { url: provider.subscriptionUrl });
    assert.ok("ok" in got, `fetch_subscription_native: ${got.err}`);
    const sub = JSON.parse(got.ok);
    assert.equal(sub.profile_title, "Loopback Provider");
    assert.equal(sub.update_interval, "12");
    const request = provider.requests[0];
    assert.equal(request.headers["user-agent"], "QUORVATIDE/1.0");
    assert.equal(request.headers["x-device-os"], "Windows");
    return Buffer.from(sub.body, "base64").toString().trim().split("\n");
  });
  assert.equal(links.length, 3);

  for (const [i, link] of links.entries()) {
    await connect(r, app, provider, link);
    if (i === links.length - 1) break; // the last core stays up for the quit
    await r.step("stop the core", async () => {
      assert.deepEqual(await app.invoke("stop_xray"), { ok: null });
      await until("the core's ports to close", async () => !(await portOpen(10809)));
    });
  }

  const children = app.children();
  // A thread that let them act would meet their default action, which ends the program at once.
  await r.step("every thread of the program holds TERM, INT and HUP", () => {
    const masks = threadsBlockedSignals(app.pid);
    assert.ok(Object.keys(masks).length > 1, "the program's threads");
    assert.deepEqual(
      Object.entries(masks).filter(([, mask]) => !holdsExitSignals(mask)),
      [],
      "threads that let an exit signal act",
    );
  });
  // (the program holds its exit signals; its children do not)
  // (the core's runtime blocks signals in a thread for a moment while it starts another one, so its steady
  // mask is read; that runtime also lets TERM, INT and HUP act whatever it was started with, so what a child
  // inherits is held by the process runner's own test)
  await r.step("the core runs as the program's child, with no signal blocked", async () => {
    const core = children.find((c) => /\b(xray|v2ray)\b/.test(c.cmdline));
    assert.ok(core, children.map((c) => c.cmdline).join("; "));
    await until("the core's main thread to block no signal", () => blockedSignals(core.pid) === "0000000000000000", {
      detail: () => `it blocks ${blockedSignals(core.pid)}`,
    });
  });
  await endCleanly(r, app, children);
  await r.step("the core's ports are closed", async () => {
    assert.equal(await portOpen(10808), false);
    assert.equal(await portOpen(10809), false);
  });
});

// The program's own lines: it has asked the page to write what it holds, and (only when the page did not
// answer) it ended without waiting longer.
const ASKED = /^qv: the page writes what it holds before the end$/m;
const BOUND = /qv: the page did not answer in time/;

// A second request to end, sent once the program has asked the page to write (the page is then writing a
// list of megabytes): it is taken into the first, and the program still ends with the page's answer.
const twice = (first, second) => (r, app) =>
  r.step(`${first.label}, then ${second.label} while the page writes`, async () => {
    await first.send(app);
    await app.waitForLog(ASKED, "the program to ask the page to write");
    await second.send(app);
    assert.equal(await app.exitStatus(), 0);
  });
const signal = (name) => ({ label: name, send: (app) => process.kill(app.pid, name) });
const trayQuit = { label: "the tray's quit", send: async (app) => (await app.tray()).click(TRAY.quit) };

// A list too large for the web view's local storage, so that the store's copy is the only one; the page
// writes it there a moment after the import, and the program is ended before that moment.
async function importLargeList(r, app) {
  const provider = await r.provider();
  const userinfo = Buffer.from("aes-128-gcm:e2e-password").toString("base64");
  const names = Array.from({ length: 20000 }, (_, i) => `bulk-${String(i).padStart(5, "0")}`);
  provider.body = () => Buffer.from(names.map((n) => `ss://${userinfo}@127.0.0.1:9#${n}`).join("\n") + "\n").toString("base64");
  await r.step("import the large subscription", () => importOnWelcome(app, provider));
  await r.step("its servers are listed", () => app.findText(names[0], 60000));
  return names;
}

async function waitingListIsWritten(r, end) {
  const app = await r.start();
  const names = await importLargeList(r, app);
  await end(r, app);
  await r.step("the page answered: the program did not end at the bound", () => assert.doesNotMatch(app.log(), BOUND));
  const again = await startAgain(r, app);
  await r.step("after the restart: the list is there", async () => {
    await again.findText(names[0], 60000);
    const list = JSON.parse(readFileSync(path.join(again.appData, "store", "subscriptions.json"), "utf8"));
    assert.equal(list.length, 1);
    assert.equal(list[0].nodes.length, names.length);
  });
  await quit(r, again);
}

// How the program is ended while the list waits for the store.
const ENDS = [
  ["the user quits", quit],
  ["a TERM comes", bySignal("SIGTERM")],
  ["two TERMs come", twice(signal("SIGTERM"), signal("SIGTERM"))],
  ["a TERM and then an INT come", twice(signal("SIGTERM"), signal("SIGINT"))],
  ["the user quits twice", twice(trayQuit, trayQuit)],
  // A terminal's Ctrl-C: the INT reaches the program's whole process group, the web view's processes too.
  [
    "a Ctrl-C reaches the program's process group",
    (r, app) =>
      r.step("send INT to the program's process group", async () => {
        process.kill(-app.pid, "SIGINT");
        assert.equal(await app.exitStatus(), 0);
      }),
  ],
];
for (const [how, end] of ENDS) {
  road(`a list still waiting for the store when ${how} is written before the program ends`, (r) => waitingListIsWritten(r, end), {
    timeout: 180000,
  });
}

// The page's process gone (killed, crashed): the program does not wait for an answer that cannot come.
const webProcess = (app) => app.children().find((c) => /WebKitWebProcess/.test(c.cmdline));
const killPage = (app) => process.kill(webProcess(app).pid, "SIGKILL");
const PAGE_GONE = [
  [
    "a quit after the page's process was killed",
    async (r, app) => {
      await r.step("kill the page's process", () => killPage(app));
      await r.step("quit through the tray", async () => (await app.tray()).click(TRAY.quit));
    },
  ],
  [
    "the page's process killed while the program waits for its answer",
    async (r, app) => {
      // (held, the page cannot answer before it is killed)
      await r.step("hold the page's process, send TERM: the page is asked to write", async () => {
        process.kill(webProcess(app).pid, "SIGSTOP");
        process.kill(app.pid, "SIGTERM");
        await app.waitForLog(ASKED, "the program to ask the page to write");
      });
      await r.step("kill the page's process", () => killPage(app));
    },
  ],
  [
    "the page reloaded while the program waits for its answer",
    async (r, app) => {
      // (a list to write keeps the page from answering before the reload: its write goes to the program
      // and back first)
      await importLargeList(r, app);
      await r.step("the page reloads on the request to end", () =>
        app.session.executeAsync(
          `const done = arguments[0];
           const b = window.__QV__;
           const cb = b.registerCallback(() => location.reload());
           b.invoke("plugin:event|listen", { event: "app://exit-requested", handler: cb }).then(done, (e) => done(String(e)));`,
        ),
      );
      await r.step("send TERM: the page is asked to write", async () => {
        process.kill(app.pid, "SIGTERM");
        await app.waitForLog(ASKED, "the program to ask the page to write");
      });
    },
  ],
];
for (const [how, sequence] of PAGE_GONE) {
  road(`${how}: the program ends without waiting for it`, async (r) => {
    const app = await r.start();
    const children = await r.step("the page's process runs", () => until("the web process", () => webProcess(app) && app.children()));
    // The page takes the program's events once started: the tray's connect item is one, the request to end
    // another, listened to at the same time.
    await r.step("the page listens to the program's events", async () => {
      await (await app.tray()).click(TRAY.toggle);
      await app.waitForLog(/qv: tray toggle/, "the page's tray://toggle listener");
    });
    await sequence(r, app);
    await r.step("the program ends with status 0, before the bound on the wait", async () => {
      assert.equal(await app.exitStatus(), 0);
      assert.doesNotMatch(app.log(), BOUND);
    });
    await r.step("no process of the program's is left", () =>
      until("the program's processes to end", () => children.every((c) => !alive(c.pid))),
    );
  });
}

// The program holds its exit signals; what it starts for the user does not inherit that.
road("a link's handler starts with no signal blocked", async (r) => {
  let browser;
  const app = await r.start({ prepare: (p) => (browser = stubBrowser(p)) });
  await r.step("open a link through the page's opener: the handler started with no signal blocked", async () => {
    assert.deepEqual(await app.invoke("plugin:opener|open_url", { url: "https://example.test/" }), { ok: null });
    await until("the browser to be asked", () => browser.opened().length > 0);
    assert.deepEqual(browser.blocked(), ["0000000000000000"]);
  });
  await quit(r, app);
});

// The program's tasks still fetch over TLS while it ends: each start keeps several downloads going back to
// back and is quit in the middle of them, so the end meets handshakes under way.
road("quitting while downloads are under way ends the program cleanly, each time", async (r) => {
  const provider = await r.provider();
  let app = await r.start();
  for (let round = 1; round <= 3; round++) {
    if (round > 1) app = await startAgain(r, app);
    const before = provider.requests.length;
    await r.step(`round ${round}: downloads run back to back`, async () => {
      await app.session.execute(
        `const [url, loops] = arguments;
         for (let i = 0; i < loops; i++) {
           const next = () => window.__QV__.invoke("fetch_subscription_native", { url }).finally(next);
           next();
         }`,
        [provider.subscriptionUrl, 8],
      );
      // Each download's first handshake reads the system's certificates, slow under the sanitizers on a
      // small machine: a generous limit, as for any wait for state.
      await until("the provider to see the downloads", () => provider.requests.length >= before + 16, {
        timeout: 120000,
      });
    });
    await quit(r, app);
  }
}, { timeout: 600000 });
