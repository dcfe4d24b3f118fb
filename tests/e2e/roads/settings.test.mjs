// The frame and the settings screen in the real web view; settings changed there survive a restart of the
// program, and the language switch changes the tray menu's texts (the page sends them; the native show and
// quit items keep theirs).
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { quit, startAgain } from "../lib/restart.mjs";
import { PROGRAM, road, TRAY } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

// A pasted share link is a subscription of its own (no download): enough for the frame.
const LINK = `ss://${Buffer.from("aes-128-gcm:e2e-secret").toString("base64")}@127.0.0.1:9#${encodeURIComponent("Pasted Server")}`;

// The tray's lines the page writes in its language: the status and the connect item (the server line
// names the server, or "fastest" in the language while there is none).
const TRAY_TEXTS = {
  ru: { status: "\u26AA  НЕ ПОДКЛЮЧЕНО", toggle: "Подключить", auto: "Авто · быстрейший" },
  en: { status: "\u26AA  NOT CONNECTED", toggle: "Connect", auto: "Auto · fastest" },
};

async function trayShows(app, lang, server = TRAY_TEXTS[lang].auto) {
  const tray = await app.tray();
  const want = [TRAY_TEXTS[lang].status, server, TRAY_TEXTS[lang].toggle, TRAY.show, TRAY.quit];
  let seen = [];
  await until(`the tray's texts in ${lang}`, async () => {
    const items = await tray.items();
    seen = [items[0].label, items[1].label, items[TRAY.toggle].label, items[6].label, items[7].label];
    return JSON.stringify(seen) === JSON.stringify(want);
  }, { detail: () => `the tray shows: ${seen.join(" | ")}` });
}

const rootHasClass = (app, name) => app.session.execute("return document.documentElement.classList.contains(arguments[0])", [name]);

road("settings survive a restart and the language switch reaches the tray", async (r) => {
  const app = await r.start();

  await r.step("the welcome screen and the tray speak Russian", async () => {
    await app.findText("Добро пожаловать");
    await trayShows(app, "ru");
  });

  await r.step("a pasted link brings up the frame: title bar and sidebar", async () => {
    await (await app.textbox("https://… или quorvatide://…")).type(LINK);
    await (await app.button("Начать →")).click();
    for (const name of ["Minimize", "Maximize", "Close"]) await app.button(name);
    for (const name of ["Главная", "Профили", "Настройки", "+ Добавить подписку"]) await app.button(name);
    await app.findText("Pasted Server");
    await trayShows(app, "ru", "Pasted Server");
  });

  await r.step("the settings screen with the program's version and the device's identifier", async () => {
    await (await app.button("Настройки")).click();
    await app.findText("Kill-switch");
    const hwid = readFileSync(path.join(app.appData, "device_hwid"), "utf8").trim();
    await app.findText(hwid.slice(0, 18));
    assert.equal(await (await app.findText("Версия")).text(), "Версия");
    await app.findText("QUORVATIDE 3.0.5 · sing-box + xray-core");
    assert.equal(await rootHasClass(app, "light"), false);
  });

  await r.step("switch the kill switch and start at login on, the theme to light, the language to English", async () => {
    for (const name of ["Kill-switch", "Запуск при старте ОС"]) {
      const toggle = await app.button(name);
      assert.equal(await toggle.attribute("aria-checked"), "false", name);
      await toggle.click();
      await until(`"${name}" to be on`, async () => (await toggle.attribute("aria-checked")) === "true");
    }
    // Start at login is the desktop's autostart entry.
    const entry = path.join(app.folders.config, "autostart", "quorvatide.desktop");
    assert.ok(existsSync(entry), `no ${entry}`);
    assert.ok(readFileSync(entry, "utf8").includes(`\nExec="${PROGRAM}"\n`), `${entry} does not start the program`);
    await (await app.button("Светлая")).click();
    await until("the light theme on the page's root", () => rootHasClass(app, "light"));
    await (await app.findText("Язык")).click();
    await app.findText("Language");
    await app.findText("English");
    await app.button("Settings");
  });

  await r.step("the tray's texts follow the language", () => trayShows(app, "en", "Pasted Server"));

  await quit(r, app);
  const again = await startAgain(r, app);

  await r.step("after the restart: English, the light theme, the subscription, the tray in English", async () => {
    await again.findText("Pasted Server");
    assert.equal(await rootHasClass(again, "light"), true);
    await trayShows(again, "en", "Pasted Server");
  });

  await r.step("after the restart: the settings screen shows what was set", async () => {
    await (await again.button("Settings")).click();
    for (const name of ["Kill-switch", "Launch at system startup"])
      assert.equal(await (await again.button(name)).attribute("aria-checked"), "true", name);
    assert.equal(await (await again.button("Light")).attribute("aria-checked"), "true");
    await again.findText("English");
    assert.equal(await (await again.findText("Version")).text(), "Version");
  });

  await quit(r, again);
});
