// The server list with latencies measured against the provider's servers (a dead one shows "—" and sorts
// last), and a quorvatide://connect/<id> link: the system starts the program with the link as its
// argument, and that start connects through the server the link names.
import assert from "node:assert/strict";
import { getThroughProxy, PROXY_SOURCE, TARGET_NAME } from "../lib/provider.mjs";
import { find, importOnWelcome, rowChosen, rowLatency, rowX, top, trayLabels } from "../lib/page.mjs";
import { quit, startAgain } from "../lib/restart.mjs";
import { road, TRAY } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const LABELS = { vmess: "Frankfurt VMess", vless: "Amsterdam VLESS", ss: "Helsinki SS" };
// The Auto row: "Авто" with its badge.
const AUTO_ROW = `//button[.//*[normalize-space(text())="Авто"]]`;

road("latencies in the server list, a dead server, a connect link given to a new start", async (r) => {
  const provider = await r.provider();
  const { vmess, vless, ss } = provider.servers;
  // The first server of the list is down.
  await r.step("the VMess server goes down", () => vmess.stop());
  const app = await r.start();
  await r.step("import the provider's subscription", () => importOnWelcome(app, provider));

  await r.step("latencies appear in the list; the dead server shows —", async () => {
    // One batch measures all three and lands at once.
    const shown = async () => Promise.all(Object.values(LABELS).map((l) => rowLatency(app, l)));
    const [dead, ...live] = await until("the live servers' latencies", async () => {
      const l = await shown();
      return l.slice(1).every((t) => /^\d+ms$/.test(t)) && l;
    }, { detail: async () => `rows show ${(await shown()).join(", ")}` });
    assert.equal(dead, "—", `the dead server shows ${dead} (the live ones ${live.join(", ")})`);
    // Nothing chosen yet: Auto is.
    assert.match((await (await find(app, AUTO_ROW, "the Auto row")).attribute("class")) ?? "", /\bon\b/);
  });

  await r.step("sorted by latency, the dead server goes last", async () => {
    // (the card's measure button carries the same name as its tooltip: the list's own button, by its text)
    await (await find(app, `//section[.//*[normalize-space(.)="СЕРВЕРЫ"]]//button[normalize-space(.)="По пингу"]`, "the list's sort button")).click();
    const order = async () => {
      const rows = await Promise.all(Object.entries(LABELS).map(async ([k, l]) => [k, await top(await find(app, rowX(l), l))]));
      return rows.sort((a, b) => a[1] - b[1]).map(([k]) => k);
    };
    await until("the dead server below the live ones", async () => (await order()).at(-1) === "vmess", {
      detail: async () => `order: ${(await order()).join(", ")}`,
    });
  });

  await quit(r, app);

  // The node ids are the servers' positions: 1 is the VLESS server.
  const linked = await startAgain(r, app, { args: ["quorvatide://connect/1"], label: "started-by-link" });

  await r.step("the link's server is chosen and connected", async () => {
    await linked.waitForLog(/qv: deep link connect\b/, "the page to take the link");
    await linked.button("ПОДКЛЮЧЕНО", 30000);
    const tray = await linked.tray();
    await until("the tray to say connected", async () => (await trayLabels(tray)).includes("🟢  ПОДКЛЮЧЕНО"));
    assert.ok(await rowChosen(linked, LABELS.vless), "the VLESS row is not the chosen one");
    // Auto is no longer the chosen one.
    const auto = await find(linked, AUTO_ROW, "the Auto row");
    assert.doesNotMatch((await auto.attribute("class")) ?? "", /\bon\b/, "Auto is still chosen");
  });

  await r.step("a request through 127.0.0.1:10809 is carried by the link's server", async () => {
    const answer = await getThroughProxy(provider.target.url("/after-the-link"));
    assert.equal(answer.status, 200, answer.body);
    assert.deepEqual(provider.target.hits.at(-1), { path: "/after-the-link", peer: PROXY_SOURCE });
    const carried = (s) => s.accepted().filter((l) => l.includes(`${TARGET_NAME}:`)).length;
    assert.deepEqual([carried(vless), carried(ss)], [1, 0]);
  });

  await r.step("quit: status 0", async () => {
    await (await linked.tray()).click(TRAY.quit);
    assert.equal(await linked.exitStatus(), 0);
  });
});
