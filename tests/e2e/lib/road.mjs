// The harness of the end-to-end roads. A road is one user's path through the real program:
//
//   import { road } from "../lib/road.mjs";
//   road("the page shows the program's version", async (r) => {
//     const app = await r.start();                 // the program under WebKitWebDriver, fresh folders
//     await r.step("version on the first screen", () => app.findText("3.0.5"));
//     await app.quit();
//   });
//
// Each road gets its own folder under build/e2e/<road>/ (app data, config, temp, the program's log). When a
// road fails, its error says which step failed, and a screenshot and the program's log are saved in that
// folder; the error names both files.
import { spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { execFile } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { alive, descendants } from "./procs.mjs";
import { freePort, startProvider } from "./provider.mjs";
import { Watcher } from "./tray.mjs";
import { until, sleep } from "./wait.mjs";
import { Session, xpathLiteral } from "./webdriver.mjs";

const run = promisify(execFile);

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD = process.env.QV_E2E_BUILD ?? path.join(ROOT, "build/default");
export const PROGRAM = process.env.QV_E2E_PROGRAM ?? path.join(BUILD, "bin/quorvatide");
const WATCHER = process.env.QV_E2E_SNI_WATCHER ?? path.join(BUILD, "tests/shell/qv_sni_watcher");
const LAUNCH = path.join(path.dirname(fileURLToPath(import.meta.url)), "launch.sh");
const OUT = process.env.QV_E2E_OUT ?? path.join(ROOT, "build/e2e");
// A pause after every step, for watching the roads on a display.
const STEP_PAUSE = Number(process.env.QV_E2E_STEP_PAUSE ?? 0);

// The tray menu's entries the roads click: the connect item by its position (the page sets its text), the
// others by their texts.
export const TRAY = { toggle: 4, show: "Показать окно", quit: "Выйти" };
export const TUN_LOCK = "quorvatide_tun.lock";

function slug(name) {
  return name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 60);
}

export function road(name, fn, { timeout = 300000 } = {}) {
  test(name, { timeout }, async (t) => {
    if (process.env.QV_E2E_NAMESPACE !== "1") throw new Error("run the roads through scripts/test-e2e (they need its private namespaces)");
    const r = new Road(slug(name));
    try {
      await fn(r);
    } catch (e) {
      const saved = await r.saveFailure();
      e.message = `${e.message}\n    ${saved}`;
      throw e;
    } finally {
      await r.cleanup();
      t.diagnostic(`steps (ms): ${r.timings.map(([label, ms]) => `${label} ${ms}`).join("; ")}`);
    }
  });
}

export class Road {
  programs = [];
  providers = [];
  deferred = [];
  timings = [];
  current = "start";

  constructor(name) {
    this.dir = path.join(OUT, name);
    rmSync(this.dir, { recursive: true, force: true });
    mkdirSync(this.dir, { recursive: true });
  }

  // Runs one step; a failure names it.
  async step(label, fn) {
    this.current = label;
    const began = Date.now();
    try {
      const value = await fn();
      this.timings.push([label, Date.now() - began]);
      if (STEP_PAUSE) await sleep(STEP_PAUSE);
      return value;
    } catch (e) {
      e.message = `step "${label}": ${e.message}`;
      throw e;
    }
  }

  // The loopback provider (subscription server, proxy servers, target) for this road.
  async provider() {
    const p = await this.step("start the loopback provider", () => startProvider(path.join(this.dir, "provider")));
    this.providers.push(p);
    return p;
  }

  // Starts the program under WebKitWebDriver and waits until its page is up. `args` go to the program
  // (before "--automation"); `env` adds to the program's environment.
  // `prepare(program)` runs once the program's folders exist, before it starts.
  async start({ args = [], env = {}, label, prepare } = {}) {
    const p = this.program(label);
    if (prepare) await prepare(p);
    await this.step("start the program and open a WebDriver session", () => p.start([...args, "--automation"], env));
    await this.step("the page loads in the web view", () => p.pageLoaded());
    return p;
  }

  // A program this road will start itself (its folders made, stopped at the road's end).
  program(label = `program-${this.programs.length + 1}`) {
    const p = new Program(path.join(this.dir, label));
    this.programs.push(p);
    return p;
  }

  async saveFailure() {
    const notes = [];
    for (const p of this.programs) notes.push(await p.saveFailure());
    return notes.join("\n    ") || `no program was started (folder ${this.dir})`;
  }

  // Runs `fn` when the road ends, before its programs are stopped.
  defer(fn) {
    this.deferred.push(fn);
  }

  async cleanup() {
    for (const fn of this.deferred.splice(0)) await fn();
    for (const p of this.programs) await p.stop();
    for (const p of this.providers) await p.stop().catch(() => {});
  }
}

export class Program {
  constructor(dir) {
    this.dir = dir;
    this.folders = {
      data: path.join(dir, "data"),
      config: path.join(dir, "config"),
      cache: path.join(dir, "cache"),
      temp: path.join(dir, "tmp"),
      state: path.join(dir, "state"),
    };
    this.appData = path.join(this.folders.data, "com.quorvatide.app");
    this.logFile = path.join(dir, "program.log");
    rmSync(dir, { recursive: true, force: true });
    for (const f of Object.values(this.folders)) mkdirSync(f, { recursive: true });
  }

  // Starts the driver, which starts the program through launch.sh, and opens the session.
  // `signal` (an AbortSignal) may end the wait for the session early.
  async start(args, env, { signal = AbortSignal.timeout(60000) } = {}) {
    this.watcher = new Watcher(WATCHER);
    await this.watcher.ready();
    this.port = await freePort();
    const logFd = openSync(this.logFile, "a");
    this.driver = spawn("WebKitWebDriver", [`--port=${this.port}`], {
      stdio: ["ignore", logFd, logFd],
      env: {
        ...process.env,
        XDG_DATA_HOME: this.folders.data,
        XDG_CONFIG_HOME: this.folders.config,
        XDG_CACHE_HOME: this.folders.cache,
        TEMP: this.folders.temp,
        QV_WEBVIEW_CONSOLE: "1",
        ...env,
      },
    });
    closeSync(logFd);
    this.driverExited = new Promise((resolve) => this.driver.on("exit", resolve));
    const base = `http://127.0.0.1:${this.port}`;
    const pidFile = path.join(this.folders.state, "pid");
    await until("WebKitWebDriver to answer", async () => (await (await fetch(`${base}/status`)).json()).value?.ready);
    const created = Session.create(base, {
      "webkitgtk:browserOptions": { binary: LAUNCH, args: [this.folders.state, PROGRAM, ...args] },
    }, signal);
    // The program's pid as soon as the launcher has written it, session or not.
    const readPid = () => existsSync(pidFile) && (this.pid = Number(readFileSync(pidFile, "utf8")));
    const watching = setInterval(() => readPid() && clearInterval(watching), 50);
    try {
      this.session = await created;
    } finally {
      clearInterval(watching);
      readPid();
    }
  }

  // The page's document is parsed and its root has content (images may still be on their way).
  pageLoaded() {
    return until(
      "the page's document to be parsed with content in #root",
      () => this.session.execute("return document.readyState !== 'loading' && !!document.querySelector('#root > *')"),
      { timeout: 60000 },
    );
  }

  log() {
    try {
      return readFileSync(this.logFile, "utf8");
    } catch {
      return "";
    }
  }
  waitForLog(pattern, what, timeout = 30000) {
    return until(what, () => pattern.test(this.log()), { timeout });
  }

  // --- the page ---

  // The innermost element whose text (with spaces collapsed) contains `text`.
  findText(text, timeout = 30000) {
    const lit = xpathLiteral(text);
    const xpath = `//*[contains(normalize-space(.), ${lit}) and not(.//*[contains(normalize-space(.), ${lit})])]`;
    return until(`the text "${text}" on the page`, async () => (await this.session.findAll("xpath", xpath, `the text "${text}"`))[0], { timeout });
  }
  // A button by its accessible name (aria-label or its own text).
  button(name, timeout = 30000) {
    const lit = xpathLiteral(name);
    const xpath = `//button[@aria-label=${lit} or normalize-space(.)=${lit}] | //*[@role="button"][@aria-label=${lit} or normalize-space(.)=${lit}]`;
    return until(`the button "${name}"`, async () => (await this.session.findAll("xpath", xpath, `the button "${name}"`))[0], { timeout });
  }
  // A text field by its accessible name (aria-label) or its placeholder.
  textbox(name, timeout = 30000) {
    const lit = xpathLiteral(name);
    const xpath = `//*[self::input or self::textarea or @role="textbox"][@aria-label=${lit} or @placeholder=${lit}]`;
    return until(`the text field "${name}"`, async () => (await this.session.findAll("xpath", xpath, `the text field "${name}"`))[0], { timeout });
  }
  // A command through the page's own bridge, as the page sends it: { ok: value } or { err: text }.
  invoke(cmd, args = {}) {
    return this.session.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__QV__.invoke(cmd, args).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
      [cmd, args],
    );
  }
  visibility() {
    return this.session.execute("return document.visibilityState");
  }

  // --- the window and the tray ---

  // True when the program's top-level window is mapped on the display. xdotool ends with an X error when a
  // window goes away while it looks at every window (menus and tooltips come and go): that search says
  // nothing either way and is made again; one that finds no window ends with status 1 and says nothing.
  async windowShown() {
    for (let tries = 1; ; tries++) {
      try {
        const { stdout } = await run("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(this.pid), "--name", "^QUORVATIDE$"]);
        return stdout.trim() !== "";
      } catch (e) {
        if (!/X Error/.test(e.stderr ?? "")) return false;
        if (tries === 20) throw new Error(`xdotool: ${e.stderr}`);
      }
    }
  }
  tray() {
    return this.watcher.tray();
  }

  // --- the end ---

  // The program's exit status once it has ended.
  async exitStatus(timeout = 30000) {
    const file = path.join(this.folders.state, "status");
    const { code } = await until("the program to end", () => existsSync(file) && { code: Number(readFileSync(file, "utf8")) }, { timeout });
    return code;
  }
  running() {
    return alive(this.pid);
  }
  children() {
    return descendants(this.pid);
  }

  async saveFailure() {
    const shot = path.join(this.dir, "failure.png");
    let how = "";
    try {
      if (!this.session) throw new Error("no session");
      // (a hidden window may never give one: the whole display then)
      const taken = this.session.screenshot();
      taken.catch(() => {});
      writeFileSync(shot, await Promise.race([taken, sleep(10000).then(() => Promise.reject(new Error("no screenshot")))]));
      how = "the web view";
    } catch {
      try {
        await run("import", ["-window", "root", shot], { timeout: 10000 });
        how = "the whole display";
      } catch {
        how = "";
      }
    }
    const log = path.join(this.dir, "program.log");
    return `${how ? `screenshot (${how}): ${shot}; ` : "no screenshot; "}program log: ${log}\n    --- last lines of the program log ---\n    ${this.log().trimEnd().split("\n").slice(-15).join("\n    ")}`;
  }

  async stop() {
    const kill = (pid, signal) => {
      try {
        process.kill(pid, signal);
      } catch {
        // already gone
      }
    };
    if (this.pid && alive(this.pid)) {
      const left = this.children();
      kill(this.pid, "SIGTERM");
      await until("the program to end after TERM", () => !alive(this.pid), { timeout: 5000 }).catch(() => kill(this.pid, "SIGKILL"));
      for (const c of left) if (alive(c.pid)) kill(c.pid, "SIGKILL");
    }
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill("SIGTERM");
      await Promise.race([this.driverExited, sleep(3000)]);
    }
    this.watcher?.stop();
  }
}
