// The connect road from the page: a server chosen in the list, the round button, the core running with the
// configuration the program wrote for that server, a request through the local HTTP port that this server
// carried, the traffic counters on screen and in the tray, a core killed from outside coming back with
// auto-reconnect, disconnect, and a quit that leaves no core behind. Then the same connect with a provider
// that serves complete configurations in place of links.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { alive } from "../lib/procs.mjs";
import { getThroughProxy, portOpen, PROXY_SOURCE, TARGET_NAME } from "../lib/provider.mjs";
import { chooseRow, core, find, importOnWelcome, trayLabels } from "../lib/page.mjs";
import { road, TRAY } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const CONNECTED = "ПОДКЛЮЧЕНО";
const DISCONNECTED = "НЕ ПОДКЛЮЧЕНО";
const TRAY_CONNECTED = "🟢  ПОДКЛЮЧЕНО";
const TRAY_DISCONNECTED = "⚪  НЕ ПОДКЛЮЧЕНО";
const SERVER = "Amsterdam VLESS";

// Requests the server carried to the target (its access log's lines for the target's name).
const carried = (server) => server.accepted().filter((l) => l.includes(`${TARGET_NAME}:`));

road("connect from the page through a chosen server, reconnect after a lost core, disconnect", async (r) => {
  const provider = await r.provider();
  const { vless, vmess, ss } = provider.servers;
  const app = await r.start();
  const tray = await app.tray();

  await r.step("import the provider's subscription", () => importOnWelcome(app, provider));

  await r.step("switch auto-reconnect on in the settings", async () => {
    await (await app.button("Настройки")).click();
    const sw = await app.button("Автопереподключение");
    assert.equal(await sw.attribute("aria-checked"), "false");
    await sw.click();
    await until("the switch to show on", async () => (await sw.attribute("aria-checked")) === "true");
    await (await app.button("Главная")).click();
  });

  await r.step(`choose ${SERVER} in the server list`, async () => {
    await chooseRow(app, SERVER);
  });

  const first = await r.step("connect with the round button", async () => {
    await (await app.button(DISCONNECTED)).click();
    await app.button(CONNECTED, 30000);
    // The line under the round button names the server in use (outside the list's rows).
    await find(app, `//*[not(ancestor-or-self::button)][normalize-space(.)="${SERVER}"]`, "the server in use under the round button");
    await until("the tray to say connected", async () => (await trayLabels(tray)).includes(TRAY_CONNECTED));
    // The tunnel check went out through the chosen server.
    assert.ok(provider.target.hits.some((h) => h.path === "/generate_204" && h.peer === PROXY_SOURCE), "no tunnel check reached the target");
    return until("the core", () => core(app));
  });

  await r.step("the core runs with the configuration written for the chosen server", () => {
    assert.ok(first.config, `the core's command line names no configuration: ${first.cmdline}`);
    const config = JSON.parse(readFileSync(first.config, "utf8"));
    const ports = config.inbounds.map((i) => [i.protocol, i.listen, i.port]);
    assert.deepEqual(ports.filter(([p]) => p === "socks" || p === "http").sort(), [
      ["http", "127.0.0.1", 10809],
      ["socks", "127.0.0.1", 10808],
    ]);
    const proxy = config.outbounds.find((o) => o.protocol === "vless");
    assert.ok(proxy, `no VLESS outbound: ${JSON.stringify(config.outbounds.map((o) => o.protocol))}`);
    assert.deepEqual([proxy.settings.vnext[0].address, proxy.settings.vnext[0].port], ["127.0.0.1", vless.port]);
    assert.equal(proxy.streamSettings?.network, "ws");
  });

  // The speeds under the round button: "↓ 1.2 KB/s", "↑ 300 Б/s", then the session's total.
  const totalChip = () => find(app, `//span[starts-with(normalize-space(.), "↓ ")]/following-sibling::span[2]`, "the traffic total");
  await r.step("a request through 127.0.0.1:10809 is carried by the chosen server", async () => {
    const before = await (await totalChip()).text();
    const answer = await getThroughProxy(provider.target.url("/through-the-page"));
    assert.equal(answer.status, 200, answer.body);
    assert.deepEqual(provider.target.hits.at(-1), { path: "/through-the-page", peer: PROXY_SOURCE });
    // (the server writes its access log on its own time)
    await until("the VLESS server's access log to show it", () => carried(vless).length === 1, {
      detail: async () => `its log: ${carried(vless).join(" | ")}`,
    });
    assert.deepEqual([carried(vmess).length, carried(ss).length], [0, 0], "another server carried it");
    // The counters move on screen and in the tray.
    await until("the traffic total on screen to grow", async () => (await (await totalChip()).text()) !== before, {
      detail: async () => `the total still reads ${before}`,
    });
    await until("the tray's speed line", async () => (await trayLabels(tray)).some((l) => /^↓ .+\/s {3}↑ .+\/s$/.test(l)), {
      detail: async () => `tray: ${(await trayLabels(tray)).join(" | ")}`,
    });
  });

  const second = await r.step("the core killed from outside: auto-reconnect brings up a new one", async () => {
    process.kill(first.pid, "SIGKILL");
    await until("a new core", () => {
      const c = core(app);
      return c && c.pid !== first.pid && c;
    }, { timeout: 30000 });
    await app.button(CONNECTED, 30000);
    await until("the new core's HTTP port", () => portOpen(10809));
    const answer = await getThroughProxy(provider.target.url("/after-the-loss"));
    assert.equal(answer.status, 200, answer.body);
    assert.equal(carried(vless).length, 2, "the VLESS server carried the request after the reconnect");
    return until("the core", () => core(app));
  });

  await r.step("disconnect with the round button: the core ends, the ports close", async () => {
    await (await app.button(CONNECTED)).click();
    await app.button(DISCONNECTED);
    await until("the tray to say disconnected", async () => (await trayLabels(tray)).includes(TRAY_DISCONNECTED));
    await until("the core to end", () => !alive(second.pid) && core(app) === null);
    assert.equal(await portOpen(10809), false);
  });

  await r.step("quit through the tray: status 0, no core", async () => {
    const children = app.children();
    await tray.click(TRAY.quit);
    assert.equal(await app.exitStatus(), 0);
    await until("the program's processes to end", () => children.every((c) => !alive(c.pid)));
  });
});

road("connect from the page through a provider's complete configuration", async (r) => {
  const provider = await r.provider();
  provider.body = () => provider.configList();
  const { vless, vmess, ss } = provider.servers;
  const server = "Frankfurt VMess";
  const app = await r.start();

  await r.step("import the provider's list of configurations", () => importOnWelcome(app, provider));
  await r.step(`choose ${server} in the server list`, () => chooseRow(app, server));

  await r.step("connect with the round button", async () => {
    await (await app.button(DISCONNECTED)).click();
    await app.button(CONNECTED, 30000);
    assert.ok(provider.target.hits.some((h) => h.path === "/generate_204" && h.peer === PROXY_SOURCE), "no tunnel check reached the target");
    await until("the core", () => core(app));
  });

  await r.step("the program's configuration is the provider's, on the local ports", () => {
    const config = JSON.parse(readFileSync(path.join(app.appData, "config.json"), "utf8"));
    const local = config.inbounds.filter((i) => i.protocol === "socks" || i.protocol === "http");
    assert.deepEqual(local.map((i) => [i.tag, i.listen, i.port]), [
      ["socks", "127.0.0.1", 10808],
      ["http", "127.0.0.1", 10809],
    ]);
    // The provider's sniffing, with the sniffers that only xray has.
    assert.deepEqual(local[0].sniffing.destOverride, ["http", "tls", "quic", "fakedns"]);
    assert.deepEqual(config.outbounds[0], { tag: "proxy", ...vmess.outbound });
    assert.deepEqual(config.routing.rules.map((rule) => rule.outboundTag), ["api", "direct"]);
  });

  await r.step(`a request through 127.0.0.1:10809 is carried by the ${server} server`, async () => {
    const answer = await getThroughProxy(provider.target.url("/through-the-configuration"));
    assert.equal(answer.status, 200, answer.body);
    assert.deepEqual(provider.target.hits.at(-1), { path: "/through-the-configuration", peer: PROXY_SOURCE });
    await until("the VMess server's access log to show it", () => carried(vmess).length === 1, {
      detail: async () => `its log: ${carried(vmess).join(" | ")}`,
    });
    assert.deepEqual([carried(vless).length, carried(ss).length], [0, 0], "another server carried it");
  });

  await r.step("disconnect with the round button: the core ends", async () => {
    await (await app.button(CONNECTED)).click();
    await app.button(DISCONNECTED);
    await until("the core to end", () => core(app) === null);
  });
});
