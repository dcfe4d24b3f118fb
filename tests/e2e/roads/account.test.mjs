// The account road against a scripted loopback panel named by the subscription: the program logs in with
// the subscription's address, the account screen shows the balance, tariffs and payments, and a top-up's
// payment page opens in the desktop's browser only over https.
import assert from "node:assert/strict";
import path from "node:path";
import { startPanel, PANEL_TOKEN } from "../lib/panel.mjs";
import { buttonIn, dialogX, find, findAll, importOnWelcome, stubBrowser } from "../lib/page.mjs";
import { road, TRAY } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";

const TOPUP = "Пополнить баланс";

road("the account panel: log in, balance and tariffs, a payment page only over https", async (r) => {
  const provider = await r.provider();
  const panel = await r.step("start the loopback account panel", () => startPanel(path.join(r.dir, "panel")));
  r.providers.push(panel); // stopped with the provider at the road's end
  provider.headers["cabinet-url"] = panel.url;
  panel.paymentUrls.yookassa = "http://pay.provider.test/yookassa/1";
  let browser;
  const app = await r.start({ prepare: (p) => (browser = stubBrowser(p)) });

  await r.step("import the subscription: the program logs in to its panel", async () => {
    await importOnWelcome(app, provider);
    await until("the login", () => panel.to("/api/client/auth/by-subscription").length > 0);
    assert.deepEqual(panel.to("/api/client/auth/by-subscription")[0].body, { subscriptionUrl: provider.subscriptionUrl });
  });

  await r.step("the account screen: who, balance, tariffs, payments", async () => {
    await (await app.button("Кабинет")).click();
    await app.findText("subscriber@provider.test");
    assert.equal(await (await app.findText("1250 ₽")).text(), "1250 ₽");
    for (const text of ["Месяц", "30 дн. · 3 устр.", "199 ₽", "Год", "1990 ₽", "Пополнение картой", "500 ₽"]) await app.findText(text);
    // The panel saw the token on the requests that need it.
    for (const p of ["/api/public/tariffs", "/api/client/payments"]) {
      assert.equal(panel.to(p).at(-1)?.headers.authorization, `Bearer ${PANEL_TOKEN}`, p);
    }
  });

  await r.step("top up with a method whose payment page is plain http: refused", async () => {
    await (await app.button("Пополнить")).click();
    const dialog = dialogX(TOPUP);
    await (await buttonIn(app, dialog, "YooKassa · карты, СБП")).click();
    await app.findText("Не удалось создать платёж");
    const asked = panel.to("/api/client/yookassa/create-payment");
    assert.equal(asked.length, 1);
    assert.deepEqual(asked[0].body, { amount: 300, currency: "rub" });
    assert.equal((await findAll(app, dialog)).length, 1, "the dialog closed");
    assert.deepEqual(browser.opened(), []);
  });

  await r.step("top up with a method whose payment page is https: opened in the browser", async () => {
    const dialog = dialogX(TOPUP);
    await (await buttonIn(app, dialog, "Crypto Pay · крипта")).click();
    await app.findText("Страница оплаты открыта в браузере");
    await until("the browser to be asked", () => browser.opened().length > 0);
    assert.deepEqual(browser.opened(), [panel.paymentUrls.cryptopay]);
    await until("the dialog to close", async () => (await findAll(app, dialog)).length === 0);
  });

  await r.step("quit", async () => {
    await (await app.tray()).click(TRAY.quit);
    assert.equal(await app.exitStatus(), 0);
  });
});
