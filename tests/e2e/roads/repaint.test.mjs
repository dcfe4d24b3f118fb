// What the window shows is what the page holds: right after a language switch on the settings screen, and
// right after an import, the window's pixels of a few elements equal those of the same elements drawn afresh
// after a reload. The pictures are the window's own, as the X server holds them (the driver's screenshots
// do not answer where the web view draws without its compositor, and its element screenshots come back
// black).
import assert from "node:assert/strict";
import path from "node:path";
import { importInDialog } from "../lib/page.mjs";
import { crop, pixelDifference } from "../lib/png.mjs";
import { road } from "../lib/road.mjs";
import { xpathLiteral as lit } from "../lib/webdriver.mjs";
import { until } from "../lib/wait.mjs";
import { frames, picturesOf, savePicture } from "../lib/window.mjs";

const LINK = `ss://${Buffer.from("aes-128-gcm:e2e-secret").toString("base64")}@127.0.0.1:9#${encodeURIComponent("Pasted Server")}`;

// Left-over text differs in whole glyphs (1 % of an element and more); a fresh drawing of the same element
// differs by a few anti-aliased pixels at most.
const SAME = 0.003;

// Where each element that `xpaths` names is in the window, in device pixels.
function rectsOf(app, xpaths) {
  return app.session.execute(
    `const ratio = devicePixelRatio;
     return arguments[0].map((x) => {
       const r = document.evaluate(x, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.getBoundingClientRect();
       return { x: r.x * ratio, y: r.y * ratio, width: r.width * ratio, height: r.height * ratio };
     });`,
    [xpaths],
  );
}

// The window's pixels of each element that `xpaths` name ({ name: xpath }), after one more frame. Text that
// comes in late (an answer of the program's) moves what is below it: the picture is kept only when every
// element was in the same place before and after it. The whole picture is kept in the road's folder as
// `<tag>.ppm`.
async function pictures(r, app, xpaths, tag) {
  const names = Object.keys(xpaths);
  for (const name of names) await until(`"${name}" on the page`, async () => (await app.session.findAll("xpath", xpaths[name])).length > 0, { timeout: 30000 });
  const list = names.map((n) => xpaths[n]);
  const window = await picturesOf(r, app);
  const [rects, shot] = await until(`"${names.join('", "')}" in the same place over a picture of the window`, async () => {
    await frames(app);
    const before = await rectsOf(app, list);
    const taken = await window.take();
    return taken && JSON.stringify(await rectsOf(app, list)) === JSON.stringify(before) && [before, taken];
  });
  savePicture(path.join(r.dir, `${tag}.ppm`), shot);
  return Object.fromEntries(names.map((n, i) => [n, crop(shot, rects[i])]));
}

function assertSame(now, fresh, what) {
  const stale = [];
  for (const name of Object.keys(fresh)) {
    const d = pixelDifference(now[name], fresh[name], 24);
    if (d === null || d > SAME) stale.push(`"${name}" (${d === null ? "another size" : `${(d * 100).toFixed(1)} % of its pixels`})`);
  }
  assert.deepEqual(stale, [], `${what}, these differ from their fresh drawing: ${stale.join(", ")}`);
}

async function reload(app) {
  await app.session.cmd("POST", "/refresh", {}, "reload");
  await app.pageLoaded();
}

const SETTINGS = {
  ru: { nav: "Настройки", language: "Язык", headings: ["Подписка", "О прил."], rows: ["Отправлять HWID", "Версия"], reset: "Сбросить настройки" },
  en: { nav: "Settings", language: "Language", headings: ["Subscription", "About"], rows: ["Send HWID", "Version"], reset: "Reset settings" },
};
const settingsX = (lang) => {
  const t = SETTINGS[lang];
  return Object.fromEntries([
    ...t.headings.map((h) => [h, `//h2[normalize-space(.)=${lit(h)}]`]),
    ...t.rows.map((h) => [h, `//*[not(*)][normalize-space(.)=${lit(h)}]`]),
    [t.reset, `//button[normalize-space(.)=${lit(t.reset)}]`],
    // The device id comes with the program's answer, a line of its own: the screen is whole with it.
    ["the device id", "//*[@data-testid='hwid']"],
  ]);
};
// The end of the settings screen in view: the language row and every element compared.
const toSettingsEnd = (app) => app.session.execute("document.querySelector('[data-testid=footer]').scrollIntoView({ block: 'end' })");

road("a language switch on the settings screen repaints every text", async (r) => {
  const app = await r.start();
  await r.step("a pasted link brings up the frame; open the settings at their end", async () => {
    await (await app.textbox("https://… или quorvatide://…")).type(LINK);
    await (await app.button("Начать →")).click();
    await (await app.button(SETTINGS.ru.nav)).click();
    await app.findText(SETTINGS.ru.reset);
    await toSettingsEnd(app);
  });
  for (const [from, to] of [
    ["ru", "en"],
    ["en", "ru"],
  ]) {
    const switched = await r.step(`switch from ${from} to ${to}; the headings, two rows and the reset button as drawn`, async () => {
      await frames(app);
      await (await app.session.find("xpath", `//button[.//*[normalize-space(.)=${lit(SETTINGS[from].language)}]]`, "the language row")).click();
      return pictures(r, app, settingsX(to), `switched-to-${to}`);
    });
    await r.step(`the same elements drawn afresh after a reload in ${to}`, async () => {
      await reload(app);
      await (await app.button(SETTINGS[to].nav, 30000)).click();
      await app.findText(SETTINGS[to].reset);
      await toSettingsEnd(app);
      assertSame(switched, await pictures(r, app, settingsX(to), `reloaded-${to}`), `after the switch to ${to}`);
    });
  }
});

road("right after an import the side bar and the subscription card are drawn", async (r) => {
  const provider = await r.provider();
  const app = await r.start();
  // The card's buttons dim while the servers are measured: its title, traffic and links are compared.
  const frame = {
    "the side bar": "//*[@data-testid='sidebar']",
    "the card's title": "//*[@data-testid='sub-card']//*[contains(@class, 'sub-card-name')]",
    "the card's traffic": "//*[@data-testid='traffic-line']",
    "the card's links": "//*[@data-testid='sub-card']//*[contains(@class, 'sub-links')]",
  };
  await r.step("a pasted link brings up the frame with its side bar and card", async () => {
    await (await app.textbox("https://… или quorvatide://…")).type(LINK);
    await (await app.button("Начать →")).click();
    await pictures(r, app, { "the side bar": frame["the side bar"] }, "pasted");
  });
  const imported = await r.step("import from the provider in the dialog; the side bar and the card as first drawn", async () => {
    await importInDialog(app, provider);
    await app.findText("Loopback Provider");
    return pictures(r, app, frame, "imported");
  });
  await r.step("the same drawn afresh after a reload", async () => {
    await reload(app);
    assertSame(imported, await pictures(r, app, frame, "reloaded"), "right after the import");
  });
});
