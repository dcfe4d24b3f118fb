// The subscriptions screen with two providers: both imported, switching between them by their chips (each
// switch downloads the chosen one afresh), one renamed, the other deleted, and the list as it was left
// after a restart.
import assert from "node:assert/strict";
import { buttonIn, dialogX, find, findAll, importInDialog, importOnWelcome, textOf } from "../lib/page.mjs";
import { quit, startAgain } from "../lib/restart.mjs";
import { road } from "../lib/road.mjs";
import { until } from "../lib/wait.mjs";
import { xpathLiteral as lit } from "../lib/webdriver.mjs";

const FIRST = "Loopback Provider";
const SECOND = "Second Provider";
const RENAMED = "My Loopback";

// The subscriptions screen's chips: buttons that say whether they are pressed (the active subscription).
const CHIPS = "//button[@aria-pressed]";
const chipX = (title) => `${CHIPS}[.//*[normalize-space(.)=${lit(title)}]]`;

async function chips(app) {
  const out = [];
  for (const c of await findAll(app, CHIPS)) out.push([await textOf(app, c), (await c.attribute("aria-pressed")) === "true"]);
  return out;
}
// The chips' titles (without their days) with the pressed one marked "*".
async function shownChips(app) {
  return (await chips(app)).map(([text, on]) => `${on ? "*" : ""}${text.replace(/\s*\d+ дн\.$/, "")}`);
}
function chipsRead(app, expected) {
  return until(`the chips ${expected.join(", ")}`, async () => JSON.stringify(await shownChips(app)) === JSON.stringify(expected), {
    detail: async () => `chips: ${(await shownChips(app)).join(", ")}`,
  });
}

async function switchTo(app, provider, title) {
  const asked = provider.requests.length;
  await (await find(app, chipX(title), `the chip "${title}"`)).click();
  await until(`${title} to be downloaded afresh`, () => provider.requests.length > asked);
}

road("two providers on the subscriptions screen: switch, rename, delete, restart", async (r) => {
  const first = await r.provider();
  const second = await r.provider();
  second.headers["profile-title"] = SECOND;
  const app = await r.start();

  await r.step("import both providers: the welcome form, then the add dialog", async () => {
    await importOnWelcome(app, first);
    await app.findText(FIRST);
    await importInDialog(app, second);
  });

  await r.step("the subscriptions screen shows both, the newest active", async () => {
    await (await app.button("Профили")).click();
    await chipsRead(app, [FIRST, `*${SECOND}`]);
  });

  await r.step("switch to the first by its chip", async () => {
    await switchTo(app, first, FIRST);
    await chipsRead(app, [`*${FIRST}`, SECOND]);
  });

  await r.step("rename the first", async () => {
    await (await app.button("Переименовать")).click();
    const dialog = dialogX("Переименовать");
    const field = await find(app, `${dialog}//input`, "the rename field");
    const value = () => field.session.cmd("GET", `/element/${field.id}/property/value`, undefined, "the rename field's value");
    assert.equal(await value(), FIRST);
    // Backspace over the old name, then the new one.
    await field.type(`${"\uE003".repeat(FIRST.length)}${RENAMED}`);
    await until("the field to hold the new name", async () => (await value()) === RENAMED, {
      detail: async () => `the field holds ${await value()}`,
    });
    await (await buttonIn(app, dialog, "Сохранить")).click();
    await chipsRead(app, [`*${RENAMED}`, SECOND]);
  });

  await r.step("switch to the second and delete it", async () => {
    await switchTo(app, second, SECOND);
    await chipsRead(app, [RENAMED, `*${SECOND}`]);
    await (await app.button("Удалить")).click();
    await (await buttonIn(app, dialogX("Удалить подписку?"), "Да, удалить")).click();
    // The active one deleted: none is active.
    await chipsRead(app, [RENAMED]);
  });

  await r.step("choose the one left", async () => {
    await switchTo(app, first, RENAMED);
    await chipsRead(app, [`*${RENAMED}`]);
  });

  await quit(r, app);

  const again = await startAgain(r, app, { label: "restarted" });
  await r.step("after the restart: the renamed one, active, and nothing else", async () => {
    await (await again.button("Профили")).click();
    await chipsRead(again, [`*${RENAMED}`]);
    assert.equal((await findAll(again, `//*[contains(normalize-space(.), ${lit(SECOND)})]`)).length, 0, `${SECOND} is still on the page`);
  });
});
