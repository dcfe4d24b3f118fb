// A routing profile chosen in the real program changes the configuration the next connect writes: before
// it, a target outside the private ranges is reached through the provider's server; after a routing link
// that sends its address direct, the program's core reaches it itself, while the provider's target still
// goes through the server. Each target says from which address it was reached.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { OUTSIDE_ADDRESS, startOutside } from "../lib/outside.mjs";
import { getThroughProxy, portOpen, PROXY_SOURCE } from "../lib/provider.mjs";
import { quit, startAgain } from "../lib/restart.mjs";
import { road } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const DIRECT_RULE = { type: "field", outboundTag: "direct", ip: [`${OUTSIDE_ADDRESS}/32`] };
const CATCH_ALL = { type: "field", outboundTag: "proxy", network: "tcp,udp" };
// The profile as providers share it: capitalised keys, base64 JSON behind the link's marker.
const PROFILE = { DirectIp: [`${OUTSIDE_ADDRESS}/32`] };
const ROUTING_LINK = `quorvatide://routing/add/${Buffer.from(JSON.stringify(PROFILE)).toString("base64")}`;

// The routing rules of the configuration the last connect wrote for the core.
function writtenRules(app) {
  return JSON.parse(readFileSync(path.join(app.appData, "config.json"), "utf8")).routing.rules;
}

async function connect(r, app) {
  await r.step("connect with the round button", async () => {
    await (await app.button("НЕ ПОДКЛЮЧЕНО")).click();
    await app.button("ПОДКЛЮЧЕНО");
    await until("the core's HTTP port 10809", () => portOpen(10809));
  });
}

// The connections the server carried to this address ("host:port"), by its access log.
const carried = (server, where) => server.accepted().filter((l) => l.split(" ").includes(`tcp:${where}`)).length;

// One request through the program's HTTP port; the address the target saw.
async function seenFrom(url) {
  const answer = await getThroughProxy(url);
  assert.equal(answer.status, 200, answer.body);
  return answer.body.trim();
}

road("a routing profile chosen in the program changes the next connect's configuration", async (r) => {
  const provider = await r.provider();
  const outside = await r.step("start the server outside the private ranges", () => startOutside());
  try {
    const server = provider.servers.vmess;
    const target = `target.test:${provider.target.port}`;
    const direct = `${OUTSIDE_ADDRESS}:${outside.port}`;
    const app = await r.start();

    await r.step("import the provider's subscription and choose its VMess server", async () => {
      await (await app.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
      await (await app.button("Начать →")).click();
      await (await app.findText("Frankfurt VMess")).click();
    });
    await connect(r, app);

    await r.step("without a profile both targets are reached through the server", async () => {
      assert.ok(!JSON.stringify(writtenRules(app)).includes(OUTSIDE_ADDRESS));
      assert.equal(await seenFrom(provider.target.url("/before")), PROXY_SOURCE);
      assert.equal(await seenFrom(outside.url("/before")), PROXY_SOURCE);
      assert.deepEqual([carried(server, target), carried(server, direct)], [1, 1], "the VMess server's access log");
    });

    await quit(r, app);
    // The user opens a routing link: the program starts with it.
    const again = await startAgain(r, app, { args: [ROUTING_LINK] });

    await r.step("the routing link's profile is taken", () => again.findText("Роутинг импортирован (1 правил)"));
    // (the choice of a server lasts one run; without it the fastest one is taken)
    await r.step("choose the VMess server again", async () => (await again.findText("Frankfurt VMess")).click());
    await connect(r, again);

    await r.step("the new configuration sends the outside address direct", async () => {
      const rules = writtenRules(again);
      // Just before the catch-all rule to the server.
      assert.deepEqual(rules.slice(-2), [DIRECT_RULE, CATCH_ALL], JSON.stringify(rules));
      assert.equal(await seenFrom(outside.url("/after")), OUTSIDE_ADDRESS);
      assert.equal(await seenFrom(provider.target.url("/after")), PROXY_SOURCE);
      assert.deepEqual([carried(server, target), carried(server, direct)], [2, 1], "the VMess server's access log");
      assert.deepEqual(outside.hits.map((h) => [h.path, h.peer]), [["/before", PROXY_SOURCE], ["/after", OUTSIDE_ADDRESS]]);
    });

    await quit(r, again);
  } finally {
    await outside.stop();
  }
});
