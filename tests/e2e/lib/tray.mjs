// The program's tray icon as a desktop panel sees it: a stand-in status-notifier watcher on the suite's
// session bus receives the icon's registration, and the icon's menu is read and clicked over D-Bus, exactly
// as a panel does.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { until } from "./wait.mjs";

const run = promisify(execFile);

export class Watcher {
  lines = "";
  constructor(binary) {
    this.child = spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] });
    this.child.stdout.on("data", (d) => (this.lines += d));
  }
  ready() {
    return until("the status-notifier watcher", () => /^ready$/m.test(this.lines));
  }
  // The tray icon that registered last.
  async tray(timeout = 30000) {
    const m = await until("the tray icon to register with the panel", () => [...this.lines.matchAll(/^item (\S+) (\S+)$/gm)].at(-1), { timeout });
    return new Tray(m[1], m[2]);
  }
  stop() {
    this.child.kill();
  }
}

function gdbus(dest, object, method, ...args) {
  return run("gdbus", ["call", "--session", "--dest", dest, "--object-path", object, "--method", method, ...args], { timeout: 30000 });
}

export class Tray {
  constructor(sender, itemPath) {
    this.sender = sender;
    this.itemPath = itemPath;
  }
  async #menuPath() {
    if (!this.menu) {
      const { stdout } = await gdbus(this.sender, this.itemPath, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu");
      this.menu = /'([^']+)'/.exec(stdout)[1];
    }
    return this.menu;
  }
  // The menu's entries in order: { id, label, enabled, separator }.
  async items() {
    const menu = await this.#menuPath();
    const { stdout } = await gdbus(this.sender, menu, "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []");
    const items = [];
    for (const m of stdout.matchAll(/\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)/g)) {
      const props = m[2];
      items.push({
        id: Number(m[1]),
        label: /'label': <'([^']*)'>/.exec(props)?.[1] ?? "",
        enabled: !/'enabled': <false>/.test(props),
        separator: /'type': <'separator'>/.test(props),
      });
    }
    return items;
  }
  // Clicks the entry with this label (or at this position), as the panel does when the user chooses it.
  async click(label) {
    const items = await this.items();
    const item = typeof label === "number" ? items[label] : items.find((i) => i.label === label);
    if (!item) throw new Error(`tray: no menu entry "${label}" (menu: ${items.map((i) => i.label || "--").join(" | ")})`);
    try {
      await gdbus(this.sender, await this.#menuPath(), "com.canonical.dbusmenu.Event", String(item.id), "'clicked'", '<"">', "uint32 0");
    } catch (e) {
      // An entry that ends the program may end it before the event's empty answer goes out; a panel does not
      // wait for that answer. The road checks how the program ended.
      if (!/DBus\.Error\.NoReply: Message recipient disconnected/.test(e.message)) throw e;
    }
  }
}
