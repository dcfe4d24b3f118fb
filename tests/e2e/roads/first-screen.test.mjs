// The program starts, its page loads in the real web view, the first screen is found by its texts,
// commands go through the page's bridge to the native side and back, the tray reaches the page, an import
// from the loopback provider brings up the frame, and the window hides on close and comes back from the
// tray.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { road, TRAY } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

road("the program shows its page in its own window and answers through the bridge", async (r) => {
  const provider = await r.provider();
  // A link as the program's argument still reaches the program beside the automation switch.
  const app = await r.start({ args: ["quorvatide://e2e"] });

  await r.step("the driver controls the program itself", async () => {
    assert.equal(app.session.capabilities.browserName, "QUORVATIDE");
    assert.equal(app.session.capabilities.browserVersion, "3.0.5");
    assert.match(await app.session.url(), /^qvapp:\/\/localhost\//);
    assert.equal(await app.session.title(), "QUORVATIDE");
  });

  await r.step("the welcome screen with its import form", async () => {
    await app.findText("Добро пожаловать");
    await app.textbox("https://… или quorvatide://…");
    await app.button("Начать →");
  });

  await r.step("a command round trip through the page's bridge", async () => {
    const value = "e2e \u00FCn\u00EFcode \u{1F1E9}\u{1F1EA}";
    assert.deepEqual(await app.invoke("store_set", { key: "e2e_probe", value }), { ok: null });
    assert.deepEqual(await app.invoke("store_get", { key: "e2e_probe" }), { ok: value });
    // The native side really wrote it: one file per key in the app data folder's store.
    const store = path.join(app.appData, "store");
    const files = readdirSync(store);
    assert.ok(files.some((f) => readFileSync(path.join(store, f), "utf8") === value), `no store entry holds the value (${files})`);
    assert.deepEqual(await app.invoke("no_such_command"), { err: "Command no_such_command not found" });
    assert.deepEqual(await app.invoke("plugin:deep-link|get_current"), { ok: ["quorvatide://e2e"] });
  });

  // A long arguments' text (the stored list) crosses in parts, each a message of its own, cut anywhere.
  await r.step("an arguments' text posted in parts reaches the store byte for byte", async () => {
    const value = (n) => "Москва \"q\" \\ \u{1F1E9}\u{1F1EA} \u2028 \u0001 ".repeat(n);
    const answer = await app.session.executeAsync(
      `const [n, done] = arguments;
       const value = ${value.toString()}
       const text = JSON.stringify({ key: "e2e_parts", value: value(n) })
         .replace(/[\\u0080-\\uffff]/g, (c) => "\\\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
       const call = window.__QV__.invokeArgsParts("store_set");
       call.answer.then((v) => done({ ok: v }), (e) => done({ err: String(e) }));
       const ends = [1, 2, text.indexOf("\\\\u") + 3, text.length >> 1, text.length - 1, text.length];
       ends.forEach((end, i) => {
         const part = text.slice(i === 0 ? 0 : ends[i - 1], end);
         setTimeout(() => (i < ends.length - 1 ? call.part(part) : call.last(part)), i);
       });`,
      [100_000],
    );
    assert.deepEqual(answer, { ok: null });
    const store = path.join(app.appData, "store");
    const want = value(100_000);
    assert.ok(
      readdirSync(store).some((f) => readFileSync(path.join(store, f), "utf8") === want),
      "no store entry holds the value",
    );
  });

  // Eight entries; the page replaces the native start texts of the first three lines and the connect item.
  const tray = await r.step("the tray icon with its menu, its texts set by the page", async () => {
    const t = await app.tray();
    await until("the page's tray texts", async () => {
      const items = await t.items();
      const shape = items.map((i) => (i.separator ? "--" : i.enabled ? "item" : "line"));
      assert.deepEqual(shape, ["line", "line", "line", "--", "item", "--", "item", "item"]);
      assert.deepEqual([items[6].label, items[7].label], [TRAY.show, TRAY.quit]);
      return items[0].label !== "\u26AA  Не защищено" && items[4].label !== "Подключиться";
    });
    return t;
  });

  await r.step("the tray's connect item reaches the page: no subscription yet", async () => {
    await tray.click(TRAY.toggle);
    await app.waitForLog(/qv: tray toggle/, "the page's tray://toggle listener");
    await app.findText("Сначала добавьте подписку");
  });

  await r.step("import the provider's subscription through the welcome form", async () => {
    await (await app.textbox("https://… или quorvatide://…")).type(provider.subscriptionUrl);
    await (await app.button("Начать →")).click();
    await until("the provider to be asked for the subscription", () => provider.requests.length > 0);
  });

  await r.step("the frame: title bar with its buttons, the provider's title", async () => {
    await app.findText("Loopback Provider");
    await app.findText("QUORVATIDE");
    for (const name of ["Minimize", "Maximize", "Close"]) await app.button(name);
  });

  await r.step("the title bar's close button hides the window", async () => {
    await (await app.button("Close")).click();
    await until("the page to see itself hidden", async () => (await app.visibility()) === "hidden");
    await until("the window to be unmapped", async () => !(await app.windowShown()));
    assert.ok(app.running(), "the program ended on close");
  });

  await r.step("the tray's show item brings the window back", async () => {
    await tray.click(TRAY.show);
    await until("the window to be mapped", () => app.windowShown());
    await until("the page to see itself visible", async () => (await app.visibility()) === "visible");
  });

  await r.step("the tray's quit item ends the program with status 0", async () => {
    await tray.click(TRAY.quit);
    assert.equal(await app.exitStatus(), 0);
  });
});

// The program's own memory outside the libraries' pages (anonymous), in MiB.
const anonMiB = (pid) => Number(/^Pss_Anon:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]) / 1024;

road("answers through the bridge are let go once the page has them", async (r) => {
  // (the sanitizer's quarantine of freed memory kept small, so that what was let go does not count)
  const app = await r.start({ env: { ASAN_OPTIONS: "detect_leaks=0:quarantine_size_mb=4" } });
  const CALLS = 500;
  const VALUE = 64 * 1024;
  await r.step(`${CALLS} answers of ${VALUE / 1024} KiB each leave the program's memory about as it was`, async () => {
    assert.deepEqual(await app.invoke("store_set", { key: "e2e_large", value: "x".repeat(VALUE) }), { ok: null });
    const read = (n) =>
      app.session.executeAsync(
        `const [n, done] = arguments;
         (async () => {
           let total = 0;
           for (let i = 0; i < n; i++) total += (await window.__QV__.invoke("store_get", { key: "e2e_large" })).length;
           return total;
         })().then(done, (e) => done(String(e)));`,
        [n],
      );
    // A first round lets the allocators reach their working size.
    assert.equal(await read(50), 50 * VALUE);
    const before = anonMiB(app.pid);
    assert.equal(await read(CALLS), CALLS * VALUE);
    const grown = anonMiB(app.pid) - before;
    // Kept, the answers' texts alone would be 31 MiB more, and their arguments' serialised form as much again.
    assert.ok(grown < 12, `the program's memory grew by ${grown.toFixed(1)} MiB over ${CALLS} answers`);
  });
});

road("without --automation the program refuses the driver", async (r) => {
  const app = r.program();
  const stop = new AbortController();
  const session = app.start([], {}, { signal: stop.signal });
  session.catch(() => {}); // awaited below
  await r.step("the program starts as usual: tray icon and web view", async () => {
    await app.tray();
    await until("the web view's process", () => app.pid && app.children().some((c) => c.comm.startsWith("WebKitWebProc")));
  });
  // With the switch, the driver has its session before this point; give it a generous while longer.
  await r.step("the driver gets no session", async () => {
    setTimeout(() => stop.abort(), 3000);
    await assert.rejects(session, /new session: no answer in time/);
    assert.doesNotMatch(app.log(), /automation session/);
    assert.ok(app.running());
  });
});
