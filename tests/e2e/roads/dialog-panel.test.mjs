// The rename and delete dialogs over a screen full of server rows, as the window itself shows them (the
// driver's screenshots do not answer where the web view draws without its compositor), in the dark and the
// light look: the rows' names do not show through the dialog's panel. Where the web view draws no backdrop
// blur, a translucent panel left them sharp, running through its title, field and buttons. Each panel is
// compared with the same dialog over the screen with its rows hidden.
import assert from "node:assert/strict";
import path from "node:path";
import { buttonIn, dialogX, find, rowX } from "../lib/page.mjs";
import { crop, pixelDifference } from "../lib/png.mjs";
import { road } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";
import { frames, picturesOf, savePicture } from "../lib/window.mjs";

const NAMES = [
  "Frankfurt am Main — Premium Unlimited 10 Gbit/s WWWWWWWWWWWW",
  "Amsterdam Reserve Channel for Games and Streaming MMMMMMMMMMMM",
  "Helsinki Backup Route Through The Northern Exchange HHHHHHHHHH",
  "New York Midtown Fiber Uplink With Extra Long Label BBBBBBBBBB",
  "Tokyo Shinjuku Low Latency Gaming Edge Node Number 7 QQQQQQQQQ",
  "London Docklands Anycast Relay For Video Calls KKKKKKKKKKKKKKK",
  "Singapore Marina Bay Experimental Uplink EEEEEEEEEEEEEEEEEEEEEE",
  "Warsaw Central Station Residential Exit Point ZZZZZZZZZZZZZZZZZ",
  "Stockholm Kista Science City Research Tunnel GGGGGGGGGGGGGGGGGG",
  "Zurich Lakeside Private Banking Grade Relay DDDDDDDDDDDDDDDDDDD",
];
const SECRET = Buffer.from("aes-128-gcm:e2e-secret").toString("base64");
const LIST = NAMES.map((n) => `ss://${SECRET}@127.0.0.1:9#${encodeURIComponent(n)}`).join("\n");

const DIALOGS = [
  { name: "rename", open: "Переименовать", title: "Переименовать" },
  { name: "delete", open: "Удалить", title: "Удалить подписку?" },
];

// A channel that differs by more than this is a different pixel. The names behind a translucent panel
// differ from it by 10 (light) to 30 (dark) levels; a blurred backdrop under it by a few.
const TOLERANCE = 8;
// The panel's own pixels that may differ between two pictures: the rename field's blinking caret.
const SAME = 0.002;

// The dialog's panel inside its border and rounded corners, and the boxes of the rows' names, in window
// pixels.
function layout(app, title) {
  return app.session.execute(
    `const k = devicePixelRatio;
     const box = (r) => ({ x: r.x * k, y: r.y * k, width: r.width * k, height: r.height * k });
     const panel = document.querySelector('[role="dialog"][aria-label="' + arguments[0] + '"]');
     const r = panel.getBoundingClientRect();
     const corner = parseFloat(getComputedStyle(panel).borderTopLeftRadius) + 1;
     return {
       panel: box({ x: r.x + 2, y: r.y + corner, width: r.width - 4, height: r.height - 2 * corner }),
       names: [...document.querySelectorAll(".srow-name")].map((n) => box(n.getBoundingClientRect())),
     };`,
    [title],
  );
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// A picture of the whole window once two in a row agree, the page having drawn two frames before each.
async function steady(app, pictures) {
  let last = null;
  return until("the window's picture to settle", async () => {
    await frames(app);
    const now = await pictures.take();
    const settled = last !== null && now && pixelDifference(now, last, 0) === 0;
    last = now;
    return settled && now;
  });
}

const setRowsHidden = (app, hidden) =>
  app.session.execute("document.querySelector('[data-testid=main]').style.visibility = arguments[0] ? 'hidden' : '';", [hidden]);

async function checkDialog(r, app, look, d) {
  const dialog = dialogX(d.title);
  await r.step(`${look}: open the ${d.name} dialog over the rows`, async () => {
    await (await app.button(d.open)).click();
    await find(app, dialog, `the ${d.name} dialog`);
  });
  await r.step(`${look}: the rows' names do not show through the ${d.name} dialog's panel`, async () => {
    const pictures = await picturesOf(r, app);
    const { panel, names } = await layout(app, d.title);
    assert.ok(
      names.some((n) => overlaps(n, panel)),
      `no row's name lies behind the ${d.name} dialog's panel: panel ${JSON.stringify(panel)}, names ${JSON.stringify(names)}`,
    );
    const over = await steady(app, pictures);
    await setRowsHidden(app, true);
    let alone;
    try {
      alone = await steady(app, pictures);
    } finally {
      await setRowsHidden(app, false);
    }
    const stem = path.join(r.dir, `${look}-${d.name}`);
    savePicture(`${stem}-over-rows.ppm`, over);
    savePicture(`${stem}-alone.ppm`, alone);
    assert.ok(pixelDifference(over, alone, TOLERANCE) > 0.01, `hiding the rows changed nothing in the window; see ${stem}-*.ppm`);
    const d2 = pixelDifference(crop(over, panel), crop(alone, panel), TOLERANCE);
    assert.ok(d2 <= SAME, `the rows behind show through the ${d.name} dialog's panel: ${(d2 * 100).toFixed(2)} % of its pixels differ from the dialog over no rows; see ${stem}-over-rows.ppm and ${stem}-alone.ppm`);
  });
  await r.step(`${look}: close the ${d.name} dialog`, async () => {
    await (await buttonIn(app, dialog, "Close")).click();
    await until(`the ${d.name} dialog to close`, async () => (await app.session.findAll("xpath", dialog, "the dialog")).length === 0);
  });
}

road("the rename and delete dialogs hide the rows behind their panel, dark and light", async (r) => {
  const app = await r.start();
  await r.step("import a list of servers with long names; the subscriptions screen shows their rows", async () => {
    const field = await app.textbox("https://… или quorvatide://…");
    await app.session.execute("const f = arguments[0]; f.value = arguments[1]; f.dispatchEvent(new Event('input', { bubbles: true }));", [field, LIST]);
    await (await app.button("Начать →")).click();
    await (await app.button("Профили")).click();
    await find(app, rowX(NAMES.at(-1)), "the last server's row");
  });
  for (const d of DIALOGS) await checkDialog(r, app, "dark", d);
  await r.step("switch to the light look in the settings", async () => {
    await (await app.button("Настройки")).click();
    await (await app.button("Светлая")).click();
    await until("the light look", () => app.session.execute("return document.documentElement.classList.contains('light')"));
    await (await app.button("Профили")).click();
    await find(app, rowX(NAMES.at(-1)), "the last server's row");
  });
  for (const d of DIALOGS) await checkDialog(r, app, "light", d);
});
