// What the roads of the page's screens share beyond lib/road.mjs: finding things inside a dialog or a
// screen, the import form, the server list's rows, the core the program runs, and a stand-in for the
// desktop's browser.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { until } from "./wait.mjs";
import { xpathLiteral as lit } from "./webdriver.mjs";

// The import form's texts (the page starts in Russian).
export const IMPORT = { field: "https://… или quorvatide://…", start: "Начать →", add: "+ Добавить подписку", dialog: "Новая подписка" };

// The first element the XPath finds, waited for.
export function find(app, xpath, what, timeout = 30000) {
  return until(what, async () => (await app.session.findAll("xpath", xpath, what))[0], { timeout });
}
// Every element the XPath finds now.
export function findAll(app, xpath, what = xpath) {
  return app.session.findAll("xpath", xpath, what);
}

// XPaths by role and name: a dialog by its title, a button by its accessible name (under `scope`).
export const dialogX = (title) => `//*[@role="dialog"][@aria-label=${lit(title)}]`;
export const buttonX = (name, scope = "") =>
  `${scope}//button[@aria-label=${lit(name)} or normalize-space(.)=${lit(name)}]`;
// A server row: the list's button that holds the server's label (the name without its flag).
export const rowX = (label) => `//button[.//*[normalize-space(.)=${lit(label)}]]`;

export function buttonIn(app, scope, name, timeout) {
  return find(app, buttonX(name, scope), `the button "${name}" in ${scope}`, timeout);
}

// Imports through the welcome screen's form and waits for the provider to be asked.
export async function importOnWelcome(app, provider) {
  const asked = provider.requests.length;
  await (await app.textbox(IMPORT.field)).type(provider.subscriptionUrl);
  await (await app.button(IMPORT.start)).click();
  await until("the provider to be asked for the subscription", () => provider.requests.length > asked);
}

// Imports through the "+ Добавить подписку" dialog (the side bar's button) and waits for it to close.
export async function importInDialog(app, provider) {
  const asked = provider.requests.length;
  await (await app.button(IMPORT.add)).click();
  const dialog = dialogX(IMPORT.dialog);
  await (await find(app, `${dialog}//textarea[@placeholder=${lit(IMPORT.field)}]`, "the import dialog's field")).type(provider.subscriptionUrl);
  await (await buttonIn(app, dialog, IMPORT.start)).click();
  await until("the provider to be asked for the subscription", () => provider.requests.length > asked);
  await until("the import dialog to close", async () => (await findAll(app, dialog)).length === 0);
}

// The text of a server's row ("Amsterdam VLESS VLESS WS 3ms"), and whether it is the chosen one.
export async function rowText(app, label) {
  return (await find(app, rowX(label), `the server row "${label}"`)).text();
}
export async function rowChosen(app, label) {
  const cls = await (await find(app, rowX(label), `the server row "${label}"`)).attribute("class");
  return /\bon\b/.test(cls ?? "");
}
// Clicks a server's row and waits for it to be the chosen one; when it never is, says which row is and what
// was drawn at the clicked row's centre (a dialog, a banner, a row that moved under the pointer).
export async function chooseRow(app, label) {
  const row = await find(app, rowX(label), `the row "${label}"`);
  await row.click();
  await until("the row to be the chosen one", () => rowChosen(app, label), {
    detail: () =>
      app.session.execute(
        `const rows = [...document.querySelectorAll("button.srow")].map((b) => (b.classList.contains("on") ? "[chosen] " : "") + b.textContent.trim());
         const el = arguments[0];
         let hit = "the row is no longer in the page";
         if (el.isConnected) {
           const r = el.getBoundingClientRect();
           const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
           hit = at ? "at its centre: " + at.tagName + "." + String(at.className) + " " + (at.textContent || "").trim().slice(0, 60) : "nothing at its centre";
         }
         return "rows: " + rows.join(" | ") + "\\n" + hit;`,
        [row],
      ),
  });
}
// An element's text as the document holds it, spaces collapsed (WebKit's rendered text of a chip leaves
// out a title cut short by an ellipsis).
export function textOf(app, el) {
  return app.session.execute("return arguments[0].textContent.replace(/\\s+/g, ' ').trim()", [el]);
}

// Where an element stands on the page, from the top.
export async function top(el) {
  return (await el.session.cmd("GET", `/element/${el.id}/rect`, undefined, `position of ${el.description}`)).y;
}

// The latency a row shows: "12ms", or "—" when none.
export async function rowLatency(app, label) {
  const text = await rowText(app, label);
  return /(\d+ms|—)$/.exec(text.trim())?.[1] ?? null;
}

// The core the program runs (the host's xray, which becomes v2ray): { pid, cmdline, config } or null.
export function core(app) {
  const c = app.children().find((p) => /(^|\/)(xray|v2ray)\b/.test(p.cmdline));
  if (!c) return null;
  const config = /-(?:c|config) (\S+)/.exec(c.cmdline)?.[1] ?? null;
  return { pid: c.pid, cmdline: c.cmdline, config };
}

// The tray menu's labels.
export async function trayLabels(tray) {
  return (await tray.items()).map((i) => i.label);
}

// A desktop browser of the road's own: the program's folders name it the default handler of http(s)
// links, and it only writes each address it is asked to open into a file, and the signals it started with
// blocked (the mask from /proc, in hexadecimal) into another.
export function stubBrowser(program) {
  const opened = path.join(program.dir, "opened-links.txt");
  const blocked = path.join(program.dir, "browser-blocked-signals.txt");
  const script = path.join(program.dir, "browser.sh");
  writeFileSync(script, `#!/bin/sh\nsed -n 's/^SigBlk:\\s*//p' /proc/$$/status >>'${blocked}'\nprintf '%s\\n' "$1" >>'${opened}'\n`);
  chmodSync(script, 0o755);
  const apps = path.join(program.folders.data, "applications");
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    path.join(apps, "e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=E2E browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  writeFileSync(
    path.join(program.folders.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n",
  );
  const lines = (file) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : []);
  return { opened: () => lines(opened), blocked: () => lines(blocked) };
}
