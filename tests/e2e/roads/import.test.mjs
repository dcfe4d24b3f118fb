// Importing the loopback provider's HTTPS subscription in the real program: the servers are listed, the
// provider's title and quota are shown, and all of it is there again after a restart of the program.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import path from "node:path";
import { quit, startAgain } from "../lib/restart.mjs";
import { road } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const SERVERS = ["Frankfurt VMess", "Amsterdam VLESS", "Helsinki SS"];
// The provider's user info: 1 MiB up + 5 MiB down of 100 GiB, until 2100-01-01 (the page's time zone: UTC).
const QUOTA = ["6.0 МБ", "/ 100.0 ГБ", "до 01.01.2100"];
const EXPIRE = 4102444800;

async function showsTheSubscription(app) {
  await app.findText("Loopback Provider");
  await app.findText("СЕРВЕРЫ");
  for (const name of SERVERS) await app.findText(name);
  for (const text of QUOTA) await app.findText(text);
  // The sidebar's days left (counted at the import, so one less is fine across a midnight).
  const days = Math.ceil((EXPIRE - Date.now() / 1000) / 86400);
  await until(`${days} days left in the sidebar`, async () => {
    const xpath = `//*[normalize-space(.)="${days} дн." or normalize-space(.)="${days - 1} дн."]`;
    return (await app.session.findAll("xpath", xpath)).length > 0;
  });
}

road("a subscription imported from the provider is listed with its title and quota, also after a restart", async (r) => {
  const provider = await r.provider();
  const env = { TZ: "UTC" };
  const app = await r.start({ env });

  await r.step("paste the provider's address on the welcome screen and import it", async () => {
    await (await app.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
    await (await app.button("Начать →")).click();
    await until("the provider to be asked for the subscription", () => provider.requests.length > 0);
  });

  await r.step("the servers, the provider's title and the quota are shown", () => showsTheSubscription(app));
  // The page reads a download in a worker; it says so in the console (the program's log) when none starts.
  await r.step("the download was read in the page's worker", () =>
    assert.doesNotMatch(app.log(), /import reader's worker did not start/),
  );
  // (an import may ask twice, the second time with another user agent)
  const asked = provider.requests.length;

  // The page writes the list to its local storage at once and to the native store shortly after a change.
  await r.step("the list reaches the owner-only store", async () => {
    const file = path.join(app.appData, "store", "subscriptions.json");
    // (the store may hold an earlier, empty list until the page's delayed write lands)
    const list = await until("the store's copy of the list with the import", () => {
      try {
        const stored = JSON.parse(readFileSync(file, "utf8"));
        return stored.length > 0 && stored;
      } catch {
        return null;
      }
    });
    assert.equal(list.length, 1);
    assert.equal(list[0].url, provider.subscriptionUrl);
    assert.equal(list[0].profileTitle, "Loopback Provider");
    assert.deepEqual(list[0].nodes.map((n) => n.name.replace(/^\S+ /, "")), SERVERS);
    assert.equal(statSync(file).mode & 0o777, 0o600);
  });

  await quit(r, app);
  const again = await startAgain(r, app, { env });

  await r.step("after the restart: the same servers, title and quota", () => showsTheSubscription(again));
  await r.step("after the restart: nothing was downloaded again", () => assert.equal(provider.requests.length, asked));

  // The import asks for the download's answer as the JSON text the shell received, to read it in its worker.
  await r.step("the shell's text road gives the download's answer as its JSON text, in its pieces; a failure as its text", async () => {
    const both = (url) =>
      again.session.executeAsync(
        `const [url, done] = arguments;
         const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
         const args = { url, sendHwid: false };
         Promise.all([window.__QV__.invoke("fetch_subscription_native", args), window.__QV__.invokeText("fetch_subscription_native", args)].map(settle)).then(done);`,
        [url],
      );
    const [value, text] = await both(provider.subscriptionUrl);
    assert.equal(typeof value.ok, "string");
    // (in the pieces it came in: one, for an answer of less than a megabyte)
    assert.deepEqual(text.ok, [JSON.stringify(value.ok)]);
    const [refused, refusedText] = await both("https://127.0.0.1:1/none");
    assert.equal(typeof refused.err, "string");
    // (two attempts; the message says how long each took to be refused)
    const timeless = (r) => ({ err: typeof r.err === "string" ? r.err.replace(/after \d+ ms/g, "after … ms") : r.err, ok: r.ok });
    assert.deepEqual(timeless(refusedText), timeless(refused));
  });

  await quit(r, again);
});
